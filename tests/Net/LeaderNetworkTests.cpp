// The Leader's processor on the local network, seen as a Follower and another process see it:
// its registry entry, its groups and retries, and the bytes it sends on a raw socket.
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Net/NetTestSupport.h"
#include "Net/Server.h"
#include "Net/Socket.h"
#include "Net/SocketTable.h"
#include "Platform/BinaryXml.h"
#include "Platform/DataFolder.h"
#include "Platform/NamedLock.h"
#include "Scan/Sondrak.h"
#include "PluginProcessor.h"
#include "Follower/Source/PluginProcessor.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using KorvelTest::hexOf;
using KorvelTest::PluginHost;
using KorvelTest::RawClient;
using Net::Broadcast;
using Net::KorvelProtocol;

namespace
{
juce::PluginDescription gainDescription() { return KorvelTest::describeVst3 (KorvelTest::Built::fixtureGainVst3); }

double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

// What the editor would be told.
struct ServerEvents : LeaderLink::Listener
{
    void serverError (juce::String text) override { lines.add ("serverError " + text); }
    void serverStarted() override { lines.add ("serverStarted"); }
    void groupChanged (int group) override { lines.add ("groupChanged " + juce::String (group)); }
    void groupError (juce::String text) override { lines.add ("groupError " + text); }
    juce::StringArray lines;
};

struct TestLeader
{
    TestLeader() : processor (std::make_unique<Leader::KorvelAudioProcessor>())
    {
        processor->getLink().addListener (&events);
        processor->prepareToPlay (48000.0, 256);
    }
    ~TestLeader() { processor->getLink().removeListener (&events); }

    Leader::KorvelAudioProcessor* operator->() { return processor.get(); }
    Net::Server& server() { return processor->getServer(); }
    ModuleManager& modules() { return processor->getModuleManager(); }

    bool waitRegistered (int timeoutMs = 3000)
    {
        return PluginHost::waitUntil ([this] { return server().isRegistered(); }, timeoutMs);
    }

    void block()
    {
        juce::AudioBuffer<float> buffer (2, 256);
        buffer.clear();
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
    }

    void restore (const juce::String& xml)
    {
        const auto state = BinaryXml::encode (*juce::parseXML (xml));
        processor->setStateInformation (state.getData(), (int) state.getSize());
    }

    std::unique_ptr<juce::XmlElement> savedState()
    {
        juce::MemoryBlock block;
        processor->getStateInformation (block);
        return BinaryXml::decode (block);
    }

    bool waitForEvent (const juce::String& line, int timeoutMs = 10000)
    {
        return PluginHost::waitUntil ([&] { return events.lines.contains (line); }, timeoutMs);
    }

    std::unique_ptr<Leader::KorvelAudioProcessor> processor;
    ServerEvents events;
};

struct NoListener : Net::Server::Listener
{
    void connectionAdded (int) override {}
};

struct LeaderNetwork : ::testing::Test
{
    LeaderNetwork()
    {
        KorvelTest::freshDataFolder();
        Sondrak::saveCachedPlugins ({ gainDescription() });
    }

    // A Follower's connection to the Leader of a group, past the full state it gets first.
    static std::unique_ptr<RawClient> follow (int group)
    {
        auto client = std::make_unique<RawClient> (KorvelTest::registryPort (group));
        juce::MemoryBlock payload;
        EXPECT_TRUE (client->readFrame (payload, 3000));
        EXPECT_EQ (hexOf (payload).substring (0, 11), "01 00 00 00");
        return client;
    }

    // Every frame until the connection stays quiet for a while.
    static std::vector<juce::MemoryBlock> drain (RawClient& client, int quietMs = 300)
    {
        std::vector<juce::MemoryBlock> frames;
        juce::MemoryBlock payload;
        while (client.readFrame (payload, quietMs))
            frames.push_back (payload);
        return frames;
    }

    static juce::String decode (const juce::MemoryBlock& payload)
    {
        KorvelTest::MessageLog log;
        KorvelProtocol::handleMessage (payload, log);
        return log.lines.joinIntoString ("|");
    }
};
} // namespace

TEST_F (LeaderNetwork, registersHalfASecondAfterConstructionAndRefreshesEverySecond)
{
    const auto before = Broadcast::nowSeconds();
    TestLeader leader;
    EXPECT_FALSE (leader.server().isRegistered());
    EXPECT_EQ (leader.server().getPort(), 0) << "no socket before the start-up job";
    // The start-up job waits its half second: a tenth of it later nothing is registered yet.
    // (How close to 500 ms it comes is the machine's load, not a check.)
    PluginHost::pumpMessages (Leader::KorvelAudioProcessor::startUpDelayMs / 10);
    EXPECT_TRUE (KorvelTest::registryEntriesAsWritten().isEmpty());

    ASSERT_TRUE (PluginHost::waitUntil ([] { return KorvelTest::registryEntriesAsWritten().size() == 1; }, 30000));

    const auto port = leader.server().getPort();
    const auto text = KorvelTest::registryText();
    const auto time = text.fromFirstOccurrenceOf ("lastUpdateTime=\"", false, false).getLargeIntValue();
    EXPECT_GE (time, before);
    EXPECT_LE (time, Broadcast::nowSeconds());
    // After the four attributes every reader knows, the Leader's listening socket, which tells
    // its entry from that of a Leader gone (wrapped onto a line of its own past 60 characters).
    Net::SocketTable table;
    ASSERT_TRUE (table.readListeners());
    const auto listeners = table.listenersOn (port);
    ASSERT_EQ (listeners.size(), 1u);
    EXPECT_EQ (text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<broadcast>\r\n  <entry id=\"1\" name=\"Korvel 1\" port=\""
                         + juce::String (port) + "\" lastUpdateTime=\"" + juce::String (time) + "\"\r\n         listener=\""
                         + juce::String ((juce::int64) listeners[0].inode) + "\"/>\r\n</broadcast>\r\n");

    ASSERT_TRUE (leader.waitForEvent ("groupChanged 1"));
    EXPECT_EQ (leader.events.lines, juce::StringArray ({ "serverStarted", "groupChanged 1" }));
    auto state = leader.savedState();
    EXPECT_EQ (state->getStringAttribute ("id"), "1");
    EXPECT_EQ (state->getStringAttribute ("name"), "Korvel 1");

    // Refreshed every second: in three seconds the time moves on by two or more.
    PluginHost::pumpMessages (3200);
    const auto entries = KorvelTest::registryEntriesAsWritten();
    ASSERT_EQ (entries.size(), 1);
    EXPECT_EQ (entries[0], (Broadcast::Entry { 1, "Korvel 1", port }));
    EXPECT_GE (KorvelTest::registryText().fromFirstOccurrenceOf ("lastUpdateTime=\"", false, false).getLargeIntValue(), time + 2);
}

TEST_F (LeaderNetwork, aLeaderGoneBeforeItsStartUpJobLeavesNoTrace)
{
    {
        TestLeader leader;
    }
    PluginHost::pumpMessages (800);
    EXPECT_TRUE (KorvelTest::registryEntriesAsWritten().isEmpty());
}

TEST_F (LeaderNetwork, insertingAModuleRegistersAnUnregisteredLeaderFirst)
{
    TestLeader leader;
    ASSERT_FALSE (leader.server().isRegistered());
    ASSERT_TRUE (leader.modules().addModule (0, gainDescription().uniqueId));
    // The start-up job then finds a start under way and asks for none: this one is the insert's.
    ASSERT_TRUE (leader.waitForEvent ("groupChanged 1"));
    EXPECT_TRUE (leader.server().isRegistered());
    PluginHost::pumpMessages (800);
    EXPECT_EQ (KorvelTest::registryEntriesAsWritten().size(), 1);
    EXPECT_EQ (leader.events.lines, juce::StringArray ({ "serverStarted", "groupChanged 1" }));
}

TEST_F (LeaderNetwork, aFollowerGetsTheFullStateFirst)
{
    TestLeader leader;
    ASSERT_TRUE (leader.waitRegistered());
    RawClient client (KorvelTest::registryPort (1));
    ASSERT_TRUE (client.isConnected());

    const auto header = client.readBytes (8, 3000);
    ASSERT_EQ (header.getSize(), 8u);
    EXPECT_EQ (hexOf (header).substring (0, 11), "DE C0 AD DE");
    const auto length = juce::ByteOrder::littleEndianInt (header.getData()) == 0xdeadc0de
                            ? (size_t) juce::ByteOrder::littleEndianInt (static_cast<const char*> (header.getData()) + 4)
                            : 0;
    const auto payload = client.readBytes (length, 3000);
    ASSERT_EQ (payload.getSize(), length);

    const auto* bytes = static_cast<const char*> (payload.getData());
    EXPECT_EQ (hexOf (juce::MemoryBlock (bytes, 4)), "01 00 00 00");
    EXPECT_EQ ((size_t) juce::ByteOrder::littleEndianInt (bytes + 4), length - 8);
    EXPECT_EQ (hexOf (juce::MemoryBlock (bytes + 8, 4)), "56 43 32 21");

    auto state = BinaryXml::decode (bytes + 8, length - 8);
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (state->getTagName(), "state");
    ASSERT_EQ (state->getNumChildElements(), 2);
    EXPECT_EQ (state->getChildElement (0)->getTagName(), "ParamState");
    EXPECT_EQ (state->getChildElement (0)->getNumChildElements(), 122);
    EXPECT_EQ (state->getChildElement (1)->getTagName(), "ModuleParamState");
}

TEST_F (LeaderNetwork, hostParametersGoOutAtOnceWithTheirPlainValue)
{
    TestLeader leader;
    ASSERT_TRUE (leader.waitRegistered());
    auto client = follow (1);

    // The full state carried every value: a block repeats none of them.
    leader.block();
    EXPECT_TRUE (client->staysQuiet (200));

    // No block runs from here on: a change goes out without waiting for one.
    auto& pm = leader->getParameterManager();
    pm.setValue ("A_in", -12.0f);
    juce::MemoryBlock frame;
    ASSERT_TRUE (client->readFrame (frame, 3000));
    EXPECT_EQ (hexOf (frame), "02 00 00 00 41 5F 69 6E 00 00 00 40 C1");
    pm.setValue ("A_in", 0.0f);
    ASSERT_TRUE (client->readFrame (frame, 3000));
    EXPECT_EQ (hexOf (frame), "02 00 00 00 41 5F 69 6E 00 00 00 00 00") << "0 dB on its step is 0, not 7.6e-6";
    EXPECT_TRUE (client->staysQuiet (200)) << "one change, one message";

    // The Leader's own bypass goes out too; the Follower decides to ignore it.
    pm.setValue ("individual_bypass", 1.0f);
    ASSERT_TRUE (client->readFrame (frame, 3000));
    EXPECT_EQ (decode (frame), "GlobalParameter individual_bypass " + juce::String (1.0f));

    // A Follower that joins later is caught up by its full state alone.
    auto late = follow (1);
    EXPECT_TRUE (late->staysQuiet (200));
}

TEST_F (LeaderNetwork, automationFasterThanTheSocketCostsNoFollowerItsConnection)
{
    TestLeader leader;
    ASSERT_TRUE (leader.waitRegistered());
    auto client = follow (1);
    auto& pm = leader->getParameterManager();

    // Far more moves than the server's queue of messages holds, from several threads at once, as
    // a host's automation and plug-ins' threads make them (each parameter moved by one thread: a
    // host does not make gestures on one parameter from two threads at once).
    const juce::StringArray ids { "A_in", "B_in", "C_dry", "D_wet", "Param1", "Param2", "Macro1_min", "Macro1_max" };
    constexpr int movesPerThread = 20000;
    std::vector<std::thread> movers;
    for (int t = 0; t < 4; ++t)
        movers.emplace_back ([&, t]
        {
            for (int i = 0; i < movesPerThread; ++i)
                pm.setValue (ids[2 * t + i % 2], (float) (i % 7) * -3.0f);
        });
    for (auto& m : movers)
        m.join();

    std::map<juce::String, float> finalValues;
    for (int i = 0; i < ids.size(); ++i)
    {
        const auto value = ids[i].startsWith ("Macro") || ids[i].startsWith ("Param") ? 0.25f + 0.05f * (float) i : -40.0f - (float) i;
        pm.setValue (ids[i], value);
        finalValues[ids[i]] = pm.getValue (ids[i]);
    }

    // Each parameter's last message carries its last value; nothing else arrives.
    std::map<juce::String, float> lastSeen;
    int frames = 0;
    juce::MemoryBlock frame;
    const auto caughtUp = [&]
    {
        for (const auto& [id, value] : finalValues)
            if (lastSeen.count (id) == 0 || std::abs (lastSeen[id] - value) > 2.0e-3f)
                return false;
        return true;
    };
    while (! caughtUp())
    {
        ASSERT_TRUE (client->readFrame (frame, 5000)) << "the connection was dropped or went quiet after " << frames << " messages";
        ++frames;
        const auto line = decode (frame);
        ASSERT_TRUE (line.startsWith ("GlobalParameter ")) << line;
        const auto id = line.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);
        EXPECT_TRUE (ids.contains (id)) << line;
        lastSeen[id] = line.fromLastOccurrenceOf (" ", false, false).getFloatValue();
    }
    EXPECT_LE (frames, 4 * movesPerThread + ids.size());
    EXPECT_TRUE (client->staysQuiet (200));
    EXPECT_EQ (leader.server().getNumConnections(), 1);
}

TEST_F (LeaderNetwork, moduleListEventsSendTheirMessages)
{
    TestLeader leader;
    ASSERT_TRUE (leader.waitRegistered());
    auto client = follow (1);
    auto& modules = leader.modules();
    const auto uid = gainDescription().uniqueId;

    // A slot's host parameters, set as its module goes in, go out as they change; what this
    // follows is the list's own messages.
    const auto next = [&] (const juce::String& expected, size_t size)
    {
        auto frames = drain (*client, 200);
        frames.erase (std::remove_if (frames.begin(), frames.end(),
                                      [] (const juce::MemoryBlock& f) { return decode (f).startsWith ("GlobalParameter "); }),
                      frames.end());
        EXPECT_GE (frames.size(), 1u) << expected;
        for (const auto& f : frames)
        {
            EXPECT_EQ (decode (f), expected);
            if (size > 0)
                EXPECT_EQ (f.getSize(), size) << expected;
        }
        return frames.empty() ? juce::MemoryBlock() : frames.front();
    };

    ASSERT_TRUE (modules.addModule (0, uid));
    auto inserted = next ("InsertModule 0 0", 0);
    EXPECT_EQ (hexOf (inserted).substring (0, 35), "06 00 00 00 00 00 00 00 00 00 00 00");
    auto record = BinaryXml::decode (static_cast<const char*> (inserted.getData()) + 16, inserted.getSize() - 16);
    ASSERT_NE (record, nullptr);
    EXPECT_EQ (record->getTagName(), "module");
    EXPECT_EQ (record->getStringAttribute ("param_prefix"), "A");
    EXPECT_EQ (record->getIntAttribute ("module_uid"), uid);

    ASSERT_TRUE (modules.replaceModuleByUid (0, uid));
    EXPECT_EQ (hexOf (next ("InsertModule 0 1", 0)).substring (0, 35), "06 00 00 00 00 00 00 00 01 00 00 00");

    ASSERT_TRUE (modules.addModule (1, uid));
    next ("InsertModule 1 0", 0);

    ASSERT_TRUE (modules.moveModule (0, 1));
    EXPECT_EQ (hexOf (next ("MoveModule 0 1", 12)), "04 00 00 00 00 00 00 00 01 00 00 00");

    // A hosted plug-in's own parameter, as its editor moves it.
    const auto before = nowMs();
    modules.getInstance (1)->getParameters()[0]->setValueNotifyingHost (0.25f);
    const auto moved = next ("ModuleParameter 1 0 " + juce::String (0.25f), 24);
    EXPECT_EQ (hexOf (moved).substring (0, 47), "03 00 00 00 01 00 00 00 00 00 00 00 00 00 80 3E");
    double sent = 0.0;
    std::memcpy (&sent, static_cast<const char*> (moved.getData()) + 16, 8);
    EXPECT_GE (sent, before - 1.0);
    EXPECT_LE (sent, nowMs());

    // One identical mapping message per loaded module.
    modules.setMacroMapping (0, 2, 'B', 0, true);
    auto mappings = drain (*client, 200);
    ASSERT_EQ (mappings.size(), 2u);
    for (const auto& m : mappings)
        EXPECT_EQ (hexOf (m), "09 00 00 00 00 00 00 00 02 00 00 00 42 00 00 00 00 00 00 00");

    leader->getLink().moduleSyncRequested (1, modules.getModuleRecord (1));
    const auto synced = next ("ModuleState 1", 0);
    EXPECT_NE (BinaryXml::decode (static_cast<const char*> (synced.getData()) + 12, synced.getSize() - 12), nullptr);

    ASSERT_TRUE (modules.removeModule (0));
    EXPECT_EQ (hexOf (next ("RemoveModule 0", 8)), "05 00 00 00 00 00 00 00");

    modules.unlinkFollowers();
    EXPECT_EQ (hexOf (next ("UnlinkAll", 4)), "0A 00 00 00");

    // The list name in UTF-8 with its NUL; the registry entry takes it.
    const auto name = juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e \xe2\x99\xab");
    modules.setName (name);
    EXPECT_EQ (hexOf (next ("ListName " + name, 0)), "08 00 00 00 47 72 C3 BC C3 9F 65 20 E2 99 AB 00");
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return leader.server().getEntry().name == name; }, 10000));
    EXPECT_EQ (KorvelTest::registryEntriesAsWritten()[0].name, name);

    // An empty name still travels, but the entry keeps a name and so stays in the registry.
    modules.setName ({});
    EXPECT_EQ (hexOf (next ("ListName ", 5)), "08 00 00 00 00");
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return leader.server().getEntry().name == "Korvel 1"; }, 10000));
    EXPECT_EQ (leader.server().getEntry(), (Broadcast::Entry { 1, "Korvel 1", leader.server().getPort() }));
    PluginHost::pumpMessages (1200);
    EXPECT_EQ (KorvelTest::registryEntriesAsWritten(), juce::Array<Broadcast::Entry> ({ leader.server().getEntry() }));
}

TEST_F (LeaderNetwork, choosingAGroup)
{
    NoListener none;
    Net::Server other (none);
    ASSERT_TRUE (other.start (-1, {}));
    TestLeader leader;
    ASSERT_TRUE (leader.waitRegistered());
    ASSERT_EQ (leader.server().getEntry().id, 2);
    const auto port = leader.server().getPort();
    auto client = follow (2);

    // The current group: nothing changes, nobody is disconnected.
    leader.events.lines.clear();
    leader->setGroup (2);
    ASSERT_TRUE (leader.waitForEvent ("groupChanged 2"));
    EXPECT_EQ (leader.events.lines, juce::StringArray ({ "groupChanged 2" }));
    EXPECT_TRUE (client->staysQuiet (300));

    // A group another Leader holds is refused; the old group stays.
    leader.events.lines.clear();
    leader->setGroup (1);
    ASSERT_TRUE (leader.waitForEvent ("groupChanged 2"));
    EXPECT_EQ (leader.events.lines, juce::StringArray ({ "groupError Group A is already used by another Leader.", "groupChanged 2" }));
    EXPECT_TRUE (client->staysQuiet (300));

    // A free group: the entry moves with its name and port, and every Follower is let go.
    leader.events.lines.clear();
    leader->setGroup (9);
    ASSERT_TRUE (leader.waitForEvent ("groupChanged 9"));
    EXPECT_EQ (leader.events.lines, juce::StringArray ({ "groupChanged 9" }));
    EXPECT_EQ (leader.server().getEntry(), (Broadcast::Entry { 9, "Korvel 2", port }));
    const auto entries = KorvelTest::registryEntriesAsWritten();
    ASSERT_EQ (entries.size(), 2);
    EXPECT_EQ (entries[0].id, 1);
    EXPECT_EQ (entries[1], (Broadcast::Entry { 9, "Korvel 2", port }));
    EXPECT_TRUE (client->waitForClose (2000));

    // Followers of the new group find it on the same port.
    auto again = follow (9);
    EXPECT_TRUE (again->isConnected());
}

TEST_F (LeaderNetwork, registryWorkWaitsOffTheMessageThread)
{
    TestLeader leader;
    ASSERT_TRUE (leader.waitForEvent ("groupChanged 1"));
    leader.events.lines.clear();

    // Another instance holds the registry's lock: a group choice, a name and a restore are all
    // asked for and this thread goes on at once.
    NamedLock held ("TravoKorvel");
    ASSERT_TRUE (held.enter (0));
    leader->setGroup (6);
    leader.modules().setName ("Held");
    leader.restore ("<S id=\"7\" name=\"Later\"/>");
    bool ran = false;
    juce::MessageManager::callAsync ([&] { ran = true; });
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return ran; }, 30000));

    // A project saved meanwhile keeps the group and name the restore brought.
    const auto saved = leader.savedState();
    EXPECT_EQ (saved->getStringAttribute ("id"), "7");
    EXPECT_EQ (saved->getStringAttribute ("name"), "Later");
    held.exit();

    // In the order asked: the list's new name reached the link after the restore.
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return leader.server().getEntry().id == 7 && leader.server().getEntry().name == "Held"; },
                                        30000));
    EXPECT_EQ (KorvelTest::registryEntriesAsWritten(), juce::Array<Broadcast::Entry> ({ leader.server().getEntry() }));
}

TEST_F (LeaderNetwork, restoringAStateReRegistersOnANewPortAndKeepsTheFollowers)
{
    TestLeader leader;
    ASSERT_TRUE (leader.waitRegistered());
    const auto oldPort = leader.server().getPort();
    auto client = follow (1);

    // As a Leader saves it: the registry entry bears the list's name.
    leader.restore ("<S id=\"4\" name=\"Beta\"><P currentPresetName=\"Default\"><ModuleParamState name=\"Beta\"/></P></S>");
    ASSERT_TRUE (leader.waitForEvent ("groupChanged 4"));
    const auto entry = leader.server().getEntry();
    EXPECT_EQ (entry.id, 4);
    EXPECT_EQ (entry.name, "Beta");
    EXPECT_NE (entry.port, oldPort);
    EXPECT_EQ (KorvelTest::registryEntriesAsWritten(), juce::Array<Broadcast::Entry> ({ entry }));

    // The Follower already connected stays, and gets the restored state.
    juce::MemoryBlock payload;
    ASSERT_TRUE (client->readFrame (payload, 2000));
    EXPECT_EQ (decode (payload), "FullState state");
    EXPECT_FALSE (client->closed);

    auto fresh = follow (4);
    EXPECT_TRUE (fresh->isConnected());
    EXPECT_FALSE (Net::Socket::connectToLoopback (oldPort, 500).isOpen()) << "the old port is closed";
}

TEST_F (LeaderNetwork, aSavedGroupOutsideOneToFifteenTakesTheLowestFreeGroup)
{
    for (const auto* attributes : { "id=\"99\" name=\"Far\"", "id=\"0\" name=\"Zero\"", "id=\"x\" name=\"NaN\"", "id=\"-1\" name=\"\"" })
    {
        KorvelTest::freshDataFolder();
        TestLeader leader;
        leader.restore ("<S " + juce::String (attributes) + "/>");
        ASSERT_TRUE (leader.waitForEvent ("groupChanged 1")) << attributes;
        EXPECT_EQ (leader.server().getEntry(), (Broadcast::Entry { 1, "Korvel 1", leader.server().getPort() })) << attributes;
    }
}

TEST_F (LeaderNetwork, aHugeSavedNameCannotBreakTheRegistryForEveryone)
{
    TestLeader leader;
    leader.restore ("<S id=\"3\" name=\"" + juce::String::repeatedString ("N", 400000) + "\"/>");
    ASSERT_TRUE (leader.waitForEvent ("groupChanged 3"));
    EXPECT_EQ (leader.server().getEntry(), (Broadcast::Entry { 3, juce::String::repeatedString ("N", Broadcast::maxNameLength),
                                                               leader.server().getPort() }));

    // Another Leader still reads the registry, finds group 3 taken and takes group 1.
    TestLeader other;
    ASSERT_TRUE (other.waitRegistered());
    EXPECT_EQ (other.server().getEntry().id, 1);
    PluginHost::pumpMessages (1200); // both refresh their entries
    Broadcast follower;
    EXPECT_EQ (follower.getEntries().size(), 2);
}

TEST_F (LeaderNetwork, twoLeadersAskingForTheSameGroup)
{
    // As a host's "duplicate track" makes it: a second Leader restored from the first one's state.
    TestLeader first;
    first.restore ("<S id=\"3\" name=\"Alpha\"/>");
    ASSERT_TRUE (first.waitForEvent ("groupChanged 3"));
    ASSERT_EQ (first.server().getEntry().id, 3);
    auto client = follow (3);

    TestLeader second;
    second.restore ("<S id=\"3\" name=\"Alpha\"/>");
    // Not waited for, and not retried on port after port: the group error from the first start,
    // which takes the lowest free group on its own port.
    ASSERT_TRUE (second.waitForEvent ("groupChanged 1"));
    EXPECT_EQ (second.events.lines,
               juce::StringArray ({ "groupError Group C is already used by another Leader.", "serverStarted", "groupChanged 1" }));
    EXPECT_FALSE (second->getRetry().isTimerRunning());
    const auto port = second.server().getPort();
    EXPECT_EQ (second.server().getEntry(), (Broadcast::Entry { 1, "Korvel 1", port }));
    EXPECT_EQ (second.savedState()->getStringAttribute ("id"), "1");

    // And so it stays; the first keeps its group and its Follower.
    PluginHost::pumpMessages (LeaderLink::retryIntervalMs + 600);
    EXPECT_EQ (second.events.lines.size(), 3);
    EXPECT_EQ (second.server().getPort(), port);
    EXPECT_EQ (KorvelTest::registryEntriesAsWritten(),
               juce::Array<Broadcast::Entry> ({ first.server().getEntry(), second.server().getEntry() }));
    EXPECT_EQ (first.server().getEntry(), (Broadcast::Entry { 3, "Alpha", first.server().getPort() }));
    EXPECT_TRUE (client->staysQuiet (100));
    EXPECT_EQ (first.server().getNumConnections(), 1);
}

TEST_F (LeaderNetwork, cancelStopsTheRetries)
{
    // Every group held, so that a start for a group has nowhere else to go and is retried.
    NoListener none;
    std::vector<std::unique_ptr<Net::Server>> others;
    for (int i = 0; i < Broadcast::numGroups; ++i)
    {
        others.push_back (std::make_unique<Net::Server> (none));
        ASSERT_TRUE (others.back()->start (-1, {}));
    }
    TestLeader second;
    ASSERT_TRUE (second.waitForEvent ("serverError All groups are already used by other Leaders. Retrying...")) << "the start-up job has run";
    second.restore ("<S id=\"5\" name=\"Echo\"/>");
    ASSERT_TRUE (second.waitForEvent ("serverError Group E is already used by another Leader. Retrying..."));

    second.events.lines.clear();
    second->getRetry().cancel();
    ASSERT_TRUE (second.waitForEvent ("groupChanged -1"));
    EXPECT_FALSE (second->getRetry().isTimerRunning());

    PluginHost::pumpMessages (5600);
    EXPECT_EQ (second.events.lines, juce::StringArray ("groupChanged -1")) << "no retry after a cancel";
    EXPECT_FALSE (second.server().isRegistered());
    EXPECT_EQ (KorvelTest::registryEntriesAsWritten().size(), Broadcast::numGroups) << "only the others' entries";
    EXPECT_EQ (KorvelTest::registryPort (5), others[4]->getPort());
}

TEST_F (LeaderNetwork, aSixteenthLeaderGetsNoGroupAndRetries)
{
    NoListener none;
    std::vector<std::unique_ptr<Net::Server>> others;
    for (int i = 0; i < Broadcast::numGroups; ++i)
    {
        others.push_back (std::make_unique<Net::Server> (none));
        ASSERT_TRUE (others.back()->start (-1, {}));
        ASSERT_EQ (others.back()->getEntry().id, i + 1);
    }

    TestLeader leader;
    ASSERT_TRUE (leader.waitForEvent ("serverError All groups are already used by other Leaders. Retrying...", 3000));
    EXPECT_FALSE (leader.server().isRegistered());
    EXPECT_TRUE (leader->getRetry().isTimerRunning());
    EXPECT_EQ (leader.savedState()->getStringAttribute ("id"), "-1");
    EXPECT_FALSE (leader.events.lines.contains ("serverStarted"));

    // One of them goes: its group is free once its entry has expired.
    others[6].reset();
    ASSERT_TRUE (leader.waitRegistered (12000));
    EXPECT_EQ (leader.server().getEntry(), (Broadcast::Entry { 7, "Korvel 7", leader.server().getPort() }));
}

TEST_F (LeaderNetwork, aLeaderHeldUpPastTheExpiryKeepsItsGroup)
{
    TestLeader leader;
    ASSERT_TRUE (leader.waitForEvent ("groupChanged 1"));
    const auto entry = leader.server().getEntry();
    auto client = follow (1);
    leader.events.lines.clear();

    // The host holds the message thread longer than an entry lives: the refresh goes on...
    juce::Thread::sleep ((int) (Broadcast::staleSeconds + 1) * 1000 + 500);
    EXPECT_EQ (KorvelTest::registryEntriesAsWritten(), juce::Array<Broadcast::Entry> ({ entry }));
    // ...and another Leader asking for group A is refused it.
    NoListener none;
    Net::Server other (none);
    juce::String refused;
    ASSERT_TRUE (other.start (1, "Other", &refused));
    EXPECT_EQ (other.getEntry().id, 2);
    EXPECT_EQ (refused, "Group A is already used by another Leader.");

    PluginHost::pumpMessages (1500);
    EXPECT_TRUE (leader.events.lines.isEmpty()) << leader.events.lines.joinIntoString ("|");
    EXPECT_EQ (leader.server().getEntry(), entry);
    EXPECT_TRUE (client->staysQuiet (300));
    EXPECT_TRUE (client->isConnected());
}

TEST_F (LeaderNetwork, aLeaderWhoseEntryWentAndWhoseGroupAnotherLeaderTookShowsTheGroupError)
{
    TestLeader leader;
    ASSERT_TRUE (leader.waitForEvent ("groupChanged 1"));
    const auto port = leader.server().getPort();
    auto client = follow (1);
    leader.events.lines.clear();

    // The entry goes from the file (an instance that purges by age alone, a hand-edited file) and
    // another Leader, alive and listening, takes group A: all in one replacement of the file.
    auto otherSocket = Net::Socket::listenOnLoopback (4);
    ASSERT_TRUE (otherSocket.isOpen());
    const Broadcast::Entry other { 1, "Other", otherSocket.getLocalPort(), Net::SocketTable::inodeOf (otherSocket.descriptor()) };
    {
        NamedLock held ("TravoKorvel");
        ASSERT_TRUE (held.enter (10000));
        juce::XmlElement root ("broadcast");
        Broadcast::writeEntry (root, other, Broadcast::nowSeconds());
        ASSERT_TRUE (DataFolder::get().getChildFile ("broadcast").replaceWithText (Broadcast::toText (root), false, false, "\r\n"));
    }

    ASSERT_TRUE (leader.waitForEvent ("groupChanged 2", 30000));
    EXPECT_EQ (leader.events.lines, juce::StringArray ({ "groupError Group A is already used by another Leader.", "groupChanged 2" }));
    EXPECT_EQ (leader.server().getEntry(), (Broadcast::Entry { 2, "Korvel 2", port })) << "the lowest free group, on the same port";
    EXPECT_EQ (leader.savedState()->getStringAttribute ("id"), "2");
    EXPECT_TRUE (client->waitForClose (30000)) << "its Followers are let go, to find the group's Leader";
    EXPECT_EQ (KorvelTest::registryEntriesAsWritten(), juce::Array<Broadcast::Entry> ({ other, leader.server().getEntry() }));
    auto again = follow (2);
    EXPECT_TRUE (again->isConnected());
}

TEST_F (LeaderNetwork, aSaveWhileAStartIsRetriedKeepsTheGroupAskedFor)
{
    NoListener none;
    std::vector<std::unique_ptr<Net::Server>> others;
    for (int i = 0; i < Broadcast::numGroups; ++i)
    {
        others.push_back (std::make_unique<Net::Server> (none));
        ASSERT_TRUE (others.back()->start (-1, {}));
    }

    TestLeader leader;
    leader.restore ("<S id=\"5\" name=\"Echo\"/>");
    ASSERT_TRUE (leader.waitForEvent ("serverError Group E is already used by another Leader. Retrying..."));
    EXPECT_FALSE (leader.server().isRegistered());
    auto saved = leader.savedState();
    EXPECT_EQ (saved->getStringAttribute ("id"), "5") << "a project saved meanwhile loses nothing";
    EXPECT_EQ (saved->getStringAttribute ("name"), "Echo");

    // Group E's Leader goes; its entry, fresh as just refreshed, no longer holds the group.
    leader.events.lines.clear();
    auto gone = others[4]->getEntry();
    ASSERT_NE (gone.listener, 0u);
    others[4].reset();
    Broadcast registry;
    ASSERT_TRUE (registry.registerEntry (gone, false));
    ASSERT_TRUE (leader.waitForEvent ("groupChanged 5", 30000));
    EXPECT_EQ (leader.events.lines, juce::StringArray ({ "serverStarted", "groupChanged 5" }));
    EXPECT_EQ (leader.server().getEntry(), (Broadcast::Entry { 5, "Echo", leader.server().getPort() }));
    saved = leader.savedState();
    EXPECT_EQ (saved->getStringAttribute ("id"), "5");
    EXPECT_EQ (saved->getStringAttribute ("name"), "Echo");
}

TEST_F (LeaderNetwork, reopeningALeaderAndItsFollowerTenTimesKeepsTheirGroup)
{
    // Another Leader holds group A, so that a Leader that lost its saved group would show in another.
    NoListener none;
    Net::Server other (none);
    ASSERT_TRUE (other.start (-1, {}));
    ASSERT_EQ (other.getEntry().id, 1);

    juce::MemoryBlock leaderState;
    {
        // The list's name is the name in the registry.
        TestLeader leader;
        leader.restore ("<S id=\"3\" name=\"Drums\"><P currentPresetName=\"Default\"><ModuleParamState name=\"Drums\"/></P></S>");
        ASSERT_TRUE (leader.waitForEvent ("groupChanged 3"));
        leader->getStateInformation (leaderState);
    }
    juce::XmlElement linkTo ("A");
    linkTo.setAttribute ("id", 3);
    const auto followerState = BinaryXml::encode (linkTo);

    // Closed and opened again at once, as a host reopening a session does.
    for (int round = 0; round < 10; ++round)
    {
        const auto closedPort = KorvelTest::registryPort (3);
        ASSERT_NE (closedPort, 0) << "the entry of the instance just closed is still there, round " << round;

        TestLeader leader;
        leader->setStateInformation (leaderState.getData(), (int) leaderState.getSize());
        leader->getStateInformation (leaderState);
        const auto saved = BinaryXml::decode (leaderState);
        ASSERT_NE (saved, nullptr);
        EXPECT_EQ (saved->getStringAttribute ("id"), "3") << round;
        EXPECT_EQ (saved->getStringAttribute ("name"), "Drums") << round;

        Follower::KorvelAudioProcessor follower;
        follower.prepareToPlay (48000.0, 256);
        follower.setStateInformation (followerState.getData(), (int) followerState.getSize());

        ASSERT_TRUE (leader.waitForEvent ("groupChanged 3", 120000))
            << "round " << round << ": " << leader.events.lines.joinIntoString (", ") << "; the registry: " << KorvelTest::registryText();
        EXPECT_EQ (leader.events.lines, juce::StringArray ({ "serverStarted", "groupChanged 3" })) << round;
        EXPECT_EQ (leader.server().getEntry(), (Broadcast::Entry { 3, "Drums", leader.server().getPort() })) << round;
        EXPECT_NE (leader.server().getPort(), closedPort);
        EXPECT_TRUE (PluginHost::waitUntil ([&] { return follower.getConnectedGroup() == 3 && follower.isSynced(); }, 120000)) << round;
        EXPECT_EQ (leader.server().getNumConnections(), 1) << round;
    }
}
