// The built probe program run as the scanning client runs it, on real Debian plug-ins and on
// Korvel's own builds.
#include "Pelvet/ProbeSupport.h"
#include "TestSupport.h"

#include "Platform/DataFolder.h"
#include "Platform/SpawnedProcess.h"
#include "Scan/ProbeResult.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

namespace
{
// Installed third-party plug-ins the tests probe: an effect, an instrument, a library that holds
// no plug-in of its own, and a second effect. Tests that depend on the first and third assert the
// files exist.
const juce::File dragonflyRoom ("/usr/lib/lxvst/DragonflyRoomReverb-vst.so");
const juce::File zynAddSubFx ("/usr/lib/vst/ZynAddSubFX.so");
const juce::File lspCoreLibrary ("/usr/lib/vst/lsp-plugins/lsp-plugins-vst2-1.2.5.so");
const juce::File lspCompressor ("/usr/lib/vst/lsp-plugins/compressor-stereo.so");

// Each test starts with a fresh data folder and the built probe copied to the path the scanning
// client starts it from.
class PelvetProbe : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KorvelTest::freshDataFolder();
        KorvelTest::installProbe();
    }

    /** The probe ended by itself with exit code 0. */
    static KorvelTest::ProbeRun runToEnd (const juce::StringArray& arguments)
    {
        auto run = KorvelTest::runProbe (arguments);
        EXPECT_TRUE (run.endedByItself);
        EXPECT_EQ (run.exitCode, 0);
        return run;
    }

    // The empty <probe/> root, with no children and no attributes, that the probe writes when it
    // has nothing to describe.
    static void expectEmptyRoot (const KorvelTest::ProbeRun& run)
    {
        ASSERT_TRUE (run.resultWritten);
        ASSERT_NE (run.root, nullptr) << run.text;
        EXPECT_EQ (run.root->getTagName(), "probe");
        EXPECT_EQ (run.root->getNumChildElements(), 0);
        EXPECT_EQ (run.root->getNumAttributes(), 0);
    }
};

// Loads the file through the framework's own format in this process. Returns the first description
// found, or a default one with an empty name when there is none.
juce::PluginDescription describedInProcess (juce::AudioPluginFormat& format, const juce::File& file)
{
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, file.getFullPathName());
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}
} // namespace

// Compares the probe's output field by field with what the framework reports for the same file in
// this process.
TEST_F (PelvetProbe, dragonflyRoomReverbIsDescribedAsTheFrameworkDescribesItInProcess)
{
    ASSERT_TRUE (dragonflyRoom.existsAsFile());

    const auto run = runToEnd ({ "VST", dragonflyRoom.getFullPathName() });
    ASSERT_TRUE (run.resultWritten);
    ASSERT_NE (run.root, nullptr);
    EXPECT_EQ (run.root->getTagName(), "probe");
    ASSERT_EQ (run.root->getNumChildElements(), 1);

    // The framework's default text format: declaration, CR LF line ends, indented children.
    EXPECT_TRUE (run.text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<probe>\r\n  <PLUGIN "));
    // Once every CR LF is removed no bare LF remains, so every line end is CR LF.
    EXPECT_FALSE (run.text.replace ("\r\n", "").containsChar ('\n'));

    const auto* element = run.root->getFirstChildElement();
    EXPECT_EQ (element->getTagName(), "PLUGIN");
    juce::PluginDescription probed;
    ASSERT_TRUE (probed.loadFromXml (*element));

    juce::VSTPluginFormat vst;
    const auto expected = describedInProcess (vst, dragonflyRoom);
    ASSERT_TRUE (expected.name.isNotEmpty());

    EXPECT_EQ (probed.pluginFormatName, "VST");
    EXPECT_EQ (probed.name, expected.name);
    EXPECT_EQ (probed.descriptiveName, expected.descriptiveName);
    EXPECT_EQ (probed.manufacturerName, expected.manufacturerName);
    EXPECT_EQ (probed.category, expected.category);
    EXPECT_EQ (probed.version, expected.version);
    EXPECT_EQ (probed.fileOrIdentifier, dragonflyRoom.getFullPathName());
    EXPECT_EQ (probed.uniqueId, expected.uniqueId);
    EXPECT_EQ (probed.deprecatedUid, expected.deprecatedUid);
    EXPECT_EQ (probed.numInputChannels, expected.numInputChannels);
    EXPECT_EQ (probed.numOutputChannels, expected.numOutputChannels);
    // The effect is stereo in and out and is not an instrument.
    EXPECT_EQ (probed.numInputChannels, 2);
    EXPECT_EQ (probed.numOutputChannels, 2);
    EXPECT_FALSE (probed.isInstrument);
    EXPECT_FALSE (probed.hasSharedContainer);
    EXPECT_EQ (probed.lastFileModTime, expected.lastFileModTime);
    EXPECT_NE (probed.uniqueId, 0);
}

TEST_F (PelvetProbe, zynAddSubFxIsAnInstrument)
{
    const auto run = runToEnd ({ "VST", zynAddSubFx.getFullPathName() });
    ASSERT_NE (run.root, nullptr);
    ASSERT_EQ (run.root->getNumChildElements(), 1);
    EXPECT_EQ (run.root->getFirstChildElement()->getStringAttribute ("isInstrument"), "1");
    EXPECT_EQ (run.root->getFirstChildElement()->getStringAttribute ("format"), "VST");
}

TEST_F (PelvetProbe, aVst3BundleUnderAPathWithBlanksGivesOnePluginAndTheProbeEnds)
{
    const auto bundle = juce::File (KorvelTest::Built::fixtureGainVst3);
    const auto folder = DataFolder::get().getChildFile ("with some blanks");
    // The link carries the bundle's own file name but sits under a folder whose name contains
    // blanks.
    const auto link = KorvelTest::linkInto (folder, bundle.getFileName(), bundle);

    const auto run = runToEnd ({ "VST3", link.getFullPathName() });
    ASSERT_NE (run.root, nullptr) << run.text;
    ASSERT_EQ (run.root->getNumChildElements(), 1);
    const auto* element = run.root->getFirstChildElement();
    EXPECT_EQ (element->getStringAttribute ("format"), "VST3");
    // The file attribute is the link's path as given, not the resolved target.
    EXPECT_EQ (element->getStringAttribute ("file"), link.getFullPathName());
    EXPECT_EQ (element->getStringAttribute ("name"), "Fixture Gain");
}

TEST_F (PelvetProbe, nothingToDescribeOrWrongArgumentsGiveAnEmptyRoot)
{
    struct Case
    {
        const char* what;
        juce::StringArray arguments;
    };
    // The format name is matched by exact case. In the three-argument case a path split at a blank
    // is not rejoined; the third argument is also a refused result name, so the usual file gets an
    // empty root.
    const Case cases[] = {
        { "library without a plug-in", { "VST", lspCoreLibrary.getFullPathName() } },
        { "file that does not exist", { "VST", "/usr/lib/vst/no-such-plugin.so" } },
        { "format name in other letter case", { "vst", dragonflyRoom.getFullPathName() } },
        { "format name nobody has", { "LV2", dragonflyRoom.getFullPathName() } },
        { "no arguments", {} },
        { "one argument", { "VST" } },
        { "three arguments", { "VST", "/usr/lib/lxvst/Dragonfly", "Room.so" } },
    };

    ASSERT_TRUE (lspCoreLibrary.existsAsFile());
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        expectEmptyRoot (runToEnd (c.arguments));
    }
}

TEST_F (PelvetProbe, aThirdArgumentNamesTheResultFileOnlyWhenItIsASlotsName)
{
    struct Case
    {
        const char* what;
        juce::String third;
        const char* writes; // the file written; the probe's usual one when the name is refused
        int described;
    };
    // Only probecon-N.con with a positive N and no leading zero is taken, and surrounding quotes
    // are stripped. Any refused name falls back to the usual probecon.con, which then holds an
    // empty root.
    const Case cases[] = {
        { "a slot's file", "probecon-2.con", "probecon-2.con", 1 },
        { "the usual file by name", "probecon.con", "probecon.con", 1 },
        { "a slot's file in quotes", "\"probecon-12.con\"", "probecon-12.con", 1 },
        { "slot zero", "probecon-0.con", "probecon.con", 0 },
        { "a leading zero", "probecon-01.con", "probecon.con", 0 },
        { "another folder", "../probecon-1.con", "probecon.con", 0 },
        { "a full path", "/tmp/probecon-1.con", "probecon.con", 0 },
        { "a longer name", "probecon-1.con.tmp", "probecon.con", 0 },
        { "another file of the folder", "plugins64.cache", "probecon.con", 0 },
    };

    const auto folder = DataFolder::get();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Started directly rather than through runProbe, which reads only the usual result file.
        SpawnedProcess probe;
        ASSERT_TRUE (probe.start ({ Sondrak::getProbeFile().getFullPathName(), "VST", dragonflyRoom.getFullPathName(), c.third }));
        ASSERT_TRUE (probe.waitForExit (60000));

        const auto written = folder.getChildFile (c.writes);
        ASSERT_TRUE (written.existsAsFile());
        const auto root = juce::parseXML (written);
        ASSERT_NE (root, nullptr);
        EXPECT_EQ (root->getTagName(), "probe");
        EXPECT_EQ (root->getNumChildElements(), c.described);

        // Nothing else was written, and nothing outside the folder.
        written.deleteFile();
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "probecon*", juce::File::findFiles))
            ADD_FAILURE() << entry.getFile().getFullPathName();
        EXPECT_FALSE (juce::File ("/tmp/probecon-1.con").exists());
        EXPECT_FALSE (folder.getParentDirectory().getChildFile ("probecon-1.con").exists());
        EXPECT_FALSE (Sondrak::getCacheFile().exists());
    }
}

TEST_F (PelvetProbe, korvelsOwnPluginsWriteNoResultFile)
{
    // Index i pairs each build with the format name it is probed as.
    const juce::File builds[] = { KorvelTest::leaderVst3(), KorvelTest::leaderVst2() };
    const char* formats[] = { "VST3", "VST" };

    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE (formats[i]);
        ASSERT_TRUE (builds[i].exists());
        const auto run = runToEnd ({ formats[i], builds[i].getFullPathName() });
        // No result file at all, not even an empty root.
        EXPECT_FALSE (run.resultWritten) << run.text;
    }

    // The same builds are described when loaded in-process: it is the probe that leaves them out.
    juce::VST3PluginFormat vst3;
    const auto own = describedInProcess (vst3, KorvelTest::leaderVst3());
    EXPECT_EQ (own.manufacturerName, "Ombrel Audio");
    EXPECT_TRUE (own.name.contains ("Korvel"));
}

TEST_F (PelvetProbe, aStaleResultFileIsReplacedWholeNeverAppendedTo)
{
    // Longer than the new result, with a "probe" root of its own: any mix would show.
    juce::String stale ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<probe>\r\n");
    for (int i = 0; i < 40; ++i)
        stale << "  <PLUGIN name=\"stale" << i << "\" format=\"VST\" file=\"/stale/" << i << ".so\"/>\r\n";
    stale << "</probe>\r\n<!-- stale tail -->";
    const auto resultFile = ProbeResult::getFile();

    // One run that describes a plug-in and one with no arguments, each starting from the same
    // stale file.
    for (const auto& arguments : { juce::StringArray { "VST", dragonflyRoom.getFullPathName() }, juce::StringArray {} })
    {
        SCOPED_TRACE (arguments.joinIntoString (" "));
        ASSERT_TRUE (resultFile.replaceWithText (stale));

        const auto run = runToEnd (arguments);
        ASSERT_NE (run.root, nullptr) << run.text;
        EXPECT_EQ (run.root->getNumChildElements(), arguments.isEmpty() ? 0 : 1);
        // The result holds nothing of the stale text, so the file was replaced whole.
        EXPECT_FALSE (run.text.contains ("stale"));
    }

    // Nothing of the write is left beside the result.
    for (const auto& entry : juce::RangedDirectoryIterator (resultFile.getParentDirectory(), false, "*probecon*", juce::File::findFiles, juce::File::FollowSymlinks::no))
        ADD_FAILURE() << entry.getFile().getFullPathName();
}

TEST_F (PelvetProbe, printsNothingWhateverItOpens)
{
    struct Case
    {
        const char* what;
        juce::StringArray arguments;
        // Own builds and the crashing plug-in leave no result file, hence -1.
        int described; // -1: no result file
    };
    const Case cases[] = {
        { "an effect the framework logs the loading of", { "VST", dragonflyRoom.getFullPathName() }, 1 },
        { "another maker's effect", { "VST", lspCompressor.getFullPathName() }, 1 },
        { "an instrument that prints as it starts", { "VST", zynAddSubFx.getFullPathName() }, 1 },
        { "a VST3 bundle", { "VST3", juce::String (KorvelTest::Built::fixtureGainVst3) }, 1 },
        { "a file that does not exist", { "VST", "/usr/lib/vst/no-such-plugin.so" }, 0 },
        { "a shell plug-in's name", { "VST", "/nowhere/WaveShell-VST.so" }, 0 },
        { "no arguments", {}, 0 },
        { "Korvel's own plug-in", { "VST3", KorvelTest::leaderVst3().getFullPathName() }, -1 },
        { "a plug-in that crashes", { "VST", juce::String (KorvelTest::Built::fixtureCrashVst2) }, -1 },
    };

    // A debug build of the framework prints its version from a static initialiser, before any
    // code of the program runs; release builds print nothing of the kind.
   #if JUCE_DEBUG && ! JUCE_DISABLE_JUCE_VERSION_PRINTING
    const auto frameworkGreeting = juce::SystemStats::getJUCEVersion() + "\n";
   #else
    const juce::String frameworkGreeting;
   #endif

    const auto out = DataFolder::get().getChildFile ("probe.out");
    const auto err = DataFolder::get().getChildFile ("probe.err");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        out.deleteFile();
        err.deleteFile();

        // The shell only points the probe's streams at files, then becomes the probe.
        juce::StringArray commandLine { "/bin/sh", "-c", "out=$1 err=$2; shift 2; exec \"$@\" >\"$out\" 2>\"$err\"", "sh",
                                        out.getFullPathName(), err.getFullPathName(), Sondrak::getProbeFile().getFullPathName() };
        commandLine.addArray (c.arguments);
        SpawnedProcess probe;
        ASSERT_TRUE (probe.start (commandLine));
        ASSERT_TRUE (probe.waitForExit (60000));

        ASSERT_TRUE (out.existsAsFile());
        ASSERT_TRUE (err.existsAsFile());
        // Standard output must be empty, and standard error may hold only the framework's
        // greeting.
        EXPECT_EQ (KorvelTest::readText (out), "");
        EXPECT_EQ (KorvelTest::readText (err), frameworkGreeting);

        // Silent, and still at work.
        const auto resultFile = ProbeResult::getFile();
        // The result file exists exactly when the case expects one.
        EXPECT_EQ (resultFile.existsAsFile(), c.described >= 0);
        if (c.described >= 0)
        {
            const auto root = juce::parseXML (resultFile);
            ASSERT_NE (root, nullptr);
            EXPECT_EQ (root->getNumChildElements(), c.described);
        }
        // Removed so the next case starts without a result file.
        resultFile.deleteFile();
    }
}
