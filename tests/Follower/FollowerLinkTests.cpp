// The Follower's side of the link against a Leader made of raw bytes: which messages it applies
// before and after the first full state, what it refuses, the latency its host is told, and the
// two module operations only a Follower uses (a received record taken over, the list emptied).
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Follower/Source/PluginProcessor.h"
#include "Module/ModuleManager.h"
#include "Net/FakeLeader.h"
#include "Net/KorvelProtocol.h"
#include "Platform/BinaryXml.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

using KorvelTest::PluginHost;
using Net::KorvelProtocol;

namespace
{
constexpr int group = 7;

struct Fixtures
{
    juce::PluginDescription gain = KorvelTest::describeVst3 (KorvelTest::Built::fixtureGainVst3);
    juce::PluginDescription latency = KorvelTest::describeVst3 (KorvelTest::Built::fixtureLatencyVst3);
};

const Fixtures& fixtures()
{
    static Fixtures f;
    return f;
}

juce::XmlElement record (int index, const char* letter, int uid)
{
    juce::XmlElement r ("module");
    r.setAttribute ("module_index", index);
    r.setAttribute ("param_prefix", letter);
    r.setAttribute ("module_uid", uid);
    return r;
}

/** A Leader's full state holding only its module list. */
juce::MemoryBlock fullState (std::initializer_list<juce::XmlElement> records, const char* name)
{
    juce::XmlElement state ("state");
    auto* list = state.createNewChildElement ("ModuleParamState");
    list->setAttribute ("name", name);
    for (const auto& r : records)
        list->addChildElement (new juce::XmlElement (r));
    return KorvelProtocol::encodeFullState (state);
}

juce::String lettersBySlot (const ModuleManager& modules)
{
    juce::String result;
    for (int i = 0; i < ModuleManager::numSlots; ++i)
        result << (modules.getParamPrefix (i).isEmpty() ? "-" : modules.getParamPrefix (i));
    return result;
}

juce::MemoryBlock linkState (int id)
{
    juce::XmlElement a ("A");
    a.setAttribute ("id", id);
    return BinaryXml::encode (a);
}

struct FreshFolder
{
    FreshFolder()
    {
        KorvelTest::freshDataFolder();
        Sondrak::saveCachedPlugins ({ fixtures().gain, fixtures().latency });
    }
};

// A Follower processor of this process linked to a fake Leader of group 7.
struct FollowerBesideAFakeLeader : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_NE (fixtures().gain.uniqueId, 0);
        ASSERT_NE (fixtures().latency.uniqueId, 0);
        ASSERT_TRUE (leader.publish (group));
        follower.prepareToPlay (48000.0, 256);
        const auto state = linkState (group);
        follower.setStateInformation (state.getData(), (int) state.getSize());
        connection = leader.waitForConnection (30000);
        ASSERT_GE (connection, 0);
        ASSERT_TRUE (PluginHost::waitUntil ([&] { return follower.getConnectedGroup() == group; }, 30000));
    }

    bool send (const juce::MemoryBlock& payload) { return leader.sendFrame (connection, payload); }

    /** Whether the Follower has applied everything sent before: the list name is applied in
        arrival order with every other message, and always. */
    bool appliedUpTo (const juce::String& marker)
    {
        return send (KorvelProtocol::encodeListName (marker))
               && PluginHost::waitUntil ([&] { return modules().getName() == marker; }, 30000);
    }

    ModuleManager& modules() { return follower.getModuleManager(); }

    FreshFolder folder;
    KorvelTest::FakeLeader leader;
    Follower::KorvelAudioProcessor follower;
    int connection = -1;
};
} // namespace

// Until the first full state is in, only the name is taken; after it every message acts, but
// none that would leave a hole in the list.
TEST_F (FollowerBesideAFakeLeader, messagesActOnlyOnceAFullStateIsInAndNeverMakeHoles)
{
    const auto gain = fixtures().gain.uniqueId, latency = fixtures().latency.uniqueId;
    auto withWindow = record (0, "A", gain);
    withWindow.setAttribute ("window_x", 12);

    const juce::MemoryBlock everyGatedMessage[] = {
        KorvelProtocol::encodeInsertModule (0, false, record (0, "A", gain)),
        KorvelProtocol::encodeInsertModule (0, true, record (0, "A", gain)),
        KorvelProtocol::encodeMoveModule (0, 1),
        KorvelProtocol::encodeRemoveModule (0),
        KorvelProtocol::encodeModuleState (0, withWindow),
        KorvelProtocol::encodeModuleParameter (0, 0, 0.25f, 1.0),
        KorvelProtocol::encodeGlobalParameter ("A_in", -6.0f),
        KorvelProtocol::encodeMacroMapping (0, 0, 'A', 0),
        KorvelProtocol::encodeUnlinkAll(),
    };
    for (const auto& message : everyGatedMessage)
        ASSERT_TRUE (send (message));
    ASSERT_TRUE (appliedUpTo ("Before"));
    EXPECT_FALSE (follower.isSynced());
    EXPECT_EQ (modules().getNumModules(), 0);
    EXPECT_EQ (follower.getParameterManager().getValue ("A_in"), 0.0f);
    EXPECT_EQ (modules().getMacroMappings()[0], ModuleManager::MacroMappingRow());
    EXPECT_EQ (follower.getConnectedGroup(), group) << "an UnlinkAll before the full state unlinked";

    // The full state, then the same messages (but the unlink) in an order where each shows.
    ASSERT_TRUE (send (fullState ({ record (0, "A", gain) }, "Mirrored")));
    const juce::MemoryBlock afterwards[] = {
        KorvelProtocol::encodeGlobalParameter ("A_in", -6.0f),
        KorvelProtocol::encodeModuleParameter (0, 0, 0.25f, 1.0),
        KorvelProtocol::encodeMacroMapping (0, 0, 'A', 0),
        KorvelProtocol::encodeModuleState (0, withWindow),
        KorvelProtocol::encodeInsertModule (1, false, record (1, "B", latency)),
        KorvelProtocol::encodeMoveModule (0, 1),
        // What a hostile Leader could send: a move from an empty slot and a replace into one.
        KorvelProtocol::encodeMoveModule (5, 1),
        KorvelProtocol::encodeMoveModule (2, 0),
        KorvelProtocol::encodeInsertModule (6, true, record (6, "C", gain)),
        KorvelProtocol::encodeInsertModule (2, true, record (2, "C", latency)),
    };
    for (const auto& message : afterwards)
        ASSERT_TRUE (send (message));
    ASSERT_TRUE (appliedUpTo ("After"));
    EXPECT_TRUE (follower.isSynced());
    EXPECT_EQ (follower.getParameterManager().getValue ("A_in"), -6.0f);
    EXPECT_EQ (lettersBySlot (modules()), "BA--------");
    ASSERT_NE (modules().getInstance (1), nullptr);
    EXPECT_EQ (modules().getInstance (1)->getParameters()[0]->getValue(), 0.25f);
    EXPECT_EQ ((int) modules().getModuleRecord (1)["window_x"], 12);
    EXPECT_EQ (modules().getMacroMappings()[0], (ModuleManager::MacroMappingRow { 0, 'A', 0 }));
    EXPECT_EQ (follower.getLatencySamples(), 100);

    // A replace of a module that is there, and a removal.
    ASSERT_TRUE (send (KorvelProtocol::encodeInsertModule (0, true, record (0, "B", gain))));
    ASSERT_TRUE (send (KorvelProtocol::encodeRemoveModule (1)));
    ASSERT_TRUE (appliedUpTo ("Removed"));
    EXPECT_EQ (lettersBySlot (modules()), "B---------");
    EXPECT_EQ ((int) modules().getModuleRecord (0)["module_uid"], gain);
    EXPECT_EQ (follower.getLatencySamples(), 0);

    // Now an UnlinkAll unlinks, and the modules stay.
    ASSERT_TRUE (send (KorvelProtocol::encodeUnlinkAll()));
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return follower.getConnectedGroup() == -1; }, 30000));
    EXPECT_EQ (follower.getRequestedGroup(), -1);
    EXPECT_EQ (lettersBySlot (modules()), "B---------");
}

// What the host is told of the Follower's latency: the sum over the mirrored chain, and nothing
// once the Leader is gone.
class FollowerLatency : public ::testing::TestWithParam<const char*>
{
};

TEST_P (FollowerLatency, theHostIsToldTheLatencyOfTheMirroredChain)
{
    FreshFolder folder;
    const auto latency = fixtures().latency.uniqueId, gain = fixtures().gain.uniqueId;
    ASSERT_NE (latency, 0);
    KorvelTest::FakeLeader leader;
    ASSERT_TRUE (leader.publish (group));

    juce::String error;
    auto host = PluginHost::load (juce::File (GetParam()), error);
    ASSERT_NE (host, nullptr) << error;
    host->setState (KorvelTest::withPluginState (host->getState(), linkState (group)));
    const auto connection = leader.waitForConnection (30000);
    ASSERT_GE (connection, 0);
    const auto toldAfter = [&] (const juce::MemoryBlock& message, int expected)
    {
        return leader.sendFrame (connection, message) && PluginHost::waitUntil ([&] { return host->latencySamples() == expected; }, 30000);
    };

    EXPECT_TRUE (toldAfter (fullState ({ record (0, "A", latency), record (1, "B", gain) }, "L"), 100));
    EXPECT_TRUE (toldAfter (KorvelProtocol::encodeInsertModule (2, false, record (2, "C", latency)), 200));
    // A prepare counts the same chain.
    host->prepare (44100.0, 512);
    EXPECT_EQ (host->latencySamples(), 200);
    EXPECT_TRUE (toldAfter (KorvelProtocol::encodeRemoveModule (0), 100));
    EXPECT_TRUE (toldAfter (KorvelProtocol::encodeInsertModule (0, true, record (0, "B", latency)), 200));

    // The Leader goes: the mirrored chain goes with it.
    leader.close (connection);
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return host->latencySamples() == 0; }, 30000));
}

INSTANTIATE_TEST_SUITE_P (Builds, FollowerLatency, ::testing::Values (KorvelTest::Built::followerVst3, KorvelTest::Built::followerVst2),
                          [] (const auto& info) { return std::string (info.index == 0 ? "VST3" : "VST2"); });

namespace
{
struct Recorder : ModuleManager::Listener
{
    void moduleChanged (int i) override { events.add ("changed " + juce::String (i)); }
    void moduleLoaded (int i) override { events.add ("loaded " + juce::String (i)); }
    void stateRestored() override { events.add ("stateRestored"); }
    void allModulesChanged() override { events.add ("allModulesChanged"); }
    void nameChanged (juce::String name) override { events.add ("name " + name); }
    void macroMappingsChanged (MacroMappingTable) override { events.add ("mappings"); }
    juce::StringArray events;
};

// An unlinked Follower hosting the gain fixture as "A" in slot 0 and the latency fixture as "B".
struct FollowerModules : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_NE (fixtures().gain.uniqueId, 0);
        follower.prepareToPlay (48000.0, 256);
        juce::ValueTree tree ("ModuleParamState");
        tree.setProperty ("name", "Drums", nullptr);
        tree.appendChild (juce::ValueTree::fromXml (record (0, "A", fixtures().gain.uniqueId)), nullptr);
        tree.appendChild (juce::ValueTree::fromXml (record (1, "B", fixtures().latency.uniqueId)), nullptr);
        modules().setState (tree);
        ASSERT_EQ (lettersBySlot (modules()), "AB--------");
        modules().setMacroMapping (0, 0, 'A', 0, false);
        ASSERT_TRUE (KorvelTest::runPostedMessages());
        modules().addListener (&recorder);
    }
    void TearDown() override { modules().removeListener (&recorder); }

    ModuleManager& modules() { return follower.getModuleManager(); }
    float gainValue() { return modules().getInstance (0)->getParameters()[0]->getValue(); }

    FreshFolder folder;
    Follower::KorvelAudioProcessor follower;
    Recorder recorder;
};
} // namespace

TEST_F (FollowerModules, aReceivedRecordIsTakenOverByItsModuleWithoutAReload)
{
    // The Leader's record of the same module, with the plug-in's state at another value.
    modules().getInstance (0)->getParameters()[0]->setValue (0.125f);
    modules().storePluginStates();
    auto received = modules().getModuleRecord (0).createCopy();
    modules().getInstance (0)->getParameters()[0]->setValue (0.75f);
    received.setProperty ("window_x", 40, nullptr);
    received.appendChild (juce::ValueTree ("note"), nullptr);
    auto* instance = modules().getInstance (0);

    // Refused: nothing changes.
    const auto before = modules().getModuleRecord (0).toXmlString();
    auto otherPlugin = received.createCopy();
    otherPlugin.setProperty ("module_uid", fixtures().latency.uniqueId, nullptr);
    auto noPlugin = received.createCopy();
    noPlugin.removeProperty ("module_uid", nullptr);
    const juce::ValueTree otherType ("globalMacro");
    const struct
    {
        const char* what;
        int slot;
        juce::ValueTree record;
    } refused[] = {
        { "slot 10", 10, received },     { "slot -1", -1, received },        { "an empty slot", 2, received },
        { "another plug-in", 0, otherPlugin }, { "no plug-in", 0, noPlugin }, { "not a module record", 0, otherType },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.what);
        EXPECT_FALSE (modules().replaceModuleState (c.slot, c.record));
        EXPECT_EQ (modules().getModuleRecord (0).toXmlString(), before);
        EXPECT_EQ (gainValue(), 0.75f);
    }

    // Taken over: the state goes into the running plug-in, the record takes the rest, but the
    // slot, its letter and its plug-in stay whatever the record says.
    received.setProperty ("module_index", 5, nullptr);
    received.setProperty ("param_prefix", "C", nullptr);
    EXPECT_TRUE (modules().replaceModuleState (0, received));
    EXPECT_EQ (modules().getInstance (0), instance);
    EXPECT_NEAR (gainValue(), 0.125f, 1.0e-6f);
    const auto taken = modules().getModuleRecord (0);
    EXPECT_EQ ((int) taken["window_x"], 40);
    EXPECT_EQ (taken.getNumChildren(), 1);
    EXPECT_EQ (taken["param_prefix"].toString(), "A");
    EXPECT_EQ (lettersBySlot (modules()), "AB--------");
    EXPECT_EQ (modules().getMacroMappings()[0], (ModuleManager::MacroMappingRow { 0, 'A', 0 }));
    EXPECT_FALSE (recorder.events.contains ("changed 0")) << "the module reloaded";
}

TEST_F (FollowerModules, resettingEmptiesTheListTheMappingsAndTheName)
{
    ASSERT_EQ (follower.getLatencySamples(), 100);
    modules().resetState();
    EXPECT_EQ (recorder.events, juce::StringArray ({ "changed 0", "changed 1", "stateRestored", "allModulesChanged" }));
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_TRUE (recorder.events.contains ("mappings"));
    EXPECT_TRUE (recorder.events.contains ("name Default"));

    EXPECT_EQ (modules().getNumModules(), 0);
    EXPECT_EQ (modules().getModuleTree().getNumChildren(), 0);
    EXPECT_EQ (modules().getModuleTree().getNumProperties(), 0);
    EXPECT_EQ (modules().getName(), "Default");
    EXPECT_EQ (modules().getFreePrefixes().size(), 10);
    EXPECT_EQ (modules().getMacroMappings()[0], ModuleManager::MacroMappingRow());
    EXPECT_EQ (follower.getLatencySamples(), 0);

    // The audio passes untouched, and the next module starts from "A" again.
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    for (int i = 0; i < 256; ++i)
        buffer.setSample (0, i, 0.5f), buffer.setSample (1, i, -0.25f);
    follower.processBlock (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 255), 0.5f);
    EXPECT_EQ (buffer.getSample (1, 255), -0.25f);
    EXPECT_TRUE (modules().addModule (0, fixtures().gain.uniqueId));
    EXPECT_EQ (lettersBySlot (modules()), "A---------");
}

// The Leader goes away (its plug-in removed from the session) and the project is saved at once,
// and again and again while the Follower waits for it: every save, from the message thread or
// from a host's own, still names the group followed, so the project opened again links to the
// next Leader of that group. Only the user's own unlink lets go of it (the link button's screen
// test).
class FollowerWithoutItsLeader : public ::testing::TestWithParam<const char*>
{
};

TEST_P (FollowerWithoutItsLeader, everySaveAfterTheLeaderWentNamesTheGroupAndTheReopenedProjectLinksAgain)
{
    FreshFolder folder;
    const auto latency = fixtures().latency.uniqueId;
    ASSERT_NE (latency, 0);
    const auto following = linkState (group);

    juce::String error;
    auto host = PluginHost::load (juce::File (GetParam()), error);
    ASSERT_NE (host, nullptr) << error;
    {
        KorvelTest::FakeLeader leader;
        ASSERT_TRUE (leader.publish (group));
        host->setState (KorvelTest::withPluginState (host->getState(), following));
        const auto connection = leader.waitForConnection (30000);
        ASSERT_GE (connection, 0);
        ASSERT_TRUE (leader.sendFrame (connection, fullState ({ record (0, "A", latency) }, "L")));
        ASSERT_TRUE (PluginHost::waitUntil ([&] { return host->latencySamples() == 100; }, 30000));

        // Gone: its connection, its entry and its port.
        leader.unpublish (group);
        leader.closeListener();
        leader.close (connection);
    }

    // Saved between every turn of the message loop, until the loss has emptied the chain and for
    // two seconds after (eight times the pace at which a save from a host's thread is renewed).
    int saves = 0;
    juce::MemoryBlock wrong;
    double emptiedAt = -1.0;
    ASSERT_TRUE (PluginHost::waitUntil ([&]
    {
        for (const auto& saved : { host->getState(), host->getStateFromOtherThread() })
        {
            ++saves;
            if (KorvelTest::pluginStateIn (saved) != following)
            {
                wrong = KorvelTest::pluginStateIn (saved);
                return true;
            }
        }
        const auto now = juce::Time::getMillisecondCounterHiRes();
        if (emptiedAt < 0.0 && host->latencySamples() == 0)
            emptiedAt = now;
        return emptiedAt >= 0.0 && now - emptiedAt > 2000.0;
    }, 60000));
    const auto text = [] (const juce::MemoryBlock& s) { auto x = BinaryXml::decode (s); return x != nullptr ? x->toString() : juce::String ("(none)"); };
    EXPECT_TRUE (wrong.isEmpty()) << "save " << saves << " holds " << text (wrong);
    EXPECT_GE (emptiedAt, 0.0) << "the loss never emptied the chain";

    // The project opened again, with a new Leader of the group.
    const auto saved = host->getState();
    host.reset();
    KorvelTest::FakeLeader next;
    ASSERT_TRUE (next.publish (group));
    auto reopened = PluginHost::load (juce::File (GetParam()), error);
    ASSERT_NE (reopened, nullptr) << error;
    reopened->setState (saved);
    const auto connection = next.waitForConnection (30000);
    ASSERT_GE (connection, 0) << "the reopened project does not link again";
    ASSERT_TRUE (next.sendFrame (connection, fullState ({ record (0, "A", latency) }, "L")));
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return reopened->latencySamples() == 100; }, 30000));
}

INSTANTIATE_TEST_SUITE_P (Builds, FollowerWithoutItsLeader, ::testing::Values (KorvelTest::Built::followerVst3, KorvelTest::Built::followerVst2),
                          [] (const auto& info) { return std::string (info.index == 0 ? "VST3" : "VST2"); });

// What the user does to let go of a group: the link button's unlink, and "Cancel" while it waits
// for its Leader (also after a loss); each saves the Follower's own trees again.
TEST_F (FollowerBesideAFakeLeader, onlyTheUsersOwnUnlinkLetsGoOfTheGroup)
{
    // Lost: the group is still followed.
    leader.close (connection);
    leader.unpublish (group);
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return follower.getConnectedGroup() == -1; }, 30000));
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (follower.getRequestedGroup(), group);
    EXPECT_TRUE (follower.getModuleManager().linked.load());

    // "Cancel" on the waiting panel.
    follower.getClient().cancel();
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (follower.getRequestedGroup(), -1);
    EXPECT_TRUE (follower.getLink().isUnlinked());

    // Linked again, then the link button's unlink.
    ASSERT_TRUE (leader.publish (group));
    const auto state = linkState (group);
    follower.setStateInformation (state.getData(), (int) state.getSize());
    ASSERT_GE (leader.waitForConnection (30000), 0);
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return follower.getConnectedGroup() == group; }, 30000));
    follower.getClient().disconnect (false);
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (follower.getRequestedGroup(), -1);
    EXPECT_TRUE (follower.getLink().isUnlinked());
    juce::MemoryBlock saved;
    follower.getStateInformation (saved);
    auto root = BinaryXml::decode (saved);
    ASSERT_NE (root, nullptr);
    EXPECT_FALSE (root->hasAttribute ("id"));
    EXPECT_NE (root->getChildByName ("P"), nullptr);
}
