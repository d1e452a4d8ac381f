// The known plug-ins of every instance: filled from the shared cache, following it when another
// process rewrites it, and replaced by the result of a scan.
#include "Pelvet/ProbeSupport.h"
#include "PluginHost.h"
#include "TestSupport.h"

#include "Module/ModuleManager.h"
#include "Platform/NamedLock.h"
#include "Scan/Sondrak.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

using KorvelTest::PluginHost;

namespace
{
const juce::File lspCompDelay ("/usr/lib/vst/lsp-plugins/comp-delay-stereo.so");

juce::PluginDescription describe (const juce::String& path)
{
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VST3PluginFormat().findAllTypesForFile (found, path);
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}

// What listeners of the module manager hear about the known plug-ins and scans, in order.
struct Recorder : ModuleManager::Listener
{
    void knownPluginsChanged (juce::Array<juce::PluginDescription> list) override { events.add ("known " + juce::String (list.size())); }
    void scanStarted() override { events.add ("scanStarted"); }
    void scanFinished() override { events.add ("scanFinished"); }
    juce::StringArray events;
};

struct KnownPluginsFixture : ::testing::Test
{
    KnownPluginsFixture()
    {
        KorvelTest::freshDataFolder();
        cached.add (describe (KorvelTest::Built::fixtureGainVst3));
        cached.add (describe (KorvelTest::Built::fixtureLatencyVst3));
        cached.add (describe (KorvelTest::Built::fixtureMonoVst3));
    }

    void start()
    {
        leader = std::make_unique<Leader::KorvelAudioProcessor>();
        leader->getModuleManager().addListener (&recorder);
    }

    ~KnownPluginsFixture() override
    {
        if (leader != nullptr)
            leader->getModuleManager().removeListener (&recorder);
    }

    ModuleManager& modules() { return leader->getModuleManager(); }

    // Scans see only this folder: the defaults would reach the user's own plug-ins.
    void scanOnly (const juce::File& folder)
    {
        modules().setSearchPath (0, juce::FileSearchPath (folder.getFullPathName()));
        modules().setSearchPath (1, {});
        modules().setSearchPath (2, {});
    }

    /** The events so far are expected; with repeatsOfTheLast, the last of them may have come
        again after it (the cache watcher reading a cache this instance wrote itself). */
    ::testing::AssertionResult heard (const juce::StringArray& expected, int timeoutMs = 10000, bool repeatsOfTheLast = false)
    {
        if (PluginHost::waitUntil ([&] { return recorder.events.size() >= expected.size(); }, timeoutMs))
        {
            auto events = recorder.events;
            while (repeatsOfTheLast && events.size() > expected.size() && events[events.size() - 1] == expected[expected.size() - 1])
                events.remove (events.size() - 1);
            if (events == expected)
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "heard: " << recorder.events.joinIntoString (", ");
    }

    juce::Array<juce::PluginDescription> cached;
    std::unique_ptr<Leader::KorvelAudioProcessor> leader;
    Recorder recorder;
};
} // namespace

TEST_F (KnownPluginsFixture, aNewInstanceKnowsTheCachedPluginsAndSaysSoOnce)
{
    ASSERT_TRUE (Sondrak::saveCachedPlugins (cached));
    start();
    EXPECT_EQ (modules().getKnownPlugins().size(), 3);
    EXPECT_TRUE (heard ({ "known 3" }));
    PluginHost::pumpMessages (300);
    EXPECT_EQ (recorder.events, juce::StringArray ({ "known 3" }));
}

TEST_F (KnownPluginsFixture, everyInstanceFollowsTheCacheWhenItIsRewrittenAndOnlyThen)
{
    // Started while the cache is missing: simply nothing known.
    start();
    ASSERT_TRUE (heard ({ "known 0" }));
    Leader::KorvelAudioProcessor other;
    EXPECT_TRUE (modules().getKnownPlugins().isEmpty());

    // Another process writes the cache: both instances pick it up by their watchers alone, with
    // nothing else asked of them (the hang guard is many watch periods; how soon is no check).
    ASSERT_TRUE (Sondrak::saveCachedPlugins (cached));
    ASSERT_TRUE (PluginHost::waitUntil ([&] {
        return modules().getKnownPlugins().size() == 3 && other.getModuleManager().getKnownPlugins().size() == 3;
    }, 60000));
    EXPECT_TRUE (heard ({ "known 0", "known 3" }));

    // Nothing changes while the file does not.
    PluginHost::pumpMessages (ModuleManager::cacheWatchPeriodMs + 700);
    EXPECT_EQ (recorder.events, juce::StringArray ({ "known 0", "known 3" }));
}

TEST_F (KnownPluginsFixture, aPluginJustAddedToTheCacheLoadsBeforeTheWatcherHasReadIt)
{
    start();
    ASSERT_TRUE (heard ({ "known 0" }));

    // Another process's scan writes the cache; a module naming one of its plug-ins arrives at once.
    ASSERT_TRUE (Sondrak::saveCachedPlugins (cached));
    EXPECT_TRUE (modules().addModule (0, cached[0].uniqueId));
    EXPECT_EQ (modules().getNumModules(), 1);
    EXPECT_EQ (modules().getKnownPlugins().size(), 3);

    // A plug-in the cache does not know either is still refused.
    EXPECT_FALSE (modules().addModule (1, cached[0].uniqueId + 1));
    EXPECT_EQ (modules().getNumModules(), 1);
}

TEST_F (KnownPluginsFixture, aSuccessfulScanReplacesTheListAndWritesTheCache)
{
    if (! lspCompDelay.existsAsFile())
        GTEST_SKIP() << "lsp-plugins-vst is not installed";
    KorvelTest::installProbe();
    ASSERT_TRUE (Sondrak::saveCachedPlugins (cached));
    start();
    ASSERT_TRUE (heard ({ "known 3" }));

    const auto folder = Sondrak::getCacheFile().getParentDirectory().getChildFile ("scan");
    KorvelTest::linkInto (folder, "comp-delay-stereo.so", lspCompDelay);
    scanOnly (folder);

    modules().reloadKnownPlugins (true); // "Rescan All"
    // Until the scan ends the list is still the cached one.
    EXPECT_EQ (modules().getKnownPlugins().size(), 3);
    // The cache written, this instance's own watcher may read it again too.
    ASSERT_TRUE (heard ({ "known 3", "scanStarted", "scanFinished", "known 1" }, 30000, true));

    juce::Array<juce::PluginDescription> onDisk;
    ASSERT_TRUE (Sondrak::loadCachedPlugins (onDisk));
    ASSERT_EQ (onDisk.size(), 1);
    EXPECT_EQ (onDisk[0].fileOrIdentifier, folder.getChildFile ("comp-delay-stereo.so").getFullPathName());
    EXPECT_EQ (modules().getKnownPlugins().size(), 1);

    // The module it found loads from the new list.
    leader->prepareToPlay (48000.0, 256);
    EXPECT_TRUE (modules().addModule (0, onDisk[0].uniqueId));
}

TEST_F (KnownPluginsFixture, aScanThatFindsNothingLeavesTheCacheAloneAndBringsItsListBack)
{
    KorvelTest::installProbe();
    ASSERT_TRUE (Sondrak::saveCachedPlugins (cached));
    const auto before = KorvelTest::readText (Sondrak::getCacheFile());
    const auto modified = Sondrak::getCacheFile().getLastModificationTime();
    start();
    ASSERT_TRUE (heard ({ "known 3" }));

    const auto empty = Sondrak::getCacheFile().getParentDirectory().getChildFile ("empty-folder");
    ASSERT_TRUE (empty.createDirectory());
    scanOnly (empty);
    modules().scanForNewPlugins();
    ASSERT_TRUE (heard ({ "known 3", "scanStarted", "scanFinished", "known 0", "known 3" }, 30000));
    EXPECT_EQ (KorvelTest::readText (Sondrak::getCacheFile()), before);
    EXPECT_EQ (Sondrak::getCacheFile().getLastModificationTime(), modified);
    EXPECT_EQ (modules().getKnownPlugins().size(), 3);
}

// Another scan running on the machine holds the scan lock: the request is dropped and ends as a
// failed scan, so a scan dialog does not stay up for a scan that never runs.
TEST_F (KnownPluginsFixture, aRequestWhileAnotherScanRunsEndsAtOnceAsAFailedScan)
{
    KorvelTest::installProbe();
    ASSERT_TRUE (Sondrak::saveCachedPlugins (cached));
    start();
    ASSERT_TRUE (heard ({ "known 3" }));

    NamedLock otherScan ("Tarvo.Pelvet");
    ASSERT_TRUE (otherScan.enter (0));
    modules().scanForNewPlugins();
    EXPECT_TRUE (heard ({ "known 3", "scanStarted", "scanFinished", "known 0", "known 3" }));
    otherScan.exit();
    EXPECT_EQ (modules().getKnownPlugins().size(), 3);
}

// A module of a plug-in the list lacks makes the cache be read again; a cache that has gone or
// cannot be read then tells nothing, and the plug-ins already known stay known.
TEST_F (KnownPluginsFixture, aCacheThatIsGoneOrBrokenLeavesTheKnownPluginsAsTheyWere)
{
    ASSERT_TRUE (Sondrak::saveCachedPlugins (cached));
    start();
    ASSERT_TRUE (heard ({ "known 3" }));
    leader->prepareToPlay (48000.0, 256);

    const struct
    {
        const char* what;
        std::function<bool()> spoil;
    } cases[] = {
        { "missing", [] { return Sondrak::getCacheFile().deleteFile(); } },
        { "not XML", [] { return Sondrak::getCacheFile().replaceWithText ("plugins: Gain, Latency"); } },
        { "cut off", [] { return Sondrak::getCacheFile().replaceWithText ("<?xml version=\"1.0\"?>\r\n<cachedPlugins><PLUGIN name=\"x\""); } },
        { "without an entry", [] { return Sondrak::saveCachedPlugins ({}); } },
        { "a folder in its place", [] { return Sondrak::getCacheFile().deleteFile() && Sondrak::getCacheFile().createDirectory(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (Sondrak::getCacheFile().deleteRecursively());
        ASSERT_TRUE (Sondrak::saveCachedPlugins (cached));
        ASSERT_TRUE (c.spoil());

        EXPECT_FALSE (modules().addModule (0, cached[0].uniqueId + 1));
        EXPECT_EQ (modules().getKnownPlugins().size(), 3);
        modules().reloadKnownPlugins (false);
        EXPECT_EQ (modules().getKnownPlugins().size(), 3);

        // What is known still loads.
        ASSERT_TRUE (modules().addModule (0, cached[1].uniqueId));
        ASSERT_TRUE (modules().removeModule (0));
    }

    // A cache that is read but whose entries all fail to load is an empty list.
    ASSERT_TRUE (Sondrak::getCacheFile().deleteRecursively());
    ASSERT_TRUE (Sondrak::getCacheFile().replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<cachedPlugins><PLUGIN/></cachedPlugins>"));
    modules().reloadKnownPlugins (false);
    EXPECT_TRUE (modules().getKnownPlugins().isEmpty());
}
