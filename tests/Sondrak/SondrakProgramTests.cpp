// The scanner program as a user meets it: the built program started on the display with a data
// folder of its own, its window's real pixels read back from the X server and clicked, and the
// files it leaves in the data folder.
#include "GUI/ControlTestSupport.h"
#include "Pelvet/ProbeSupport.h"
#include "PluginHost.h"
#include "PluginProcessor.h"
#include "ScreenLock.h"
#include "Sondrak/ProgramWindow.h"
#include "TestSupport.h"

#include "GUI/Dialogs.h"
#include "GUI/Theme.h"
#include "Platform/DataFolder.h"
#include "Platform/NamedLock.h"
#include "Platform/OddFiles.h"
#include "Platform/PlainFile.h"
#include "Platform/SpawnedProcess.h"
#include "Platform/UnwritableFolder.h"
#include "Preferences/Preferences.h"
#include "Preferences/SearchPaths.h"
#include "Scan/Sondrak.h"
#include "Sondrak/Source/Application.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <set>

#include <time.h>
#include <unistd.h>

using KorvelTest::PluginHost;

namespace
{
constexpr int width = SondrakApp::Window::Content::width, height = SondrakApp::Window::Content::height;
// Hang guards: a scan of fixtures takes seconds, of every Debian plug-in a minute or two.
constexpr int guardMs = 120000;
constexpr int debianGuardMs = 600000;

// Where the panels put things in the 512 x 140 window.
const juce::Point<int> scannerPanelPoint { 10, 70 };       // the progress panel, left of the result panel
const juce::Point<int> resultPanelPoint { 70, 25 };        // inside the result panel, above its text
const juce::Point<int> cancelButtonCentre { 256, 88 + 15 };
const juce::Point<int> resultButtonCentre { 256, 17 + 50 + 15 };
const juce::Rectangle<int> resultButtonArea { 64 + 96, 17 + 50, 192, 30 };
const juce::Rectangle<int> textRow { 0, 22, width, 11 };
constexpr int barLeft = 52, barRight = 460, barY = 60;

const juce::Colour background (0xff403643);
const juce::Colour barFill (0xff8c8a91);
// The progress panel at opacity 0.7 over the window's black.
const juce::Colour dimmedBackground (0xff2d262f);

/** The fields of the process's /proc stat after its name, from the third (its state) on; none
    once it is gone. */
juce::StringArray statFields (const juce::String& pid)
{
    const auto stat = juce::File ("/proc/" + pid + "/stat").loadFileAsString();
    const auto close = stat.lastIndexOfChar (')');
    return close < 0 ? juce::StringArray() : juce::StringArray::fromTokens (stat.substring (close + 1).trim(), " ", "");
}

/** Processes whose parent is pid. */
std::vector<std::pair<int, juce::String>> childrenOf (int pid)
{
    std::vector<std::pair<int, juce::String>> children;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto name = entry.getFile().getFileName();
        if (! name.containsOnly ("0123456789"))
            continue;
        const auto fields = statFields (name);
        if (fields.size() < 2 || fields[1].getIntValue() != pid)
            continue;
        juce::MemoryBlock arguments;
        entry.getFile().getChildFile ("cmdline").loadFileAsData (arguments);
        for (size_t i = 0; i < arguments.getSize(); ++i)
            if (arguments[i] == 0)
                arguments[i] = ' ';
        children.emplace_back (name.getIntValue(), arguments.toString());
    }
    return children;
}

/** The probes among the children of pid: a sanitizer build may start other helpers of its own. */
juce::StringArray probesOf (int pid)
{
    juce::StringArray probes;
    for (const auto& [child, commandLine] : childrenOf (pid))
        if (commandLine.contains ("Pelvet64"))
            probes.add (commandLine);
    return probes;
}

/** Whether the process has this file mapped. */
bool hasLoaded (int pid, const juce::String& fileName)
{
    return juce::File ("/proc/" + juce::String (pid) + "/maps").loadFileAsString().contains (fileName);
}

/** Milliseconds on the clock that /proc gives a process's start by: since boot. */
double bootMs()
{
    timespec now {};
    clock_gettime (CLOCK_BOOTTIME, &now);
    return (double) now.tv_sec * 1000.0 + (double) now.tv_nsec / 1.0e6;
}

/** When the process was started, on bootMs's clock, rounded down to the system's clock tick. */
double startedMs (int pid)
{
    // The start time is the 22nd field.
    const auto fields = statFields (juce::String (pid));
    if (fields.size() < 20)
        return -1.0;
    return (double) fields[19].getLargeIntValue() * 1000.0 / (double) sysconf (_SC_CLK_TCK);
}

bool processExists (int pid)
{
    const auto fields = statFields (juce::String (pid));
    return ! fields.isEmpty() && fields[0] != "Z";
}

/** The horizontal extent of the white text in the panel's text row: left and right edge. */
juce::Range<int> textSpan (const juce::Image& image)
{
    int left = -1, right = -1;
    for (int x = textRow.getX(); x < textRow.getRight(); ++x)
        for (int y = textRow.getY(); y < textRow.getBottom(); ++y)
            if (image.getPixelAt (x, y).getBrightness() > 0.75f)
            {
                left = left < 0 ? x : left;
                right = x + 1;
                break;
            }
    return { std::max (left, 0), std::max (right, 0) };
}

/** The filled part of the progress bar, 0..1. */
float barFraction (const juce::Image& image)
{
    int filled = 0;
    for (int x = barLeft; x < barRight; ++x)
        filled += ControlTest::near (image.getPixelAt (x, barY), barFill, 3) ? 1 : 0;
    return (float) filled / (float) (barRight - barLeft);
}

/** The text row's extent when the panel shows this format ("" while waiting), drawn here. */
juce::Range<int> expectedSpan (const juce::String& formatName)
{
    Dialogs::ScannerDialog panel;
    panel.setBounds (0, 0, width, height);
    panel.setProgress (formatName, 0.5f);
    return textSpan (ControlTest::snapshot (panel));
}

bool sameSpan (juce::Range<int> a, juce::Range<int> b)
{
    return std::abs (a.getStart() - b.getStart()) <= 2 && std::abs (a.getEnd() - b.getEnd()) <= 2 && ! a.isEmpty();
}

void writeSearchPaths (const juce::String& vst, const juce::String& vst3)
{
    DataFolder::ensure();
    Preferences settings ("preferences.vrel");
    settings.tree.setProperty ("pluginSearchPath-2", "", nullptr);
    settings.tree.setProperty ("pluginSearchPath-0", vst, nullptr);
    settings.tree.setProperty ("pluginSearchPath-1", vst3, nullptr);
}

juce::String vstKey (const juce::File& file) { return Sondrak::makeIgnoreKey ("VST", file.getFullPathName()); }
juce::String vst3Key (const juce::File& file) { return Sondrak::makeIgnoreKey ("VST3", file.getFullPathName()); }

/** The program, started as a user starts it, and its window. */
struct Program
{
    /** A program still running when a test ends is closed as a user closes it, so that it ends
        its probes itself; only one that does not end is killed. */
    ~Program()
    {
        if (running() && window.requestClose())
            waitForExit();
    }

    /** The program, or a command that ends by running it in its own process (exec). */
    bool start (const juce::StringArray& command = { KorvelTest::Built::sondrak })
    {
        if (! process.start (command))
            return false;
        return PluginHost::waitUntil ([this] { return window.find (process.getProcessId(), width, height) || ! running(); }, guardMs)
               && window.found();
    }

    bool running() { return process.isRunning() && ! process.waitForExit (0); }

    /** Message loop turning (for in-process Leaders) until the condition holds. */
    bool waitFor (const std::function<bool (const juce::Image&)>& condition, int timeoutMs = guardMs)
    {
        juce::Image last;
        int grabs = 0, valid = 0, paintedOnes = 0;
        const bool met = PluginHost::waitUntil ([&] {
            const auto image = window.grab();
            ++grabs;
            valid += image.isValid() ? 1 : 0;
            paintedOnes += painted (image) ? 1 : 0;
            last = image.isValid() ? image : last;
            return painted (image) && condition (image);
        }, timeoutMs);
        if (! met)
        {
            ADD_FAILURE() << "grabs " << grabs << ", read " << valid << ", painted " << paintedOnes << ", running " << running();
            if (last.isValid())
                KorvelTest::keepArtefact (last, "Sondrak-unmet-" + juce::String (process.getProcessId()));
        }
        return met;
    }

    /** A window just made shows the window's black until the program first paints it. */
    static bool painted (const juce::Image& image)
    {
        return image.isValid() && image.getPixelAt (scannerPanelPoint.x, scannerPanelPoint.y) != juce::Colours::black;
    }

    bool showsResult (const juce::Image& image)
    {
        return ControlTest::near (image.getPixelAt (scannerPanelPoint.x, scannerPanelPoint.y), dimmedBackground, 3)
               && image.getPixelAt (resultPanelPoint.x, resultPanelPoint.y) == background;
    }

    /** The program's output goes nowhere: a sanitizer's report in it shows as its exit code. */
    bool waitForExit (int timeoutMs = guardMs)
    {
        if (! PluginHost::waitUntil ([this] { return ! running(); }, timeoutMs))
            return false;
        if (! killed)
            EXPECT_TRUE (process.exitedNormally() && process.getExitCode() == 0)
                << "the program ended " << (process.exitedNormally() ? "with exit code " + juce::String (process.getExitCode()) : juce::String ("by a signal"));
        return true;
    }

    SpawnedProcess process; // killed (and reaped) if a test ends early
    bool killed = false;
    KorvelTest::ProgramWindow window;
};

struct SondrakProgramTest : ::testing::Test
{
    void SetUp() override
    {
        if (! ControlTest::haveDisplay() || ! KorvelTest::ProgramWindow().haveDisplay())
            GTEST_SKIP() << "no DISPLAY: these tests need an X display";
        // No other test's window may cover the program's or take its clicks.
        juce::String error;
        screenLock = KorvelTest::ScreenLock::acquire (error);
        ASSERT_NE (screenLock, nullptr) << error;
        data = KorvelTest::freshDataFolder();
    }

    /** A folder of links to plug-in files, as a user's plug-in folder. */
    juce::File folderOf (const juce::String& name, const juce::StringArray& targets)
    {
        const auto folder = data.getSiblingFile (data.getFileName() + "-" + name);
        folder.deleteRecursively();
        for (const auto& target : targets)
            KorvelTest::linkInto (folder, juce::File (target).getFileName(), juce::File (target));
        folder.createDirectory();
        return folder;
    }

    void keep (const juce::Image& image, const juce::String& name)
    {
        KorvelTest::keepArtefact (image, juce::String ("Sondrak-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name);
    }

    std::unique_ptr<KorvelTest::ScreenLock> screenLock;
    juce::File data;
};
} // namespace

// A scan of a folder of fixtures, each format's pass shown with its progress; the plug-ins go to
// the cache, which a running Leader takes in by itself; the broken files and the instrument go
// to the ignore list; the success message counts down and the program quits by itself.
TEST_F (SondrakProgramTest, scansEachFormatWithItsProgressWritesTheCacheAndQuitsByItself)
{
    // Every VST3 probe takes a moment, so each step of that pass stays on screen to be seen.
    KorvelTest::installProbeScript ("case \"$1\" in VST3) sleep 0.5 ;; esac\nexec \"$REAL\" \"$@\"");
    const auto vst = folderOf ("vst", { KorvelTest::Built::fixtureCrashVst2, KorvelTest::Built::fixtureHangVst2 });
    const auto vst3 = folderOf ("vst3", { KorvelTest::Built::fixtureGainVst3, KorvelTest::Built::fixtureLatencyVst3, KorvelTest::Built::fixtureMonoVst3,
                                          KorvelTest::Built::fixtureSidechainVst3, KorvelTest::Built::fixtureSynthVst3 });
    writeSearchPaths (vst.getFullPathName(), vst3.getFullPathName());

    Leader::KorvelAudioProcessor leader;
    PluginHost::pumpMessages (100);
    ASSERT_TRUE (leader.getModuleManager().getKnownPlugins().isEmpty());

    const auto waiting = expectedSpan (""), scanningVst = expectedSpan ("VST"), scanningVst3 = expectedSpan ("VST3");
    ASSERT_FALSE (sameSpan (scanningVst, scanningVst3));

    Program program;
    ASSERT_TRUE (program.start());

    bool sawWaiting = false, sawVst = false, sawVst3 = false;
    juce::Image result;
    ASSERT_TRUE (program.waitFor ([&] (const juce::Image& image) {
        if (program.showsResult (image))
        {
            result = image;
            return true;
        }
        const auto span = textSpan (image);
        const auto fraction = barFraction (image);
        const bool partial = fraction > 0.05f && fraction < 0.95f;
        if (! sawWaiting && sameSpan (span, waiting))
            keep (image, "waiting");
        if (! sawVst && partial && sameSpan (span, scanningVst))
            keep (image, "vst");
        if (! sawVst3 && partial && sameSpan (span, scanningVst3))
            keep (image, "vst3");
        sawWaiting = sawWaiting || sameSpan (span, waiting);
        sawVst = sawVst || (partial && sameSpan (span, scanningVst));
        sawVst3 = sawVst3 || (partial && sameSpan (span, scanningVst3));
        EXPECT_EQ (image.getPixelAt (scannerPanelPoint.x, scannerPanelPoint.y), background);
        return false;
    }));
    keep (result, "result");
    // The VST pass lasts at least the hanging fixture's time-out, so it is always seen. The text
    // before the scan and the quick VST3 pass may come and go between two grabs on a loaded
    // machine: kept when seen; the waiting text is held still and checked in the scan lock's test.
    EXPECT_TRUE (sawVst);
    juce::ignoreUnused (sawWaiting, sawVst3);

    // The cache, complete and replaced in one step (nothing half-written left beside it).
    juce::Array<juce::PluginDescription> cached;
    ASSERT_TRUE (Sondrak::loadCachedPlugins (cached));
    std::set<juce::String> names;
    for (const auto& description : cached)
        names.insert (description.name);
    EXPECT_EQ (names, (std::set<juce::String> { "Fixture Gain", "Fixture Latency", "Fixture Mono", "Fixture Sidechain" }));
    EXPECT_TRUE (data.findChildFiles (juce::File::findFiles, false, "*.tmp").isEmpty());

    const auto ignored = KorvelTest::crLfLines (Sondrak::getIgnoreListFile());
    for (const auto& key : { vstKey (vst.getChildFile ("FixtureCrash.so")), vstKey (vst.getChildFile ("FixtureHang.so")),
                             vst3Key (vst3.getChildFile ("Fixture Synth.vst3")) })
        EXPECT_TRUE (ignored.contains (key)) << key;

    // The countdown shows on the button, and the program ends by itself.
    std::vector<juce::Image> buttons;
    ASSERT_TRUE (PluginHost::waitUntil ([&] {
        const auto image = program.window.grab();
        if (image.isValid() && program.showsResult (image))
        {
            const auto button = image.getClippedImage (resultButtonArea).createCopy();
            bool seen = false;
            for (const auto& earlier : buttons)
                seen = seen || ControlTest::samePixels (earlier, button);
            if (! seen)
                buttons.push_back (button);
        }
        return ! program.running();
    }, guardMs));
    EXPECT_TRUE (program.process.exitedNormally());
    EXPECT_EQ (program.process.getExitCode(), 0);
    EXPECT_GE (buttons.size(), 2u);

    // A Leader that was running all along follows the cache by its watcher.
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return leader.getModuleManager().getKnownPlugins().size() == cached.size(); }, guardMs));
}

// A scan that finds nothing is an error: its text stays up, past the success message's delay,
// until the user presses "OK"; the cache is not touched.
TEST_F (SondrakProgramTest, anErrorStaysUpUntilTheUserPressesOk)
{
    KorvelTest::installProbe();
    const auto empty = folderOf ("empty", {});
    writeSearchPaths (empty.getFullPathName(), empty.getFullPathName());

    Program program;
    ASSERT_TRUE (program.start());
    juce::Image result;
    ASSERT_TRUE (program.waitFor ([&] (const juce::Image& image) { result = image; return program.showsResult (image); }));
    keep (result, "error");

    EXPECT_FALSE (program.waitForExit ((SondrakApp::quitDelaySeconds + 3) * 1000));
    EXPECT_TRUE (program.showsResult (program.window.grab()));
    EXPECT_FALSE (Sondrak::getCacheFile().exists());

    ASSERT_TRUE (program.window.click (resultButtonCentre));
    EXPECT_TRUE (program.waitForExit());
}

// The program ends while a probe hangs on a plug-in, by "Cancel", by the window's close button or
// killed: the probe goes with it, the plug-in is not blamed for the cut-short probe and no cache
// is written.
TEST_F (SondrakProgramTest, endingDuringAHangingProbeTakesTheProbeAlong)
{
    KorvelTest::installProbe();
    const auto vst = folderOf ("vst", { KorvelTest::Built::fixtureHangVst2 });
    writeSearchPaths (vst.getFullPathName(), "");

    const std::vector<std::pair<const char*, std::function<bool (Program&)>>> endings {
        { "Cancel", [] (Program& p) { return p.window.click (cancelButtonCentre); } },
        { "close button", [] (Program& p) { return p.window.requestClose(); } },
        { "killed", [] (Program& p) { p.killed = true; p.process.kill(); return true; } },
    };
    // A program that ends only once its probe has had its full time may rightly have blamed the
    // plug-in first: on a machine that slow the ending says nothing, and is tried again.
    constexpr int attempts = 10;
    for (const auto& [name, end] : endings)
    {
        SCOPED_TRACE (name);
        bool endedInTime = false;
        for (int attempt = 1; attempt <= attempts && ! endedInTime; ++attempt)
        {
            SCOPED_TRACE ("attempt " + std::to_string (attempt));
            Sondrak::getIgnoreListFile().deleteFile();
            Program program;
            ASSERT_TRUE (program.start());
            int probe = 0;
            ASSERT_TRUE (PluginHost::waitUntil ([&] {
                for (const auto& [pid, commandLine] : childrenOf (program.process.getProcessId()))
                    if (commandLine.contains ("FixtureHang.so"))
                        probe = pid;
                // Loaded: the probe is hanging in the plug-in, past its own start-up.
                return probe != 0 && hasLoaded (probe, "FixtureHang.so");
            }, guardMs));
            const auto probeStarted = startedMs (probe);
            ASSERT_GE (probeStarted, 0.0);

            ASSERT_TRUE (end (program));
            ASSERT_TRUE (program.waitForExit());
            // The probe's time runs from after it was started, so a program seen ended before
            // that time from the probe's start cannot have seen the probe run out of it.
            endedInTime = bootMs() - probeStarted < Sondrak::defaultProbeTimeoutMs;
            EXPECT_TRUE (PluginHost::waitUntil ([&] { return ! processExists (probe); }, guardMs));
            EXPECT_FALSE (Sondrak::getCacheFile().exists());
            if (endedInTime)
                EXPECT_FALSE (KorvelTest::crLfLines (Sondrak::getIgnoreListFile()).contains (vstKey (vst.getChildFile ("FixtureHang.so"))));
        }
        EXPECT_TRUE (endedInTime) << "the program never ended within its probe's " << Sondrak::defaultProbeTimeoutMs
                                  << " ms in " << attempts << " attempts";
    }
}

// One scan on the machine at a time: while another holds the scan lock the program starts
// nothing and keeps waiting; while the program scans, a second copy waits as well and a
// Leader's rescan is refused.
TEST_F (SondrakProgramTest, theScanLockRefusesEveryScanButTheOneRunning)
{
    KorvelTest::installProbe();
    // Hanging plug-ins enough to keep the first scan (and its lock) going for longer than a loaded
    // machine takes to start the second copy: each probe has its own few seconds.
    const auto vst = folderOf ("vst", {});
    for (int i = 0; i < 32; ++i)
        KorvelTest::linkInto (vst, "FixtureHang" + juce::String (i) + ".so", juce::File (KorvelTest::Built::fixtureHangVst2));
    writeSearchPaths (vst.getFullPathName(), "");
    const auto waiting = expectedSpan ("");

    {
        NamedLock otherScan ("Tarvo.Pelvet");
        ASSERT_TRUE (otherScan.enter (0));
        Program refused;
        ASSERT_TRUE (refused.start());
        ASSERT_TRUE (refused.waitFor ([&] (const juce::Image& image) { return sameSpan (textSpan (image), waiting); }));
        // Longer than the program takes to start a scan it could start (the probe starts at once).
        PluginHost::pumpMessages (2000);
        const auto image = refused.window.grab();
        keep (image, "refused");
        EXPECT_TRUE (sameSpan (textSpan (image), waiting));
        EXPECT_TRUE (probesOf (refused.process.getProcessId()).isEmpty()) << probesOf (refused.process.getProcessId()).joinIntoString ("\n");
        EXPECT_FALSE (KorvelTest::readText (Sondrak::getLogFile()).contains ("spinning up thread"));
        ASSERT_TRUE (refused.window.click (cancelButtonCentre));
        ASSERT_TRUE (refused.waitForExit());
    }

    Leader::KorvelAudioProcessor leader;
    Program first;
    ASSERT_TRUE (first.start());
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return ! probesOf (first.process.getProcessId()).isEmpty(); }, guardMs));

    bool leaderScanEnded = false;
    struct Ended : ModuleManager::Listener
    {
        explicit Ended (bool& e) : ended (e) {}
        void scanFinished() override { ended = true; }
        bool& ended;
    } ended (leaderScanEnded);
    leader.getModuleManager().addListener (&ended);
    leader.getModuleManager().scanForNewPlugins();
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return leaderScanEnded; }, guardMs));
    leader.getModuleManager().removeListener (&ended);
    EXPECT_FALSE (Sondrak::getCacheFile().exists());

    Program second;
    ASSERT_TRUE (second.start());
    ASSERT_TRUE (second.waitFor ([&] (const juce::Image& image) { return sameSpan (textSpan (image), waiting); }));
    PluginHost::pumpMessages (2000);
    EXPECT_TRUE (sameSpan (textSpan (second.window.grab()), waiting));
    EXPECT_TRUE (probesOf (second.process.getProcessId()).isEmpty()) << probesOf (second.process.getProcessId()).joinIntoString ("\n");
    EXPECT_TRUE (first.running());
}

// An error that has a cause names it on a line of its own under the error's own text: a data
// folder that is read-only or full (Error 1: the scan cannot run, the scan lock cannot even be
// made there, no waiting), a folder in the cache's place (Error 2: the scan's result cannot be
// written). The panel's text is compared with that message drawn here.
TEST_F (SondrakProgramTest, anErrorNamesItsCause)
{
    juce::Font font (juce::Font (Theme::fontRegular).withPointHeight (12.0f));
    const auto textOf = [&] (const juce::Image& image, juce::Point<int> at)
    {
        // The message's rows, above the button, as text or not.
        const int rows = 56;
        juce::Image mask (juce::Image::SingleChannel, 384 - 16, rows, true);
        for (int y = 0; y < rows; ++y)
            for (int x = 8; x < 384 - 8; ++x)
                if (image.getPixelAt (at.x + x, at.y + y).getBrightness() > 0.6f)
                    mask.setPixelAt (x - 8, y, juce::Colours::white);
        return mask;
    };
    const auto drawn = [&] (const juce::String& message)
    {
        Dialogs::TextDialog panel (&font);
        panel.setBounds (0, 0, 384, 105);
        panel.setMessage (message);
        panel.getButton().setButtonText ("OK");
        return textOf (ControlTest::snapshot (panel), {});
    };
    const auto differing = [] (const juce::Image& a, const juce::Image& b)
    {
        int differ = 0, lit = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
            {
                const bool on = a.getPixelAt (x, y).getAlpha() > 0, other = b.getPixelAt (x, y).getAlpha() > 0;
                differ += on != other ? 1 : 0;
                lit += on ? 1 : 0;
            }
        return lit == 0 ? 1.0f : (float) differ / (float) lit;
    };

    const struct
    {
        const char* name;
        std::optional<KorvelTest::Unwritable> way;
        std::function<juce::String (const juce::File&)> message;
    } cases[] = {
        { "read-only", KorvelTest::Unwritable::readOnlyMount,
          [] (const juce::File& d) { return "Error occurred while scanning your plugins! (Error 1)\nThe scan lock cannot be taken: the folder " + d.getFullPathName() + " is read-only."; } },
        { "full", KorvelTest::Unwritable::fullDisk,
          [] (const juce::File& d) { return "Error occurred while scanning your plugins! (Error 1)\nThe disk of the folder " + d.getFullPathName() + " is full."; } },
        { "a folder for the cache", std::nullopt,
          [] (const juce::File& d) { return "Error occurred while scanning your plugins! (Error 2)\nThe cache cannot be written: " + d.getChildFile ("plugins64.cache").getFullPathName() + " is a folder."; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        data = KorvelTest::freshDataFolder();
        writeSearchPaths ("", folderOf ("vst3", { KorvelTest::Built::fixtureGainVst3 }).getFullPathName());
        juce::StringArray command { KorvelTest::Built::sondrak };
        if (c.way.has_value())
        {
            juce::String whyNot;
            command = KorvelTest::runUnwritable (*c.way, data, command, data.getSiblingFile (data.getFileName() + "-output.txt"), whyNot);
            if (command.isEmpty())
            {
                std::cerr << "[ SKIPPED  ] " << c.name << ": " << whyNot << "\n";
                continue;
            }
        }
        else
        {
            // This scan runs and finds the fixture; the other two never start a probe.
            KorvelTest::installProbe();
            ASSERT_TRUE (Sondrak::getCacheFile().getChildFile ("inside").create().wasOk());
        }

        Program program;
        ASSERT_TRUE (program.start (command));
        juce::Image result;
        ASSERT_TRUE (program.waitFor ([&] (const juce::Image& image) { result = image; return program.showsResult (image); }));
        keep (result, c.name);
        const auto expected = drawn (c.message (data));
        EXPECT_LT (differing (expected, textOf (result, { 64, 17 })), 0.05f) << "the panel does not show: " << c.message (data);
        // Not the error without its cause either.
        EXPECT_GT (differing (drawn (c.message (data).upToFirstOccurrenceOf ("\n", false, false)), textOf (result, { 64, 17 })), 0.5f);
        ASSERT_TRUE (program.window.click (resultButtonCentre));
        EXPECT_TRUE (program.waitForExit());
    }
}

// A first run: the settings get the default folders, and the Debian plug-ins are scanned: the
// effects into the cache, the instrument and the library that holds no plug-in into the ignore list.
TEST_F (SondrakProgramTest, aFirstRunScansTheDefaultFoldersAndWritesTheirDefaults)
{
    const juce::File lspCompressor ("/usr/lib/vst/lsp-plugins/compressor-stereo.so");
    const juce::File dragonflyRoom ("/usr/lib/lxvst/DragonflyRoomReverb-vst.so");
    const juce::File zynAddSubFx ("/usr/lib/vst/ZynAddSubFX.so");
    if (! lspCompressor.existsAsFile() || ! dragonflyRoom.existsAsFile() || ! zynAddSubFx.existsAsFile())
        GTEST_SKIP() << "the Debian plug-ins are not installed";
    KorvelTest::installProbe();

    Program program;
    ASSERT_TRUE (program.start());
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return ! program.running(); }, debianGuardMs));

    Preferences settings ("preferences.vrel");
    for (int index : { 2, 0, 1 })
        EXPECT_EQ (settings.tree.getProperty ("pluginSearchPath-" + juce::String (index)).toString(), SearchPaths::defaultFor (index)) << index;

    juce::Array<juce::PluginDescription> cached;
    ASSERT_TRUE (Sondrak::loadCachedPlugins (cached));
    juce::StringArray files;
    for (const auto& description : cached)
        files.add (description.fileOrIdentifier);
    EXPECT_TRUE (files.contains (lspCompressor.getFullPathName()));
    EXPECT_TRUE (files.contains (dragonflyRoom.getFullPathName()));
    EXPECT_FALSE (files.contains (zynAddSubFx.getFullPathName()));
    EXPECT_TRUE (KorvelTest::crLfLines (Sondrak::getIgnoreListFile()).contains (vstKey (zynAddSubFx)));
}

// Each file of the data folder that the scanner program reads or writes, as a named pipe, a link
// to /dev/zero and a folder: the program starts, scans one fixture and ends (by itself, or after
// its "OK"; a scan lock that can never be taken shows the error at once), without growing
// and without writing anything large. Where the file is replaced or only in the way, the scan
// still writes the cache.
TEST_F (SondrakProgramTest, everyFileOfTheDataFolderThatIsNotAPlainFileLeavesItAbleToEnd)
{
    const char* const names[] = { "plugins64.ignore", "plugins64.cache", "plugins64.log", "probecon-1.con", "Pelvet64",
                                  "Tarvo.Pelvet.lock" };
    const auto waiting = expectedSpan ("");
    // Installed by the test: the only large files allowed.
    const juce::StringArray probeFiles { "Pelvet64", "Pelvet64.real" };

    for (const auto* name : names)
        for (const auto kind : KorvelTest::oddKinds)
        {
            const juce::String file (name);
            SCOPED_TRACE (file + " as a " + KorvelTest::nameOf (kind));
            data = KorvelTest::freshDataFolder();
            KorvelTest::installProbe();
            const auto vst3 = folderOf ("vst3", { KorvelTest::Built::fixtureGainVst3 });
            writeSearchPaths ("", vst3.getFullPathName());
            const auto odd = data.getChildFile (name);
            odd.deleteRecursively();
            ASSERT_TRUE (KorvelTest::placeOdd (odd, kind));

            Program program;
            ASSERT_TRUE (program.start());
            bool answered = false;
            const auto watched = KorvelTest::watch (
                program.process.getProcessId(), data, guardMs, [&] { return ! program.running(); },
                [&] { return program.process.exitedNormally() ? program.process.getExitCode() : -1; },
                [&] { program.process.kill(); program.killed = true; },
                [&] {
                    PluginHost::pumpMessages (20);
                    const auto image = program.window.grab();
                    if (answered || ! Program::painted (image))
                        return;
                    if (program.showsResult (image))
                        answered = program.window.click (resultButtonCentre);
                    else if (file == "Tarvo.Pelvet.lock" && sameSpan (textSpan (image), waiting))
                        answered = program.window.click (cancelButtonCentre);
                },
                probeFiles);
            EXPECT_TRUE (watched.ended) << watched.failure;
            EXPECT_EQ (watched.exitCode, 0);
            EXPECT_LE (KorvelTest::largestFileUnder (data, probeFiles), KorvelTest::writtenBound);

            const bool scanCanRun = file != "Pelvet64" && file != "Tarvo.Pelvet.lock"
                                 && ! (kind == KorvelTest::OddKind::folder && (file == "plugins64.ignore" || file == "plugins64.cache" || file == "probecon-1.con"));
            if (scanCanRun)
            {
                juce::Array<juce::PluginDescription> cached;
                EXPECT_TRUE (Sondrak::loadCachedPlugins (cached) && cached.size() == 1) << "the scan did not write the cache";
            }
            if (kind != KorvelTest::OddKind::folder && (file == "plugins64.ignore" || file == "plugins64.cache"))
                EXPECT_TRUE (PlainFile::isPlain (odd)) << "not replaced";
        }
}
