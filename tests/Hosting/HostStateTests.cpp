// Saved states as a DAW uses them: restores back to back from the host's threads through the
// built plug-ins, and a save taken while the plug-in's message thread is held.
#include "TestSupport.h"

#include "host/PluginHost.h"

#include "Follower/Source/PluginProcessor.h"
#include "Leader/Source/PluginProcessor.h"
#include "Platform/BinaryXml.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <thread>

using KorvelTest::PluginHost;

namespace
{
enum class Caller
{
    hostMainThread,
    hostOtherThread
};

struct RoundsCase
{
    const char* name;
    juce::File (*file)();
    Caller caller;
};

void PrintTo (const RoundsCase& c, std::ostream* os) { *os << c.name; }

/** The host parameters' element of a Leader's "S" or a Follower's "A", or nullptr. */
const juce::XmlElement* parametersOf (const juce::XmlElement& root)
{
    auto* child = root.getChildByName ("P");
    return child != nullptr ? child->getChildByName ("ParamState") : nullptr;
}

class HostStateRounds : public ::testing::TestWithParam<RoundsCase>
{
protected:
    void SetUp() override
    {
        KorvelTest::freshDataFolder();
        host = PluginHost::load (GetParam().file(), loadError, 48000.0, 256);
        ASSERT_NE (host, nullptr) << loadError;
        // The same parameters as the built plug-ins, in the same order: they turn the state's
        // plain values into what the host reads.
        ranges = std::make_unique<Leader::KorvelAudioProcessor>();
    }

    void TearDown() override
    {
        host.reset();
        ranges.reset();
    }

    /** Any thread. The normalised value of every parameter that a state of the plug-in holds,
        in the host's order; empty when the state holds no parameters. */
    std::vector<float> expectedFrom (const juce::MemoryBlock& hostState) const
    {
        auto root = BinaryXml::decode (KorvelTest::pluginStateIn (hostState));
        auto* params = root != nullptr ? parametersOf (*root) : nullptr;
        if (params == nullptr)
            return {};

        std::map<juce::String, float> plain;
        for (auto* param : params->getChildWithTagNameIterator ("PARAM"))
            plain[param->getStringAttribute ("id")] = (float) param->getDoubleAttribute ("value");

        std::vector<float> expected;
        auto& pm = ranges->getParameterManager();
        for (const auto& id : pm.getParameterIDs())
        {
            const auto found = plain.find (id);
            if (found == plain.end())
                return {};
            expected.push_back (pm.getParameter (id)->convertTo0to1 (found->second));
        }
        return expected;
    }

    /** Any thread. Every parameter the host sees that does not read the expected value, named. */
    juce::StringArray mismatches (const std::vector<float>& expected, const juce::String& when) const
    {
        juce::StringArray found;
        const auto& params = host->plugin().getParameters();
        for (int i = 0; i < params.size() && i < (int) expected.size(); ++i)
        {
            const auto actual = params[i]->getValue();
            if (std::abs (actual - expected[(size_t) i]) > 1.0e-4f)
                found.add (params[i]->getName (64) + " " + when + ": expected " + juce::String (expected[(size_t) i], 4)
                           + ", actual " + juce::String (actual, 4));
        }
        return found;
    }

    void onCallersThread (std::function<void()> work) const
    {
        if (GetParam().caller == Caller::hostMainThread)
            work();
        else
            PluginHost::runOnOtherThread (std::move (work));
    }

    juce::String loadError;
    std::unique_ptr<PluginHost> host;
    std::unique_ptr<Leader::KorvelAudioProcessor> ranges;
};
} // namespace

// A DAW browsing presets, undoing or reloading a project restores one state after another while
// it also writes parameters: each restore's values are there when it returns, and stay once the
// plug-in's message thread has done the rest of every restore.
TEST_P (HostStateRounds, backToBackRestoresLeaveEveryParameterAtTheStatesValue)
{
    auto& plugin = host->plugin();
    const auto& params = plugin.getParameters();
    ASSERT_EQ (params.size(), ranges->getParameterManager().getParameterIDs().size());

    juce::Random random (26);
    const auto setEveryParameterAtRandom = [&]
    {
        for (auto* p : params)
            p->setValue (random.nextFloat());
    };

    juce::StringArray failures;
    for (int round = 0; round < 30 && failures.isEmpty(); ++round)
    {
        std::vector<float> expected;
        onCallersThread ([&]
        {
            setEveryParameterAtRandom();
            juce::MemoryBlock saved;
            plugin.getStateInformation (saved);
            expected = expectedFrom (saved);
            if (expected.empty())
                return;

            for (int restore = 1; restore <= 4; ++restore)
            {
                setEveryParameterAtRandom();
                plugin.setStateInformation (saved.getData(), (int) saved.getSize());
                failures.addArray (mismatches (expected, "when restore " + juce::String (restore) + " of round "
                                                             + juce::String (round) + " returned"));
            }
        });
        ASSERT_FALSE (expected.empty()) << "the state holds no host parameters";

        // The rest of the restores runs on the plug-in's own message thread, which the host cannot
        // wait for: it is given time enough to run them, and the host's loop runs meanwhile.
        PluginHost::pumpMessages (60);
        failures.addArray (mismatches (expected, "after round " + juce::String (round) + " and the message loop"));
    }

    failures.removeRange (12, failures.size());
    EXPECT_TRUE (failures.isEmpty()) << failures.joinIntoString ("\n");
}

INSTANTIATE_TEST_SUITE_P (Builds, HostStateRounds,
                          ::testing::Values (RoundsCase { "LeaderVst3FromTheMainThread", &KorvelTest::leaderVst3, Caller::hostMainThread },
                                             RoundsCase { "LeaderVst3FromAnotherThread", &KorvelTest::leaderVst3, Caller::hostOtherThread },
                                             RoundsCase { "LeaderVst2FromTheMainThread", &KorvelTest::leaderVst2, Caller::hostMainThread },
                                             RoundsCase { "LeaderVst2FromAnotherThread", &KorvelTest::leaderVst2, Caller::hostOtherThread },
                                             RoundsCase { "FollowerVst3FromTheMainThread", &KorvelTest::followerVst3, Caller::hostMainThread },
                                             RoundsCase { "FollowerVst3FromAnotherThread", &KorvelTest::followerVst3, Caller::hostOtherThread },
                                             RoundsCase { "FollowerVst2FromTheMainThread", &KorvelTest::followerVst2, Caller::hostMainThread },
                                             RoundsCase { "FollowerVst2FromAnotherThread", &KorvelTest::followerVst2, Caller::hostOtherThread }),
                          [] (const auto& info) { return std::string (info.param.name); });

namespace
{
struct BusyCase
{
    const char* name;
    std::unique_ptr<ChainProcessor> (*make)();
};

void PrintTo (const BusyCase& c, std::ostream* os) { *os << c.name; }

class SaveWhileBusy : public ::testing::TestWithParam<BusyCase>
{
};

/** The child element named so, or an empty one. */
const juce::XmlElement& childOf (const juce::XmlElement* element, const juce::String& name)
{
    static const juce::XmlElement none ("none");
    auto* child = element != nullptr ? element->getChildByName (name) : nullptr;
    return child != nullptr ? *child : none;
}
} // namespace

// A DAW saving from its own thread while the plug-in's message thread is busy (a slow load, an
// open menu): the save neither waits for it nor hands back an old state.
TEST_P (SaveWhileBusy, aSaveFromAHostThreadReturnsAtOnceAndHoldsTheLatestChanges)
{
    const auto gain = KorvelTest::freshFolderCachingTheGainFixture();
    ASSERT_NE (gain.uniqueId, 0);
    auto processor = GetParam().make();
    processor->prepareToPlay (48000.0, 256);
    auto& pm = processor->getParameterManager();
    auto& modules = processor->getModuleManager();
    ASSERT_TRUE (KorvelTest::runPostedMessages());

    // A hosted plug-in changed, and the state it gives for it since then, as a save on the
    // message thread holds it.
    ASSERT_TRUE (modules.addModule (0, gain.uniqueId));
    modules.getInstance (0)->getParameters()[0]->setValueNotifyingHost (0.2f);
    juce::MemoryBlock onMessageThread;
    processor->getStateInformation (onMessageThread);
    const auto expected = BinaryXml::decode (onMessageThread);
    ASSERT_NE (expected, nullptr);
    const auto& expectedModules = childOf (&childOf (expected.get(), "P"), "ModuleParamState");
    ASSERT_EQ (expectedModules.getNumChildElements(), 1);

    // The message thread's last changes before it is held, told to nobody in particular.
    modules.setName ("Before the hold");
    pm.getValueTreeState().state.setProperty ("selected_bypass_mode", 1, nullptr);
    pm.setValue ("Param3", 0.25f);

    std::atomic<bool> held { false }, done { false };
    juce::WaitableEvent saved;
    juce::MessageManager::callAsync ([&]
    {
        held = true;
        saved.wait (3000);
    });

    juce::MemoryBlock state;
    double tookMs = -1.0;
    std::thread hostThread ([&]
    {
        for (int i = 0; i < 30000 && ! held.load(); ++i) // a hang guard
            juce::Thread::sleep (1);
        // The host's own change, just before it saves.
        pm.getParameter ("C_wet")->setValueNotifyingHost (0.3f);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        processor->getStateInformation (state);
        tookMs = juce::Time::getMillisecondCounterHiRes() - start;
        saved.signal();
        done = true;
    });
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return done.load(); }, 30000));
    hostThread.join();
    EXPECT_TRUE (held.load());

    EXPECT_LT (tookMs, KorvelTest::promptMs) << "the save waited for the message thread";
    const auto root = BinaryXml::decode (state);
    ASSERT_NE (root, nullptr);
    const auto& child = childOf (root.get(), "P");
    const auto& params = childOf (&child, "ParamState");
    const auto valueOf = [&params] (const juce::String& id)
    {
        for (auto* param : params.getChildWithTagNameIterator ("PARAM"))
            if (param->getStringAttribute ("id") == id)
                return (float) param->getDoubleAttribute ("value");
        return -1000.0f;
    };
    EXPECT_NEAR (valueOf ("C_wet"), pm.getParameter ("C_wet")->convertFrom0to1 (0.3f), 1.0e-3f);
    EXPECT_NEAR (valueOf ("Param3"), 0.25f, 1.0e-6f);
    EXPECT_EQ (params.getIntAttribute ("selected_bypass_mode"), 1);

    const auto& savedModules = childOf (&child, "ModuleParamState");
    EXPECT_EQ (savedModules.getStringAttribute ("name"), "Before the hold");
    ASSERT_EQ (savedModules.getNumChildElements(), 1);
    EXPECT_TRUE (savedModules.getChildElement (0)->isEquivalentTo (expectedModules.getChildElement (0), false))
        << savedModules.getChildElement (0)->toString() << "\n" << expectedModules.getChildElement (0)->toString();
}

INSTANTIATE_TEST_SUITE_P (Processors, SaveWhileBusy,
                          ::testing::Values (BusyCase { "Leader", [] () -> std::unique_ptr<ChainProcessor> { return std::make_unique<Leader::KorvelAudioProcessor>(); } },
                                             BusyCase { "Follower", [] () -> std::unique_ptr<ChainProcessor> { return std::make_unique<Follower::KorvelAudioProcessor>(); } }),
                          [] (const auto& info) { return std::string (info.param.name); });
