// The saved state of the four built plug-ins (Leader and Follower, VST3 and VST2) as hosts and
// their validators use it: what the host reads back the moment a restore returns, from whichever
// thread it restored, and what our plug-ins report meanwhile.
#include "TestSupport.h"

#include "PluginProcessor.h" // the Leader's: the host parameters' kinds and ranges
#include "host/PluginHost.h"
#include "Pelvet/ProbeSupport.h"
#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"

#include <gtest/gtest.h>

#include <thread>

using KorvelTest::PluginHost;

namespace
{
struct Build
{
    const char* name;
    juce::File (*file)();
};

class ChainState : public ::testing::TestWithParam<Build>
{
protected:
    void SetUp() override
    {
        KorvelTest::freshDataFolder();
        // Installed as the install step does, so that its absence is not what gets reported.
        KorvelTest::installProbe();
        host = load();
        ASSERT_NE (host, nullptr) << loadError;
        ASSERT_EQ (params().size(), 122);
    }

    std::unique_ptr<PluginHost> load() { return PluginHost::load (GetParam().file(), loadError, 48000.0, 256); }

    const juce::Array<juce::AudioProcessorParameter*>& params() { return host->plugin().getParameters(); }

    /** The plug-in's own bypass ("individual_bypass"), which a VST3 host takes as its bypass
        switch; a VST2 host has a switch of its own beside it, which no state holds. */
    juce::AudioProcessorParameter* bypass() { return params()[1]; }

    /** Every host parameter at a random value that the plug-in keeps exactly (a step of a
        stepped parameter, a legal value of a ranged one), sent as host automation and
        delivered by processing a block. The values, as the plug-in holds them. */
    std::vector<float> setRandomValues (juce::Random& random)
    {
        const auto& model = reference.getParameters();
        std::vector<float> values;
        for (int i = 0; i < params().size(); ++i)
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (model[i]);
            const auto wanted = random.nextFloat();
            const auto exact = ranged != nullptr ? ranged->convertTo0to1 (ranged->convertFrom0to1 (wanted)) : wanted;
            values.push_back (exact);
            params()[i]->setValueNotifyingHost (exact);
        }
        deliver();
        return values;
    }

    void deliver() { host->process (juce::AudioBuffer<float> (2, 256), false); }

    static juce::String differences (const std::vector<float>& expected, const std::vector<float>& actual)
    {
        juce::String text;
        for (size_t i = 0; i < expected.size() && i < actual.size(); ++i)
            if (std::abs (expected[i] - actual[i]) > 1.0e-4f)
                text << "parameter " << (int) i << ": " << actual[i] << " instead of " << expected[i] << "\n";
        return text;
    }

    std::vector<float> readAll()
    {
        std::vector<float> values;
        for (auto* p : params())
            values.push_back (p->getValue());
        return values;
    }

    Leader::KorvelAudioProcessor reference; // never hosted: its parameters tell the kinds and ranges
    juce::String loadError;
    std::unique_ptr<PluginHost> host;
};

const Build builds[] { { "LeaderVST3", &KorvelTest::leaderVst3 },
                       { "LeaderVST2", &KorvelTest::leaderVst2 },
                       { "FollowerVST3", &KorvelTest::followerVst3 },
                       { "FollowerVST2", &KorvelTest::followerVst2 } };
} // namespace

// As pluginval's state restoration: the saved values are what the host reads right after
// setStateInformation returns on a thread of the host's own, before any message thread ran.
TEST_P (ChainState, everyHostParameterIsRestoredWhenARestoreFromTheHostsThreadReturns)
{
    juce::Random random (GetParam().name[0] * 7919 + GetParam().name[6]);
    const auto saved = setRandomValues (random);
    const auto state = host->getState();
    const auto overwritten = setRandomValues (random);
    ASSERT_FALSE (differences (saved, overwritten).isEmpty()) << "the second values must differ from the first";

    std::vector<float> atOnce;
    float bypassAtOnce = -1.0f;
    PluginHost::runOnOtherThread ([&]
    {
        host->plugin().setStateInformation (state.getData(), (int) state.getSize());
        for (auto* p : params())
            atOnce.push_back (p->getValue());
        bypassAtOnce = bypass()->getValue();
    });
    EXPECT_EQ (differences (saved, atOnce), "");
    EXPECT_EQ (bypassAtOnce, saved[1]);

    // The rest of the restore runs on the plug-in's message thread; a state written there comes
    // after it. The values stay the restored ones.
    EXPECT_GT (host->getStateFromOtherThread().getSize(), 0u);
    EXPECT_EQ (differences (saved, readAll()), "");
}

// As the VST3 validator's bypass persistence: bypass on, saved, off, restored: on again at once,
// whichever thread the host restores from.
TEST_P (ChainState, theBypassIsRestoredAtOnce)
{
    ASSERT_EQ (bypass()->getName (64), "Bypass");
    if (juce::String (GetParam().name).endsWith ("VST3"))
        EXPECT_EQ (host->plugin().getBypassParameter(), bypass());

    for (const bool fromHostThread : { false, true })
    {
        bypass()->setValueNotifyingHost (1.0f);
        deliver();
        const auto state = host->getState();
        bypass()->setValueNotifyingHost (0.0f);
        deliver();
        ASSERT_EQ (bypass()->getValue(), 0.0f);

        float atOnce = -1.0f;
        const auto restore = [&]
        {
            host->plugin().setStateInformation (state.getData(), (int) state.getSize());
            atOnce = bypass()->getValue();
        };
        if (fromHostThread)
            PluginHost::runOnOtherThread (restore);
        else
            restore();
        EXPECT_EQ (atOnce, 1.0f) << (fromHostThread ? "restored from the host's thread" : "restored from the harness's message thread");
    }
}

// Made, restored and deleted on threads of the host's (none of them the plug-in's own message
// thread): all normal for a Linux host, none of it an invariant of ours.
TEST_P (ChainState, noInvariantIsReportedWhenAHostMakesRestoresAndDeletesIt)
{
    const auto state = host->getState();
    host.reset();

    KorvelTest::DebugOutputCapture output;
    host = load();
    ASSERT_NE (host, nullptr) << loadError;
    PluginHost::runOnOtherThread ([&] { host->plugin().setStateInformation (state.getData(), (int) state.getSize()); });
    host->setState (state);
    EXPECT_GT (host->getStateFromOtherThread().getSize(), 0u);
    deliver();
    host.reset();
    EXPECT_EQ (output.invariantReports().joinIntoString ("\n"), "");
}

TEST (DebugOutputCapture, seesAnInvariantReportAndGivesTheOutputBack)
{
    KorvelTest::expectInvariantReports();
    juce::String seen;
    {
        KorvelTest::DebugOutputCapture output;
        KORVEL_INVARIANT_FAILED ("reported on purpose");
        seen = output.invariantReports().joinIntoString ("\n");
    }
    EXPECT_TRUE (seen.contains ("Invariant failed: reported on purpose (ChainStateTests.cpp:")) << seen;
}

INSTANTIATE_TEST_SUITE_P (Builds, ChainState, ::testing::ValuesIn (builds),
                          [] (const auto& info) { return std::string (info.param.name); });

// A host that reads the state from its own thread while the message thread is busy for longer
// than it can wait (a slow load, say) gets the state last written, whole, at once: not one
// written here while the message thread changes the model.
TEST (ChainStateBusy, aHostReadingWhileTheMessageThreadIsBusyGetsTheLastStateWhole)
{
    const auto gain = KorvelTest::freshFolderCachingTheGainFixture();
    ASSERT_NE (gain.uniqueId, 0);

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (leader.getModuleManager().addModule (0, gain.uniqueId));
    ASSERT_TRUE (leader.getModuleManager().addModule (1, gain.uniqueId));
    juce::MemoryBlock written;
    leader.getStateInformation (written);

    juce::WaitableEvent busy, release;
    std::atomic<bool> busyEnded { false }, returnedWhileBusy { false };
    juce::MemoryBlock read;
    std::thread hostThread ([&] {
        busy.wait (60000);
        leader.getStateInformation (read);
        returnedWhileBusy = ! busyEnded.load();
        release.signal();
    });
    juce::MessageManager::callAsync ([&] {
        // Halfway through a change of the model, as a load is.
        leader.getModuleManager().setName ("Being changed");
        busy.signal();
        release.wait (60000); // the message thread stays busy until the host has its state
        busyEnded = true;
    });
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return busyEnded.load(); }, 120000));
    hostThread.join();

    EXPECT_TRUE (returnedWhileBusy.load());
    // Not the change halfway through; the registration the Leader may have made meanwhile, yes.
    EXPECT_EQ (KorvelTest::withoutRegistration (read), KorvelTest::withoutRegistration (written));
    auto root = BinaryXml::decode (read);
    ASSERT_NE (root, nullptr);
    auto* tree = root->getChildByName ("P") != nullptr ? root->getChildByName ("P")->getChildByName ("ModuleParamState") : nullptr;
    ASSERT_NE (tree, nullptr);
    EXPECT_EQ (tree->getNumChildElements(), 2);
}
