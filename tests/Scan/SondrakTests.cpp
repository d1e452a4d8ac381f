// The scanning client: scans of folders holding real plug-ins and broken ones through the built
// probe, the ignore list and the log it keeps, one scan at a time on the machine.
#include "Pelvet/ProbeSupport.h"
#include "PluginHost.h"
#include "PluginProcessor.h"
#include "TestSupport.h"

#include "Platform/DataFolder.h"
#include "Platform/NamedLock.h"
#include "Platform/SpawnedProcess.h"
#include "Scan/ProbeResult.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using KorvelTest::PluginHost;

namespace
{
const juce::File dragonflyRoom ("/usr/lib/lxvst/DragonflyRoomReverb-vst.so");
const juce::File zynReverb ("/usr/lib/vst/ZynReverb.so");
const juce::File zynAddSubFx ("/usr/lib/vst/ZynAddSubFX.so");
const juce::File lspCompressor ("/usr/lib/vst/lsp-plugins/compressor-stereo.so");
const juce::File lspCoreLibrary ("/usr/lib/vst/lsp-plugins/lsp-plugins-vst2-1.2.5.so");
const juce::File crashFixture (KorvelTest::Built::fixtureCrashVst2);
const juce::File hangFixture (KorvelTest::Built::fixtureHangVst2);

// The per-file time-out of probes that meet no hanging plug-in but must describe real ones: a
// sanitizer-built probe on a loaded machine takes its time, and only a hang should be cut short.
constexpr int unhurriedProbeMs = 60000;

// Records every probed file into "probed.txt" beside itself, then runs the real probe.
const char* const countingProbe =
    "[ -n \"$2\" ] && printf '%s\\n' \"$2\" >> \"$(dirname \"$0\")/probed.txt\"\n"
    "exec \"$REAL\" \"$@\"";

struct Recorder : Sondrak::Listener
{
    void scanProgress (juce::String formatName, float progress) override
    {
        progressPosts.emplace_back (formatName, progress);
    }

    void scanFinished (juce::Array<juce::PluginDescription> list, bool succeeded) override
    {
        ++finishedCount;
        found = list;
        success = succeeded;
        if (onFinished)
            onFinished();
    }

    std::vector<std::pair<juce::String, float>> progressPosts;
    int finishedCount = 0;
    juce::Array<juce::PluginDescription> found;
    bool success = false;
    std::function<void()> onFinished;
};

juce::StringArray sorted (juce::StringArray list)
{
    list.sort (false);
    return list;
}

juce::StringArray keysOf (const juce::Array<juce::PluginDescription>& list)
{
    juce::StringArray keys;
    for (const auto& d : list)
        keys.add (Sondrak::makeIgnoreKey (d.pluginFormatName, d.fileOrIdentifier));
    return sorted (keys);
}

juce::String vstKey (const juce::File& file) { return Sondrak::makeIgnoreKey ("VST", file.getFullPathName()); }

juce::StringArray ignoreListLines() { return sorted (KorvelTest::crLfLines (Sondrak::getIgnoreListFile())); }

juce::StringArray logLines() { return KorvelTest::crLfLines (Sondrak::getLogFile()); }

int countLines (const juce::StringArray& lines, const juce::String& text)
{
    int n = 0;
    for (const auto& line : lines)
        n += line == text ? 1 : 0;
    return n;
}

juce::StringArray probedFiles()
{
    juce::StringArray lines;
    lines.addLines (DataFolder::get().getChildFile ("probed.txt").loadFileAsString());
    lines.removeEmptyStrings();
    return sorted (lines);
}

juce::StringArray probedFilesInOrder()
{
    juce::StringArray lines;
    lines.addLines (DataFolder::get().getChildFile ("probed.txt").loadFileAsString());
    lines.removeEmptyStrings();
    return lines;
}

/** A symbolic link whose target is kept as written (relative or not). */
void symlinkTo (const juce::String& target, const juce::File& link)
{
    ASSERT_EQ (::symlink (target.toRawUTF8(), link.getFullPathName().toRawUTF8()), 0) << link.getFullPathName();
}

juce::String realPath (const juce::String& path)
{
    char* resolved = ::realpath (path.toRawUTF8(), nullptr);
    const juce::String text = resolved != nullptr ? juce::String::fromUTF8 (resolved) : juce::String();
    std::free (resolved);
    return text;
}

bool hasChildRunning (const juce::String& commandLinePart)
{
    for (const auto& child : KorvelTest::childrenOfThisProcess())
        if (child.commandLine.contains (commandLinePart))
            return true;
    return false;
}

bool noChildLeft()
{
    const auto children = KorvelTest::childrenOfThisProcess();
    for (const auto& child : children)
        ADD_FAILURE() << "child left: " << child.pid << " " << child.state << " " << child.commandLine;
    return children.empty();
}

/** No probe result file of any slot is left in the data folder. */
bool noResultFileLeft()
{
    bool none = true;
    for (const auto& entry : juce::RangedDirectoryIterator (DataFolder::get(), false, "probecon*", juce::File::findFilesAndDirectories))
    {
        ADD_FAILURE() << "result file left: " << entry.getFile().getFullPathName();
        none = false;
    }
    return none;
}

bool scanLockIsFree()
{
    NamedLock other ("Tarvo.Pelvet");
    return other.enter (0);
}

class SondrakScan : public ::testing::Test
{
protected:
    void SetUp() override
    {
        formats.addDefaultFormats();
        freshFolders();
    }

    /** A new data folder with the built probe installed and an empty folder to scan. */
    void freshFolders()
    {
        KorvelTest::freshDataFolder();
        KorvelTest::installProbe();
        scanFolder = DataFolder::get().getChildFile ("scan");
        ASSERT_TRUE (scanFolder.createDirectory());
    }

    juce::File link (const juce::String& name, const juce::File& target)
    {
        return KorvelTest::linkInto (scanFolder, name, target);
    }

    std::unique_ptr<Sondrak> makeClient (Recorder& recorder, int probeTimeoutMs)
    {
        auto client = std::make_unique<Sondrak> (formats);
        client->addListener (&recorder);
        client->setSearchPath (0, juce::FileSearchPath (scanFolder.getFullPathName()));
        client->setProbeTimeout (probeTimeoutMs);
        return client;
    }

    static bool waitForEnd (Recorder& recorder, int count = 1, int timeoutMs = 60000)
    {
        return PluginHost::waitUntil ([&] { return recorder.finishedCount >= count; }, timeoutMs);
    }

    juce::AudioPluginFormatManager formats;
    juce::File scanFolder;
};
} // namespace

//==============================================================================
TEST_F (SondrakScan, keepsTheEffectsAndIgnoresInstrumentsCrashesHangsAndFilesWithoutPlugins)
{
    const auto room = link ("DragonflyRoomReverb-vst.so", dragonflyRoom);
    const auto reverb = link ("ZynReverb.so", zynReverb);
    const auto compressor = link ("compressor-stereo.so", lspCompressor);
    const auto core = link (lspCoreLibrary.getFileName(), lspCoreLibrary);
    const auto synth = link ("ZynAddSubFX.so", zynAddSubFx);
    const auto crash = link ("FixtureCrash.so", crashFixture);
    const auto hang = link ("FixtureHang.so", hangFixture);
    const auto empty = scanFolder.getChildFile ("Empty.so");
    ASSERT_TRUE (empty.create().wasOk());

    Recorder recorder;
    // Longer than the shipped time-out: a sanitizer-built probe opening a whole synthesizer on a
    // loaded machine can take more than 5 s, and must not be blamed for being slow.
    constexpr int probeTimeoutMs = 4 * Sondrak::defaultProbeTimeoutMs;
    auto client = makeClient (recorder, probeTimeoutMs);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (client->scan ({}, false));
    ASSERT_TRUE (waitForEnd (recorder, 1, 240000));
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

    EXPECT_TRUE (recorder.success);
    EXPECT_EQ (keysOf (recorder.found), sorted ({ vstKey (room), vstKey (reverb), vstKey (compressor) }));

    // The hang is ended at its time-out, no sooner (that it is ended at all: the scan finished and
    // blames it), and nothing of it stays behind.
    EXPECT_GE (elapsed, (double) probeTimeoutMs);
    EXPECT_TRUE (noChildLeft());
    EXPECT_TRUE (noResultFileLeft());

    EXPECT_EQ (ignoreListLines(), sorted ({ vstKey (synth), vstKey (crash), vstKey (hang), vstKey (core), vstKey (empty) }));
    const auto ignoreText = KorvelTest::readText (Sondrak::getIgnoreListFile());
    EXPECT_TRUE (ignoreText.endsWith ("\r\n"));
    EXPECT_FALSE (ignoreText.replace ("\r\n", "").containsAnyOf ("\r\n"));

    // Writing the cache is the owner's business.
    EXPECT_FALSE (Sondrak::getCacheFile().exists());

    const auto lines = logLines();
    const auto from = lines.indexOf ("Sondrak::scan() - spinning up thread");
    ASSERT_GE (from, 0);
    EXPECT_EQ (lines[from + 1], "Sondrak::scan() - start");
    EXPECT_EQ (lines[from + 2], "Starting scan: VST: " + scanFolder.getFullPathName());
    EXPECT_EQ (lines[lines.size() - 1], "Sondrak::scan() - finished");
    EXPECT_EQ (countLines (lines, "Unsuitable plugin: " + vstKey (synth)), 1);
    for (const auto& bad : { crash, hang, core, empty })
        EXPECT_EQ (countLines (lines, "Bad plugin: " + vstKey (bad)), 1) << bad.getFileName();
    for (const auto& d : recorder.found)
    {
        const auto expected = "Adding suitable plugin: VST | " + d.fileOrIdentifier + " | " + d.category + " | "
                            + d.manufacturerName + " | " + d.descriptiveName + " | " + d.version
                            + " | shared=0 | instr=0 | input=" + juce::String (d.numInputChannels)
                            + " | output=" + juce::String (d.numOutputChannels) + " | uid=0x"
                            + juce::String::toHexString ((juce::int64) (juce::uint32) d.uniqueId);
        EXPECT_EQ (countLines (lines, expected), 1) << expected;
    }

    // Eight files: progress after each but the last, in eighths.
    ASSERT_EQ (recorder.progressPosts.size(), 7u);
    for (size_t i = 0; i < recorder.progressPosts.size(); ++i)
    {
        EXPECT_EQ (recorder.progressPosts[i].first, "VST");
        EXPECT_NEAR (recorder.progressPosts[i].second, (float) (i + 1) / 8.0f, 1.0e-6f);
    }

    // What the scan found is what a slot loads: through the cache into a running instance.
    ASSERT_TRUE (Sondrak::saveCachedPlugins (recorder.found));
    juce::Array<juce::PluginDescription> cached;
    ASSERT_TRUE (Sondrak::loadCachedPlugins (cached));
    for (const auto& d : cached)
    {
        if (d.fileOrIdentifier != room.getFullPathName())
            continue;
        juce::String error;
        auto instance = formats.createPluginInstance (d, 48000.0, 256, error);
        ASSERT_NE (instance, nullptr) << error;
        EXPECT_EQ (instance->getPluginDescription().uniqueId, d.uniqueId);
    }
}

TEST_F (SondrakScan, rescanNewProbesOnlyWhatIsNeitherKnownNorIgnoredAndRescanAllProbesEverything)
{
    KorvelTest::installProbeScript (countingProbe);
    const auto room = link ("DragonflyRoomReverb-vst.so", dragonflyRoom);
    const auto reverb = link ("ZynReverb.so", zynReverb);
    const auto synth = link ("ZynAddSubFX.so", zynAddSubFx);
    const auto crash = link ("FixtureCrash.so", crashFixture);
    ASSERT_TRUE (Sondrak::getIgnoreListFile().replaceWithText (vstKey (reverb) + "\r\n"));

    juce::PluginDescription knownRoom;
    knownRoom.name = "Known room";
    knownRoom.pluginFormatName = "VST";
    knownRoom.fileOrIdentifier = room.getFullPathName();
    knownRoom.numInputChannels = knownRoom.numOutputChannels = 2;
    auto knownSynth = knownRoom;
    knownSynth.name = "Known synth";
    knownSynth.fileOrIdentifier = synth.getFullPathName();
    knownSynth.isInstrument = true;

    Recorder recorder;
    auto client = makeClient (recorder, unhurriedProbeMs);
    const auto logBefore = logLines().size();

    ASSERT_TRUE (client->scan ({ knownRoom, knownSynth }, false));
    ASSERT_TRUE (waitForEnd (recorder));
    EXPECT_TRUE (recorder.success);
    EXPECT_EQ (probedFiles(), juce::StringArray (crash.getFullPathName()));
    ASSERT_EQ (recorder.found.size(), 1);
    EXPECT_EQ (recorder.found[0].name, "Known room");
    EXPECT_EQ (ignoreListLines(), sorted ({ vstKey (reverb), vstKey (crash), vstKey (synth) }));

    auto scanLines = logLines();
    scanLines.removeRange (0, logBefore);
    EXPECT_EQ (countLines (scanLines, "Skipping VST " + room.getFullPathName()), 1);
    EXPECT_EQ (countLines (scanLines, "Skipping VST " + synth.getFullPathName()), 1);
    EXPECT_EQ (countLines (scanLines, "Unsuitable plugin: " + vstKey (synth)), 1);
    for (const auto& line : scanLines)
        EXPECT_FALSE (line.contains ("ZynReverb")) << line; // an ignored file is not even logged

    DataFolder::get().getChildFile ("probed.txt").deleteFile();
    ASSERT_TRUE (client->scan ({}, true));
    ASSERT_TRUE (waitForEnd (recorder, 2));
    EXPECT_TRUE (recorder.success);
    EXPECT_EQ (probedFiles(), sorted ({ room.getFullPathName(), reverb.getFullPathName(), synth.getFullPathName(), crash.getFullPathName() }));
    EXPECT_EQ (keysOf (recorder.found), sorted ({ vstKey (room), vstKey (reverb) }));
    EXPECT_EQ (ignoreListLines(), sorted ({ vstKey (crash), vstKey (synth) }));
}

TEST_F (SondrakScan, progressIsPostedAfterEachFileOfAPassButTheLast)
{
    KorvelTest::installProbeScript (countingProbe);
    juce::String ignored;
    for (const auto* name : { "a.so", "b.so", "c.so" })
        ignored << vstKey (link (name, crashFixture)) << "\r\n";
    ASSERT_TRUE (Sondrak::getIgnoreListFile().replaceWithText (ignored));

    Recorder recorder;
    auto client = makeClient (recorder, 3000);
    ASSERT_TRUE (client->scan ({}, false));
    ASSERT_TRUE (waitForEnd (recorder));

    EXPECT_TRUE (recorder.success);
    EXPECT_TRUE (recorder.found.isEmpty());
    EXPECT_TRUE (probedFiles().isEmpty());
    ASSERT_EQ (recorder.progressPosts.size(), 2u);
    EXPECT_EQ (recorder.progressPosts[0].first, "VST");
    EXPECT_NEAR (recorder.progressPosts[0].second, 1.0f / 3.0f, 1.0e-6f);
    EXPECT_NEAR (recorder.progressPosts[1].second, 2.0f / 3.0f, 1.0e-6f);
}

TEST_F (SondrakScan, aProbeThatCannotRunFailsTheScanAndLeavesTheIgnoreListAlone)
{
    struct Case
    {
        const char* what;
        std::function<void (const juce::File& probe)> breakIt;
    };
    const Case cases[] = {
        { "missing", [] (const juce::File& probe) { probe.deleteFile(); } },
        { "not executable", [] (const juce::File& probe) { ::chmod (probe.getFullPathName().toRawUTF8(), 0600); } },
        { "not a program", [] (const juce::File& probe)
          {
              probe.replaceWithText ("no program at all\n");
              ::chmod (probe.getFullPathName().toRawUTF8(), 0700);
          } },
        { "writes no result", [] (const juce::File&) { KorvelTest::installProbeScript ("exit 0"); } },
        { "crashes on every run", [] (const juce::File&) { KorvelTest::installProbeScript ("kill -SEGV $$"); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        freshFolders();
        link ("FixtureCrash.so", crashFixture);
        link ("DragonflyRoomReverb-vst.so", dragonflyRoom);
        const juce::String kept ("VST./somewhere/kept.so\r\n");
        ASSERT_TRUE (Sondrak::getIgnoreListFile().replaceWithText (kept));
        c.breakIt (Sondrak::getProbeFile());

        Recorder recorder;
        auto client = makeClient (recorder, 2000);
        ASSERT_TRUE (client->scan ({}, true));
        ASSERT_TRUE (waitForEnd (recorder));

        EXPECT_FALSE (recorder.success);
        EXPECT_TRUE (recorder.found.isEmpty());
        EXPECT_EQ (KorvelTest::readText (Sondrak::getIgnoreListFile()), kept);
        EXPECT_TRUE (logLines().joinIntoString ("\n").contains ("Sondrak::scan() - probe tool not usable: "));
        EXPECT_TRUE (scanLockIsFree());
        EXPECT_TRUE (noChildLeft());
    }
}

TEST_F (SondrakScan, aProbeSlowToStartIsNotHeldToThePerFileTimeOut)
{
    // Started without a file (the check a scan begins with), this probe takes far longer than a
    // file is given, as a sanitizer-built probe may on a loaded machine; with a file it is quick.
    KorvelTest::installProbeScript ("[ -z \"$2\" ] && sleep 1\nexec \"$REAL\" \"$@\"");
    link ("FixtureCrash.so", crashFixture);

    Recorder recorder;
    auto client = makeClient (recorder, 200);
    ASSERT_TRUE (client->scan ({}, false));
    ASSERT_TRUE (waitForEnd (recorder));

    EXPECT_TRUE (recorder.success);
    EXPECT_FALSE (logLines().joinIntoString ("\n").contains ("probe tool not usable"));
    EXPECT_TRUE (scanLockIsFree());
}

TEST_F (SondrakScan, aProbeThatGoesMissingMidScanStopsItWithoutBlamingTheFilesItCouldNotRun)
{
    // The first file's probe runs, then the program is gone for the files that start after it:
    // the probes that did run are blamed, none of the rest (one probe at a time: that first file).
    for (const int probesAtOnce : { 1, 3 })
    {
        SCOPED_TRACE (probesAtOnce);
        freshFolders();
        KorvelTest::installProbeScript ("[ -n \"$2\" ] && printf '%s\\n' \"$2\" >> \"$(dirname \"$0\")/probed.txt\" && rm -f \"$0\"\n"
                                        "exec \"$REAL\" \"$@\"");
        for (const auto* name : { "a.so", "b.so", "c.so", "d.so", "e.so" })
            link (name, crashFixture);

        Recorder recorder;
        auto client = makeClient (recorder, 3000);
        client->setProbesAtOnce (probesAtOnce);
        ASSERT_TRUE (client->scan ({}, false));
        ASSERT_TRUE (waitForEnd (recorder));

        EXPECT_FALSE (recorder.success);
        const auto ignored = ignoreListLines();
        const auto probed = probedFiles();
        ASSERT_FALSE (probed.isEmpty());
        for (const auto& file : probed)
            EXPECT_TRUE (ignored.contains (Sondrak::makeIgnoreKey ("VST", file))) << file;
        // Only the probes already running when the program went: once one has ended it is gone.
        EXPECT_LE (ignored.size(), probesAtOnce) << ignored.joinIntoString ("|");
        EXPECT_TRUE (scanLockIsFree());
        EXPECT_TRUE (noChildLeft());
    }
}

namespace
{
/** What a scan left to be seen: its log lines from its start, the ignore list, the progress and
    the list it reported. */
struct ScanRecord
{
    juce::StringArray log;
    juce::String ignoreList;
    std::vector<std::pair<juce::String, float>> progress;
    juce::StringArray found; // name and file, in the list's order
};

ScanRecord recordOf (const Recorder& recorder)
{
    ScanRecord record;
    auto lines = logLines();
    int from = 0;
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i] == "Sondrak::scan() - spinning up thread")
            from = i;
    lines.removeRange (0, from);
    record.log = lines;
    record.ignoreList = KorvelTest::readText (Sondrak::getIgnoreListFile());
    record.progress = recorder.progressPosts;
    for (const auto& d : recorder.found)
        record.found.add (d.name + " " + d.fileOrIdentifier);
    return record;
}
} // namespace

TEST_F (SondrakScan, severalProbesAtOnceLeaveTheLogIgnoreListProgressAndListOfOneProbeAtATime)
{
    // Eight files to probe, in the order the scan works them (the last found first): good ones
    // (described by the fake probe), instruments, a crash and a hang (the real probe on the
    // fixtures). Besides them a known file and an ignored one, which are not probed.
    enum class Kind { good, instrument, crash, hang };
    struct Role
    {
        Kind kind;
        int waitsFor; // with probes side by side: finishes only after this one has, -1 for none
    };
    // Three at a time: 0 waits for 1, which waits for 2, so the first three finish last to first;
    // 4 waits for 5 while the hang holds back everything after it until its time-out.
    const Role roles[] = { { Kind::good, 1 }, { Kind::instrument, 2 }, { Kind::good, -1 }, { Kind::hang, -1 },
                           { Kind::good, 5 }, { Kind::good, -1 }, { Kind::crash, -1 }, { Kind::instrument, -1 } };
    constexpr int probesAtOnce = 3;

    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE (scanFolder.getChildFile ("f" + juce::String (i) + ".so").create().wasOk());
    const auto known = scanFolder.getChildFile ("known.so");
    const auto ignored = scanFolder.getChildFile ("ignored.so");
    ASSERT_TRUE (known.create().wasOk());
    ASSERT_TRUE (ignored.create().wasOk());

    juce::VSTPluginFormat vst;
    auto order = Sondrak::findPluginFiles (vst, juce::FileSearchPath (scanFolder.getFullPathName()), {});
    ASSERT_EQ (order.size(), 10);
    std::reverse (order.begin(), order.end());
    order.removeString (known.getFullPathName());
    order.removeString (ignored.getFullPathName());

    // The fake probe: which file it was given tells its role; with "reorder" in the data folder
    // it first waits for the file it waits for to be done.
    juce::String script ("d=$(dirname \"$0\")\nn= wait= kind=\ncase \"$2\" in\n");
    const char* kinds[] = { "good", "instrument", "crash", "hang" };
    for (int p = 0; p < 8; ++p)
        script << order[p].quoted ('\'') << ") n=" << p << " kind=" << kinds[(int) roles[p].kind]
               << (roles[p].waitsFor >= 0 ? " wait=" + juce::String (roles[p].waitsFor) : juce::String()) << " ;;\n";
    script << "*) exec \"$REAL\" \"$@\" ;;\nesac\n"
              "if [ -e \"$d/reorder\" ] && [ -n \"$wait\" ]; then\n"
              "  while [ ! -e \"$d/done-$wait\" ]; do sleep 0.01; done\nfi\n"
              "case $kind in\n"
              "  crash) exec \"$REAL\" VST " << crashFixture.getFullPathName().quoted ('\'') << " \"$3\" ;;\n"
              "  hang) exec \"$REAL\" VST " << hangFixture.getFullPathName().quoted ('\'') << " \"$3\" ;;\n"
              "  instrument) instr=1 ;;\n  *) instr=0 ;;\nesac\n"
              "printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\r\\n<probe><PLUGIN name=\"P%s\" format=\"VST\" "
              "category=\"Effect\" manufacturer=\"M\" version=\"1\" file=\"%s\" uniqueId=\"1%s\" isInstrument=\"%s\" "
              "numInputs=\"2\" numOutputs=\"2\" isShell=\"0\" hasARAExtension=\"0\" uid=\"7\"/></probe>\\r\\n' "
              "\"$n\" \"$2\" \"$n\" \"$instr\" > \"$d/$3\"\n"
              "touch \"$d/done-$n\"\n";
    KorvelTest::installProbeScript (script);

    juce::PluginDescription knownEffect;
    knownEffect.name = "Known";
    knownEffect.pluginFormatName = "VST";
    knownEffect.fileOrIdentifier = known.getFullPathName();
    knownEffect.uniqueId = 99;
    knownEffect.numInputChannels = knownEffect.numOutputChannels = 2;
    const auto ignoredLine = vstKey (ignored) + "\r\n";

    const auto scan = [&] (int count, ScanRecord& record)
    {
        ASSERT_TRUE (Sondrak::getIgnoreListFile().replaceWithText (ignoredLine));
        for (int p = 0; p < 8; ++p)
            DataFolder::get().getChildFile ("done-" + juce::String (p)).deleteFile();

        Recorder recorder;
        // The shipped time-out: far more than the fake probes take to wait for one another, and
        // what ends the hang.
        auto client = makeClient (recorder, Sondrak::defaultProbeTimeoutMs);
        client->setProbesAtOnce (count);
        ASSERT_TRUE (client->scan ({ knownEffect }, false));
        ASSERT_TRUE (waitForEnd (recorder));
        EXPECT_TRUE (recorder.success);
        client.reset();
        EXPECT_TRUE (noChildLeft());
        EXPECT_TRUE (noResultFileLeft());
        record = recordOf (recorder);
    };

    ScanRecord oneAtATime, sideBySide;
    scan (1, oneAtATime);
    ASSERT_FALSE (HasFatalFailure());

    // What the fixtures mean: the good ones and the known one found, the rest ignored.
    EXPECT_EQ (oneAtATime.ignoreList.replace ("\r\n", "|"),
               sorted ({ vstKey (ignored), vstKey (juce::File (order[1])), vstKey (juce::File (order[3])),
                         vstKey (juce::File (order[6])), vstKey (juce::File (order[7])) }).joinIntoString ("|") + "|");
    EXPECT_EQ (oneAtATime.found.size(), 5);
    EXPECT_EQ (oneAtATime.progress.size(), 9u);

    ASSERT_TRUE (DataFolder::get().getChildFile ("reorder").create().wasOk());
    scan (probesAtOnce, sideBySide);
    ASSERT_FALSE (HasFatalFailure());

    // Probe 0 finishes only after probe 1, which it waited for while it ran: one at a time it
    // would have waited out its time-out and been blamed, and the two scans would differ.
    EXPECT_EQ (sideBySide.log, oneAtATime.log);
    EXPECT_EQ (sideBySide.ignoreList, oneAtATime.ignoreList);
    EXPECT_EQ (sideBySide.found, oneAtATime.found);
    ASSERT_EQ (sideBySide.progress.size(), oneAtATime.progress.size());
    for (size_t i = 0; i < sideBySide.progress.size(); ++i)
    {
        EXPECT_EQ (sideBySide.progress[i].first, oneAtATime.progress[i].first);
        EXPECT_EQ (sideBySide.progress[i].second, oneAtATime.progress[i].second) << i;
    }
    for (const auto p : { 0, 1, 4 })
        EXPECT_EQ (countLines (sideBySide.log, "Bad plugin: " + vstKey (juce::File (order[p]))), 0) << p;
}

TEST_F (SondrakScan, destroyingTheClientWithSeveralProbesRunningKillsThemAllAndLeavesNoResultFile)
{
    for (const auto* name : { "a.so", "b.so", "c.so", "d.so" })
        link (name, hangFixture);

    Recorder recorder;
    // A time-out far beyond the hang guard below: the end has to come from the destruction.
    auto client = makeClient (recorder, 600000);
    client->setProbesAtOnce (3);
    ASSERT_TRUE (client->scan ({}, false));

    // Three hanging plug-ins probed at once: the pool really runs side by side.
    const auto probesRunning = []
    {
        int n = 0;
        for (const auto& child : KorvelTest::childrenOfThisProcess())
            n += child.commandLine.contains ("FixtureHang") || child.commandLine.contains ("/scan/") ? 1 : 0;
        return n;
    };
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return probesRunning() == 3; }, 30000));
    int resultFilesNamed = 0;
    for (const auto& child : KorvelTest::childrenOfThisProcess())
        for (int slot = 1; slot <= 3; ++slot)
            resultFilesNamed += child.commandLine.endsWith (" " + ProbeResult::slotFileName (slot)) ? 1 : 0;
    EXPECT_EQ (resultFilesNamed, 3);

    client.reset();

    EXPECT_TRUE (noChildLeft());
    EXPECT_TRUE (noResultFileLeft());
    EXPECT_EQ (KorvelTest::readText (Sondrak::getIgnoreListFile()), "");
    EXPECT_TRUE (scanLockIsFree());
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (recorder.finishedCount, 0);
}

TEST_F (SondrakScan, aProbeResultIsReadOnlyFromAProbeRootAndOnlyLoadableChildrenCount)
{
    const auto canned = DataFolder::get().getChildFile ("canned.con");
    KorvelTest::installProbeScript ("cp \"$(dirname \"$0\")/canned.con\" \"$(dirname \"$0\")/probecon.con\"");

    const auto element = [] (const juce::String& name)
    {
        return "<PLUGIN name=\"" + name + "\" format=\"VST\" category=\"Effect\" manufacturer=\"M\" version=\"1\" "
               "file=\"/x/" + name + ".so\" uniqueId=\"1" + juce::String (name.length()) + "\" isInstrument=\"0\" "
               "numInputs=\"2\" numOutputs=\"2\" isShell=\"0\" hasARAExtension=\"0\" uid=\"7\"/>";
    };
    const juce::String header ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");

    struct Case
    {
        const char* what;
        juce::String text;
        int described; // -1: the file counts as bad
    };
    const Case cases[] = {
        { "two plug-ins", header + "<probe>" + element ("one") + element ("two") + "</probe>", 2 },
        { "an empty probe root", header + "<probe/>", -1 },
        { "another root", header + "<cachedPlugins>" + element ("one") + "</cachedPlugins>", -1 },
        { "the root in other letter case", header + "<PROBE>" + element ("one") + "</PROBE>", -1 },
        { "not XML", "\x01\x02 nothing here", -1 },
        { "cut off", header + "<probe>" + element ("one").dropLastCharacters (9), -1 },
        { "one child that is no description", header + "<probe><PLUGIN name=\"\"/>" + element ("good") + "</probe>", 1 },
    };

    juce::VSTPluginFormat vst;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (canned.replaceWithText (c.text));

        Sondrak::CustomScanner scanner (unhurriedProbeMs);
        juce::OwnedArray<juce::PluginDescription> results;
        const bool found = scanner.findPluginTypesFor (vst, results, "/x/file.so");

        EXPECT_EQ (found, c.described > 0);
        EXPECT_EQ (results.size(), juce::jmax (0, c.described));
        EXPECT_EQ (scanner.badPlugins, c.described > 0 ? juce::StringArray() : juce::StringArray ("VST./x/file.so"));
        EXPECT_FALSE (scanner.probeUnavailable());
        EXPECT_FALSE (ProbeResult::getFile().exists());
    }
}

TEST_F (SondrakScan, aResultFileLeftBehindIsNeverTakenForTheNextProbes)
{
    const juce::String stale ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<probe><PLUGIN name=\"Stale\" format=\"VST\" "
                              "category=\"Effect\" manufacturer=\"M\" version=\"1\" file=\"/x/stale.so\" uniqueId=\"5\" "
                              "isInstrument=\"0\" numInputs=\"2\" numOutputs=\"2\" uid=\"5\"/></probe>\r\n");

    // Neither a crashing plug-in nor one of Korvel's own leaves a result of its own.
    const juce::File files[] = { crashFixture, KorvelTest::leaderVst2() };
    juce::VSTPluginFormat vst;
    for (const auto& file : files)
    {
        SCOPED_TRACE (file.getFileName());
        ASSERT_TRUE (ProbeResult::getFile().replaceWithText (stale));

        Sondrak::CustomScanner scanner (10000);
        juce::OwnedArray<juce::PluginDescription> results;
        EXPECT_FALSE (scanner.findPluginTypesFor (vst, results, file.getFullPathName()));
        EXPECT_TRUE (results.isEmpty());
        EXPECT_EQ (scanner.badPlugins, juce::StringArray (vstKey (file)));
        EXPECT_FALSE (ProbeResult::getFile().exists());
    }
}

TEST_F (SondrakScan, aHangingProbeIsKilledAtItsTimeOutFourTimesLongerUnderWaveShell)
{
    constexpr int timeoutMs = 1000;
    struct Case
    {
        const char* folder;
        int factor;
    };
    const Case cases[] = { { "plain", 1 }, { "Acme WaveShell", 4 }, { "acme waveshell", 1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.folder);
        const auto file = KorvelTest::linkInto (scanFolder.getChildFile (c.folder), "FixtureHang.so", hangFixture);

        juce::OwnedArray<juce::PluginDescription> results;
        const auto start = juce::Time::getMillisecondCounterHiRes();
        EXPECT_EQ (Sondrak::probe ("VST", file.getFullPathName(), results, timeoutMs), Sondrak::ProbeOutcome::nothingFound);
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

        // Never sooner than its limit; and not given the next factor's (1 to 4, 4 to 8): killing
        // and reaping a process takes milliseconds, so seconds of load fit between the two.
        EXPECT_GE (elapsed, c.factor * timeoutMs);
        EXPECT_LT (elapsed, (c.factor == 1 ? 4 : 8) * timeoutMs);
        EXPECT_TRUE (results.isEmpty());
        EXPECT_TRUE (noChildLeft());
    }
}

TEST_F (SondrakScan, aProbeThatPrintsALotIsNotStalledByItsOutput)
{
    // Far more than a pipe holds: a piped, unread output would stall this probe until it is killed.
    KorvelTest::installProbeScript ("head -c 1048576 /dev/zero\nhead -c 1048576 /dev/zero >&2\nexec \"$REAL\" \"$@\"");

    juce::OwnedArray<juce::PluginDescription> results;
    EXPECT_EQ (Sondrak::probe ("VST", dragonflyRoom.getFullPathName(), results, unhurriedProbeMs), Sondrak::ProbeOutcome::described);
    ASSERT_EQ (results.size(), 1);
    EXPECT_EQ (results[0]->fileOrIdentifier, dragonflyRoom.getFullPathName());
}

TEST_F (SondrakScan, destroyingTheClientDuringALongProbeKillsItAndReturnsPromptly)
{
    const auto hang = link ("FixtureHang.so", hangFixture);

    // A time-out far beyond the hang guard below: the end has to come from the destruction.
    constexpr int probeTimeoutMs = 600000;
    Recorder recorder;
    auto client = makeClient (recorder, probeTimeoutMs);
    ASSERT_TRUE (client->scan ({}, false));

    ASSERT_TRUE (PluginHost::waitUntil ([&]
    {
        for (const auto& child : KorvelTest::childrenOfThisProcess())
            if (child.commandLine.contains (hang.getFullPathName()))
                return true;
        return false;
    }, 20000));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    client.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, probeTimeoutMs / 10.0) << "the probe was killed, not waited out";

    EXPECT_TRUE (noChildLeft());
    EXPECT_FALSE (KorvelTest::readText (Sondrak::getIgnoreListFile()).contains (hang.getFullPathName()));
    EXPECT_TRUE (scanLockIsFree());

    // The scanner thread has ended, so whatever it posted is queued by now.
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (recorder.finishedCount, 0); // the posted end finds its client gone
}

TEST_F (SondrakScan, twoClientsInOneProcessNeverScanAtOnce)
{
    link ("FixtureHang.so", hangFixture);

    Recorder first, second;
    auto a = makeClient (first, 1500);
    auto b = makeClient (second, 1500);
    const auto spinUps = [] { return countLines (logLines(), "Sondrak::scan() - spinning up thread"); };

    ASSERT_TRUE (a->scan ({}, false));
    EXPECT_FALSE (b->scan ({}, false));
    EXPECT_EQ (spinUps(), 1);
    EXPECT_EQ (countLines (logLines(), "Sondrak::scan() - ignored, already scanning"), 0); // the refused one says nothing

    EXPECT_FALSE (a->scan ({}, false));
    EXPECT_EQ (countLines (logLines(), "Sondrak::scan() - ignored, already scanning"), 1);

    // The owner may change the paths while the scanner thread reads them.
    for (int i = 0; i < 50 && first.finishedCount == 0; ++i)
    {
        a->setSearchPath (0, juce::FileSearchPath (scanFolder.getFullPathName()));
        EXPECT_EQ (a->getSearchPath (0).toString(), scanFolder.getFullPathName());
        PluginHost::pumpMessages (5);
    }

    ASSERT_TRUE (waitForEnd (first));
    EXPECT_TRUE (first.success);
    EXPECT_EQ (second.finishedCount, 0);
    EXPECT_TRUE (second.progressPosts.empty());

    ASSERT_TRUE (b->scan ({}, false));
    ASSERT_TRUE (waitForEnd (second));
    EXPECT_TRUE (second.success);
}

TEST_F (SondrakScan, aListenerMayStartTheNextScanAsSoonAsOneEnds)
{
    link ("FixtureCrash.so", crashFixture);

    Recorder recorder;
    auto client = makeClient (recorder, 3000);
    bool restarted = false;
    recorder.onFinished = [&]
    {
        if (recorder.finishedCount == 1)
            restarted = client->scan ({}, true);
    };

    ASSERT_TRUE (client->scan ({}, false));
    ASSERT_TRUE (waitForEnd (recorder, 2));
    EXPECT_TRUE (restarted);
    EXPECT_TRUE (recorder.success);
    EXPECT_TRUE (scanLockIsFree());
}

TEST_F (SondrakScan, anUnwritableIgnoreListIsReportedAndNothingIsLeftBehind)
{
    const auto crash = link ("FixtureCrash.so", crashFixture);

    Recorder recorder;
    auto client = makeClient (recorder, 3000);
    // Something that cannot be replaced by a file stands where the list goes.
    const auto ignoreList = Sondrak::getIgnoreListFile();
    ASSERT_TRUE (ignoreList.deleteFile());
    ASSERT_TRUE (ignoreList.getChildFile ("in the way").createDirectory());

    ASSERT_TRUE (client->scan ({}, false));
    ASSERT_TRUE (waitForEnd (recorder));

    EXPECT_EQ (countLines (logLines(), "Sondrak::scan() - ignore list cannot be written: " + ignoreList.getFullPathName()), 1);
    EXPECT_EQ (countLines (logLines(), "Bad plugin: " + vstKey (crash)), 1);
    EXPECT_TRUE (ignoreList.isDirectory());
    for (const auto& entry : juce::RangedDirectoryIterator (DataFolder::get(), false, "*.tmp", juce::File::findFiles))
        ADD_FAILURE() << "left behind: " << entry.getFile().getFullPathName();
}

TEST_F (SondrakScan, theLogIsCutToItsLastPartAtALineBreakAndGetsItsHeader)
{
    const auto logFile = Sondrak::getLogFile();
    {
        juce::MemoryOutputStream old;
        for (int i = 0; i < 8000; ++i)
            old << "old line " << juce::String (i).paddedLeft ('0', 5) << " of the previous sessions\r\n";
        ASSERT_GT (old.getDataSize(), (size_t) 131072 * 2);
        ASSERT_TRUE (logFile.replaceWithData (old.getData(), old.getDataSize()));
    }

    Recorder recorder;
    auto client = makeClient (recorder, 3000);
    client->log ("a line of our own");

    const auto text = KorvelTest::readText (logFile);
    const auto header = text.indexOf ("\r\n" + juce::String::repeatedString ("*", 58) + "\r\nTarvo Sondrak\r\nLog started: ");
    ASSERT_GT (header, 0);

    // What was kept: the tail of the old file, from a line break, about 131072 bytes of it.
    const auto kept = text.substring (0, header);
    EXPECT_LE (kept.getNumBytesAsUTF8(), (size_t) 131072);
    EXPECT_GT (kept.getNumBytesAsUTF8(), (size_t) 131072 - 64);
    EXPECT_TRUE (kept.trimCharactersAtStart ("\r\n").startsWith ("old line "));
    EXPECT_TRUE (kept.endsWith ("old line 07999 of the previous sessions\r\n"));

    const auto lines = logLines();
    const auto started = lines.indexOf ("Tarvo Sondrak");
    ASSERT_GT (started, 0);
    EXPECT_TRUE (lines[started + 1].startsWith ("Log started: "));
    EXPECT_EQ (lines[started + 2], ""); // the framework's header ends with a blank line
    EXPECT_EQ (lines[started + 3], "Bad plugins path: " + Sondrak::getIgnoreListFile().getFullPathName());
    EXPECT_EQ (lines[started + 4], "Cache path: " + Sondrak::getCacheFile().getFullPathName());
    EXPECT_EQ (lines[started + 5], "Trying to find probe tool at: " + Sondrak::getProbeFile().getFullPathName());
    EXPECT_EQ (lines[started + 6], "a line of our own");
    EXPECT_EQ (lines.size(), started + 7);
}

//==============================================================================
TEST (SondrakWalk, eachRealFolderIsWalkedOnceAndEachPluginListedOnceHoweverManyLinksLeadThere)
{
    const auto root = KorvelTest::freshDataFolder().getChildFile ("walk");
    for (const auto* folder : { "a", "b", "c" })
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE (root.getChildFile (folder).getChildFile ("p" + juce::String (i) + ".so").create().wasOk());
    ASSERT_TRUE (root.getChildFile ("top.so").create().wasOk());
    symlinkTo (".", root.getChildFile ("self"));                    // back into its own folder
    symlinkTo (root.getFullPathName(), root.getChildFile ("again")); // the same, by its full path
    symlinkTo ("..", root.getChildFile ("a/up"));                   // up to where it came from
    symlinkTo ("../a", root.getChildFile ("b/alsoA"));              // a folder reached twice
    symlinkTo ("../top.so", root.getChildFile ("c/top-again.so"));  // a file of its own, as before
    symlinkTo ("nowhere", root.getChildFile ("broken"));

    juce::VSTPluginFormat vst;
    // The root is named twice in the path as well, once through a link to it.
    const auto linkToRoot = root.getSiblingFile ("root-link");
    symlinkTo (root.getFullPathName(), linkToRoot);
    const juce::FileSearchPath path (root.getFullPathName() + ";" + linkToRoot.getFullPathName());

    int asked = 0;
    const auto files = Sondrak::findPluginFiles (vst, path, [&] { ++asked; return false; });

    std::set<juce::String> real;
    for (const auto& file : files)
    {
        EXPECT_TRUE (file.startsWith (root.getFullPathName() + "/")) << file;
        real.insert (realPath (file));
    }
    EXPECT_EQ (files.size(), 14) << files.joinIntoString ("\n");
    EXPECT_EQ (real.size(), 13u);
    EXPECT_TRUE (files.contains (root.getChildFile ("top.so").getFullPathName()));
    EXPECT_TRUE (files.contains (root.getChildFile ("c/top-again.so").getFullPathName()));
    EXPECT_GT (asked, 0);

    // Asked before every entry: told to stop, it stops at once with what it has.
    struct Case
    {
        int stopAt;
    };
    for (const auto c : { Case { 1 }, Case { 5 }, Case { 9 } })
    {
        SCOPED_TRACE (c.stopAt);
        int calls = 0;
        const auto partial = Sondrak::findPluginFiles (vst, path, [&] { return ++calls >= c.stopAt; });
        EXPECT_EQ (calls, c.stopAt);
        EXPECT_LT (partial.size(), c.stopAt);
    }
}

TEST (SondrakWalk, vst3BundlesAreListedOnceAndNotSearchedInside)
{
    const auto root = KorvelTest::freshDataFolder().getChildFile ("walk3");
    ASSERT_TRUE (root.getChildFile ("One.vst3/Contents/Inner.vst3").createDirectory());
    ASSERT_TRUE (root.getChildFile ("sub/Two.vst3").createDirectory());
    symlinkTo (".", root.getChildFile ("sub/self"));
    symlinkTo ("..", root.getChildFile ("sub/up"));

    juce::VST3PluginFormat vst3;
    const auto files = Sondrak::findPluginFiles (vst3, juce::FileSearchPath (root.getFullPathName()), {});
    EXPECT_EQ (sorted (files), sorted ({ root.getChildFile ("One.vst3").getFullPathName(),
                                         root.getChildFile ("sub/Two.vst3").getFullPathName() }));
}

TEST_F (SondrakScan, aSearchPathWithTwoLinksBackIntoItsFoldersProbesEachPluginOnce)
{
    KorvelTest::installProbeScript (countingProbe);
    const auto room = link ("DragonflyRoomReverb-vst.so", dragonflyRoom);
    const auto compressor = link ("compressor-stereo.so", lspCompressor);
    const auto crash = link ("FixtureCrash.so", crashFixture);
    const auto reverb = KorvelTest::linkInto (scanFolder.getChildFile ("more"), "ZynReverb.so", zynReverb);
    symlinkTo (".", scanFolder.getChildFile ("self"));
    symlinkTo ("..", scanFolder.getChildFile ("more/up"));

    Recorder recorder;
    auto client = makeClient (recorder, unhurriedProbeMs);
    ASSERT_TRUE (client->scan ({}, false));
    ASSERT_TRUE (waitForEnd (recorder, 1, 240000));

    EXPECT_TRUE (recorder.success);
    EXPECT_EQ (probedFiles(), sorted ({ room.getFullPathName(), compressor.getFullPathName(), crash.getFullPathName(), reverb.getFullPathName() }));
    EXPECT_EQ (keysOf (recorder.found), sorted ({ vstKey (room), vstKey (compressor), vstKey (reverb) }));
    EXPECT_EQ (ignoreListLines(), juce::StringArray (vstKey (crash)));
    EXPECT_EQ (recorder.progressPosts.size(), 3u); // four files in the pass
    EXPECT_TRUE (scanLockIsFree());
}

TEST_F (SondrakScan, passesRunVstThenVst3WhateverOrderTheFormatsWereAddedIn)
{
    KorvelTest::installProbeScript (countingProbe);
    const auto crash = link ("FixtureCrash.so", crashFixture);
    const auto gain = KorvelTest::linkInto (DataFolder::get().getChildFile ("scan3"), "Fixture Gain.vst3",
                                            juce::File (KorvelTest::Built::fixtureGainVst3));

    juce::AudioPluginFormatManager vst3First;
    vst3First.addFormat (new juce::VST3PluginFormat());
    vst3First.addFormat (new juce::VSTPluginFormat());
    Recorder recorder;
    Sondrak client (vst3First);
    client.addListener (&recorder);
    client.setSearchPath (0, juce::FileSearchPath (scanFolder.getFullPathName()));
    client.setSearchPath (1, juce::FileSearchPath (gain.getParentDirectory().getFullPathName()));
    client.setProbeTimeout (unhurriedProbeMs);

    ASSERT_TRUE (client.scan ({}, false));
    ASSERT_TRUE (waitForEnd (recorder, 1, 240000));
    client.removeListener (&recorder);

    EXPECT_TRUE (recorder.success);
    const juce::StringArray order { crash.getFullPathName(), gain.getFullPathName() };
    EXPECT_EQ (probedFilesInOrder(), order);
    const auto lines = logLines();
    const auto vstPass = lines.indexOf ("Starting scan: VST: " + scanFolder.getFullPathName());
    const auto vst3Pass = lines.indexOf ("Starting scan: VST3: " + gain.getParentDirectory().getFullPathName());
    ASSERT_GE (vstPass, 0);
    EXPECT_GT (vst3Pass, vstPass);
    EXPECT_EQ (keysOf (recorder.found), juce::StringArray (Sondrak::makeIgnoreKey ("VST3", gain.getFullPathName())));
}

TEST_F (SondrakScan, aLeaderDestroyedWhileItsScanProbesAHangingPluginKillsTheProbeAndLetsGo)
{
    // Two links back into the folder: a walk that followed them would never reach the probe.
    // Under a folder named WaveShell the probe is given four times the shipped time-out, time
    // enough for a loaded machine to destroy the Leader before the probe's time-out could end it.
    const auto hang = KorvelTest::linkInto (scanFolder.getChildFile ("WaveShell"), "FixtureHang.so", hangFixture);
    symlinkTo (".", scanFolder.getChildFile ("self"));
    symlinkTo ("..", scanFolder.getChildFile ("WaveShell/up"));

    auto leader = std::make_unique<Leader::KorvelAudioProcessor>();
    auto& modules = leader->getModuleManager();
    modules.setSearchPath (0, juce::FileSearchPath (scanFolder.getFullPathName()));
    modules.setSearchPath (1, {});
    modules.setSearchPath (2, {});
    modules.scanForNewPlugins();

    ASSERT_TRUE (PluginHost::waitUntil ([&] { return hasChildRunning (hang.getFullPathName()); }, 30000));
    ASSERT_FALSE (scanLockIsFree());
    leader.reset();

    // The plug-in never returns, so only a kill ends its probe; a probe ended by its time-out
    // would have been blamed, and written to the ignore list, by a scan that waited for it.
    EXPECT_TRUE (noChildLeft());
    EXPECT_FALSE (KorvelTest::readText (Sondrak::getIgnoreListFile()).contains (hang.getFullPathName()));
    EXPECT_TRUE (scanLockIsFree());
    EXPECT_TRUE (KorvelTest::runPostedMessages());
}

//==============================================================================
namespace
{
/** The numbers of the lines "numbered <n> ..." in the text, in order. */
std::vector<int> numberedLines (const juce::File& file)
{
    std::vector<int> numbers;
    for (const auto& line : KorvelTest::crLfLines (file))
        if (line.startsWith ("numbered "))
            numbers.push_back (line.fromFirstOccurrenceOf ("numbered ", false, false).getIntValue());
    return numbers;
}

const juce::String logHeaderStart ("\r\n" + juce::String::repeatedString ("*", 58) + "\r\nTarvo Sondrak\r\nLog started: ");
} // namespace

TEST_F (SondrakScan, theLogStartsAfreshWhenItWouldPassItsSizeAndKeepsOneEarlierCopy)
{
    const auto logFile = Sondrak::getLogFile();
    const auto earlier = Sondrak::getEarlierLogFile();
    Recorder recorder;
    auto client = makeClient (recorder, 3000);

    const auto tail = " " + juce::String::repeatedString ("of a long session of scans ", 18);
    const auto numbered = [&] (int n) { return "numbered " + juce::String (n).paddedLeft ('0', 6) + tail; };
    int next = 0;
    const auto logUntil = [&] (std::function<bool()> done)
    {
        // A hang guard only: a round adds a twentieth of the size, two restarts need forty rounds.
        for (int round = 0; round < 400 && ! done(); ++round)
            for (int i = 0; i < 25; ++i)
                client->log (numbered (next++));
        return done();
    };

    // The first time: what came before, the client's opening lines included, is the earlier copy.
    ASSERT_TRUE (logUntil ([&] { return earlier.existsAsFile(); }));
    const auto first = KorvelTest::readText (earlier);
    EXPECT_TRUE (first.contains ("\r\nBad plugins path: "));
    EXPECT_LE (earlier.getSize(), Sondrak::logRestartSize);
    EXPECT_GT (earlier.getSize(), Sondrak::logRestartSize - numbered (next).length() - 2);
    EXPECT_TRUE (KorvelTest::readText (logFile).startsWith (logHeaderStart));

    // The second time the first copy goes: one earlier copy is kept, no more.
    ASSERT_TRUE (logUntil ([&] { return ! KorvelTest::readText (earlier).contains ("Bad plugins path: "); }));
    for (const auto& file : { logFile, earlier })
    {
        SCOPED_TRACE (file.getFileName());
        EXPECT_TRUE (KorvelTest::readText (file).startsWith (logHeaderStart));
        EXPECT_LE (file.getSize(), Sondrak::logRestartSize);
    }

    // Between them, every line since the copy began, each once and in order, up to the last.
    auto numbers = numberedLines (earlier);
    const auto later = numberedLines (logFile);
    numbers.insert (numbers.end(), later.begin(), later.end());
    ASSERT_FALSE (numbers.empty());
    EXPECT_GT (numbers.front(), 0);
    EXPECT_EQ (numbers.back(), next - 1);
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ (numbers[i], numbers[i - 1] + 1) << i;
    for (const auto& line : KorvelTest::crLfLines (logFile))
        if (line.startsWith ("numbered "))
            EXPECT_TRUE (line.endsWith (tail)) << line;
}

TEST_F (SondrakScan, twoClientsLoggingAtOnceAcrossTheSizeLoseNoLineAndStartAfreshOnce)
{
    Recorder first, second;
    auto a = makeClient (first, 3000);
    auto b = makeClient (second, 3000);

    // Close to the size, so that what the two write next takes the log past it once.
    const auto logFile = Sondrak::getLogFile();
    {
        juce::String filler;
        while (filler.length() < 200)
            filler << "filler ";
        juce::FileOutputStream out (logFile);
        ASSERT_TRUE (out.openedOk());
        while (out.getPosition() < Sondrak::logRestartSize - 8000)
            out << filler << "\r\n";
    }

    constexpr int linesEach = 200;
    const auto writer = [] (Sondrak& client, int from)
    {
        const auto tail = " " + juce::String::repeatedString ("written at once with another client ", 13);
        for (int i = 0; i < linesEach; ++i)
            client.log ("numbered " + juce::String (from + i) + tail);
    };
    std::thread one (writer, std::ref (*a), 0);
    std::thread two (writer, std::ref (*b), linesEach);
    one.join();
    two.join();

    ASSERT_TRUE (Sondrak::getEarlierLogFile().existsAsFile());
    EXPECT_TRUE (KorvelTest::readText (Sondrak::getEarlierLogFile()).contains ("filler "));
    EXPECT_FALSE (KorvelTest::readText (logFile).contains ("filler "));
    const auto restarted = KorvelTest::readText (logFile);
    EXPECT_GE (restarted.indexOf (logHeaderStart), 0);
    EXPECT_EQ (restarted.indexOf (logHeaderStart), restarted.lastIndexOf (logHeaderStart));

    std::map<int, int> seen;
    for (const auto& file : { Sondrak::getEarlierLogFile(), logFile })
        for (const auto n : numberedLines (file))
            ++seen[n];
    EXPECT_EQ (seen.size(), (size_t) (2 * linesEach));
    for (const auto& [n, times] : seen)
        EXPECT_EQ (times, 1) << n;
}

TEST_F (SondrakScan, theLogStaysBoundedOverManyInstantiations)
{
    // Each client adds its header and three lines, some 600 bytes: far more in all than the log holds.
    for (int i = 0; i < 400; ++i)
    {
        Recorder recorder;
        auto client = makeClient (recorder, 3000);
        EXPECT_LE (Sondrak::getLogFile().getSize(), Sondrak::logRestartSize);
    }
    EXPECT_GT (KorvelTest::readText (Sondrak::getLogFile()).length(), 400 * 300 / 2);
}

//==============================================================================
// Run in a second process by oneScanAtATimeAcrossProcesses: scans the shared folder's "scan"
// folder, which holds a hanging plug-in, and says so with a marker file once it has started.
TEST (SondrakChild, DISABLED_scansTheSharedFolder)
{
    const char* shared = std::getenv ("KORVEL_TEST_SHARED_DATA");
    if (shared == nullptr)
        GTEST_SKIP();
    ::setenv ("KORVEL_DATA_DIR", shared, 1);

    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    Recorder recorder;
    Sondrak client (formats);
    client.addListener (&recorder);
    client.setSearchPath (0, juce::FileSearchPath (DataFolder::get().getChildFile ("scan").getFullPathName()));
    client.setProbeTimeout (2000);

    ASSERT_TRUE (client.scan ({}, false));
    ASSERT_TRUE (DataFolder::get().getChildFile ("child-scanning").create().wasOk());
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return recorder.finishedCount > 0; }, 30000));
    client.removeListener (&recorder);
}

TEST_F (SondrakScan, oneScanAtATimeAcrossProcesses)
{
    link ("FixtureHang.so", hangFixture);
    const auto marker = DataFolder::get().getChildFile ("child-scanning");

    SpawnedProcess child;
    ::setenv ("KORVEL_TEST_SHARED_DATA", DataFolder::get().getFullPathName().toRawUTF8(), 1);
    ASSERT_TRUE (child.start ({ juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                "--gtest_also_run_disabled_tests",
                                "--gtest_filter=SondrakChild.DISABLED_scansTheSharedFolder" }));
    ::unsetenv ("KORVEL_TEST_SHARED_DATA");
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return marker.exists(); }, 30000));

    Recorder recorder;
    auto client = makeClient (recorder, 3000);
    EXPECT_FALSE (client->scan ({}, false));

    ASSERT_TRUE (child.waitForExit (60000));
    EXPECT_EQ (child.getExitCode(), 0);

    // The other process has let go: now this one scans (the hang is on the ignore list by now).
    ASSERT_TRUE (client->scan ({}, false));
    ASSERT_TRUE (waitForEnd (recorder));
    EXPECT_TRUE (recorder.success);
    EXPECT_EQ (recorder.finishedCount, 1);
    EXPECT_EQ (ignoreListLines(), juce::StringArray (vstKey (scanFolder.getChildFile ("FixtureHang.so"))));
}
