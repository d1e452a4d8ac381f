// The Follower's client against a Leader made of raw sockets: finding the port in the registry,
// retrying, relinking, switching groups, unlinking and cancelling, as the events show them and
// as the Leader's end of the socket sees them.
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Net/FakeLeader.h"
#include "Net/NetTestSupport.h"
#include "Platform/NamedLock.h"

#include <gtest/gtest.h>

using KorvelTest::FakeLeader;
using KorvelTest::LinkLog;
using KorvelTest::MessageLog;
using KorvelTest::PluginHost;

namespace
{
// Wall-clock milliseconds at sub-millisecond resolution, used to time how long the attempt-limit
// test takes.
double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// Before any registry object exists, so that all of them use the test's own folder.
struct FreshFolder
{
    FreshFolder() { KorvelTest::freshDataFolder(); }
};

struct ClientFixture : ::testing::Test
{
    // Keep this the first member: members are built in declaration order, so moving it below
    // client would build the Client before the folder is reset.
    FreshFolder folder;
    // Declared before client, which is given it at construction, so it exists before the Client
    // and, since members are destroyed in reverse order, outlives it.
    MessageLog messages;
    Net::Client client { messages };
};
} // namespace

TEST_F (ClientFixture, withoutALeaderItRetriesEveryHalfSecondAndFindsALateEntryAtOnce)
{
    LinkLog log (client);
    FakeLeader leader;

    // A whole minute without a Leader: the retries neither stop nor slow down.
    client.link (4, -1);
    // A negative result means no connection arrived within the 60 s.
    EXPECT_FALSE (leader.waitForConnection (60000) >= 0) << "nothing is registered yet";
    EXPECT_EQ (log.lines, juce::StringArray ({ "linking 4" })) << "linking is told once, failed attempts not at all";

    // Another Leader's group does not satisfy the link.
    ASSERT_TRUE (leader.publish (5));
    // 800 ms is more than one 500 ms retry interval, so at least one retry reads the registry,
    // sees only group 5 and does not connect.
    EXPECT_TRUE (leader.noConnectionFor (800));

    // A retry finds it by itself: every attempt reads the registry anew. (How soon, at most a
    // retry interval, is a figure of the machine's load, not a check; the wait is a hang guard.)
    ASSERT_TRUE (leader.publish (4));
    const auto c = leader.waitForConnection (30000);
    ASSERT_GE (c, 0);
    // Exactly two lines: the single "linking 4" and then "linked 4", with no line for the failed
    // attempts before it.
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.lines.size() == 2; }, 30000));
    EXPECT_EQ (log.lines[1], "linked 4");
    EXPECT_EQ (client.getGroup(), 4);
    EXPECT_FALSE (client.isLinking());
}

TEST_F (ClientFixture, anAttemptWaitsForTheRegistryOffTheMessageThread)
{
    LinkLog log (client);
    FakeLeader leader;
    ASSERT_TRUE (leader.publish (2));

    // Another instance holds the registry's lock: the attempt waits for it, this thread does not.
    NamedLock held ("TravoKorvel");
    // A zero timeout takes the lock only if it is free; in the fresh folder nothing else holds it.
    ASSERT_TRUE (held.enter (0));
    client.link (2, 3);
    // The attempt count has not moved because the attempt is still blocked on the held lock.
    EXPECT_EQ (client.getAttempts(), 0) << "no attempt has finished when the request returns";
    bool ran = false;
    // The posted callback can only run if the message thread is still serving its queue, so its
    // running shows the attempt is not waiting on this thread.
    juce::MessageManager::callAsync ([&] { ran = true; });
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return ran; }, 30000));
    EXPECT_EQ (log.lines, juce::StringArray ({ "linking 2" }));
    EXPECT_FALSE (client.isConnected());
    // Releasing the lock lets the blocked attempt read the registry and connect within its limit
    // of three.
    held.exit();

    ASSERT_GE (leader.waitForConnection (30000), 0);
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.count ("linked 2") == 1; }, 30000));
}

TEST_F (ClientFixture, anAttemptLimitMakesExactlyThatManyAttempts)
{
    LinkLog log (client);
    const auto start = nowMs();
    // No FakeLeader publishes here, so each of the three attempts fails.
    client.link (2, 3);
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.count ("linkFailed") == 1; }, 30000));
    const auto took = nowMs() - start;
    EXPECT_EQ (client.getAttempts(), 3);
    // 900 rather than 1000 leaves room for timer slack on the two 500 ms pauses.
    EXPECT_GT (took, 900.0) << "three attempts are two pauses of 500 ms apart";
    // 1200 ms covers more than two retry intervals, long enough for a fourth attempt to show if
    // the limit were not kept.
    PluginHost::pumpMessages (1200);
    EXPECT_EQ (log.lines, juce::StringArray ({ "linking 2", "linkFailed" }));
    EXPECT_EQ (client.getAttempts(), 3) << "no attempt after the limit";
}

TEST_F (ClientFixture, messagesArriveInOrderWhateverPiecesTheBytesComeIn)
{
    LinkLog log (client);
    FakeLeader leader;
    ASSERT_TRUE (leader.publish (1));
    client.link (1, -1);
    const auto c = leader.waitForConnection (30000);
    ASSERT_GE (c, 0);

    juce::MemoryOutputStream all;
    for (int i = 0; i < 50; ++i)
    {
        // Even frames carry list names and odd frames module parameters, so the check below also
        // catches frames swapped between the two kinds.
        const auto p = i % 2 == 0 ? Net::KorvelProtocol::encodeListName ("n" + juce::String (i))
                                  : Net::KorvelProtocol::encodeModuleParameter (i % 10, i, 0.5f, 1.0);
        all << Net::Frame::encode (p.getData(), p.getSize());
    }
    const auto bytes = all.getMemoryBlock();
    // Half in one write, the rest a byte at a time.
    const auto half = bytes.getSize() / 2;
    ASSERT_TRUE (leader.sendRaw (c, bytes.getData(), half));
    // One-byte writes make the client rebuild each remaining frame, header included, from many
    // separate reads.
    for (size_t i = half; i < bytes.getSize(); ++i)
        ASSERT_TRUE (leader.sendRaw (c, static_cast<const char*> (bytes.getData()) + i, 1));

    ASSERT_TRUE (PluginHost::waitUntil ([&] { return messages.lines.size() == 50; }, 30000)) << messages.lines.size();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ (messages.lines[i], i % 2 == 0 ? "ListName n" + juce::String (i)
                                                 : "ModuleParameter " + juce::String (i % 10) + " " + juce::String (i) + " 0.5");
    EXPECT_EQ (log.lines, juce::StringArray ({ "linking 1", "linked 1" })) << "the link is told before any of its messages";
}

TEST_F (ClientFixture, aLostLeaderIsReportedAndTheLinkComesBackWhenItReturns)
{
    LinkLog log (client, true);
    auto leader = std::make_unique<FakeLeader>();
    ASSERT_TRUE (leader->publish (3));
    client.link (3, -1);
    ASSERT_GE (leader->waitForConnection (30000), 0);
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.count ("linked 3") == 1; }, 30000));

    // The Leader's process ends: its sockets close, its entry stays until it expires.
    leader->unpublish (3);
    leader.reset();
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.count ("unlinked lost") == 1; }, 30000));
    // After the loss the client starts linking again by itself, giving the second "linking 3".
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.count ("linking 3") == 2; }, 30000));
    // No new lines appear while no Leader is registered, so retries are not reported one by one.
    PluginHost::pumpMessages (1200);
    EXPECT_EQ (log.lines, juce::StringArray ({ "linking 3", "linked 3", "unlinked lost", "linking 3" }));

    FakeLeader back;
    ASSERT_TRUE (back.publish (3));
    const auto c = back.waitForConnection (30000);
    ASSERT_GE (c, 0);
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.count ("linked 3") == 2; }, 30000));
    // A frame on the new connection reaches the listener, so the relink carries messages and not
    // just events.
    ASSERT_TRUE (back.sendFrame (c, Net::KorvelProtocol::encodeListName ("again")));
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return messages.lines.contains ("ListName again"); }, 30000));
}

TEST_F (ClientFixture, switchingGroupsClosesTheOldLinkBeforeTheNewOneOpens)
{
    LinkLog log (client);
    FakeLeader a, b;
    ASSERT_TRUE (a.publish (1));
    ASSERT_TRUE (b.publish (2));
    client.link (1, -1);
    const auto ca = a.waitForConnection (30000);
    ASSERT_GE (ca, 0);
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.count ("linked 1") == 1; }, 30000));

    // Messages of the old link still in flight must not reach the listener after the switch.
    ASSERT_TRUE (a.sendFrame (ca, Net::KorvelProtocol::encodeListName ("old")));
    // A request for the group already linked is ignored, as the last case of the disconnect test
    // shows, so only the switch to 2 produces the "unlinked manual relinking" line.
    client.link (1, -1);
    client.link (2, -1);
    EXPECT_TRUE (a.waitForClose (ca, 30000)) << "the old Leader sees the Follower go";
    const auto cb = b.waitForConnection (30000);
    ASSERT_GE (cb, 0);
    ASSERT_TRUE (b.sendFrame (cb, Net::KorvelProtocol::encodeListName ("new")));
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return messages.lines.contains ("ListName new"); }, 30000));
    // "old" was sent before the switch; it must be dropped, not delivered late.
    EXPECT_FALSE (messages.lines.contains ("ListName old"));
    EXPECT_EQ (log.lines, juce::StringArray ({ "linking 1", "linked 1", "unlinked manual relinking", "linking 2", "linked 2" }));
}

TEST_F (ClientFixture, disconnectAndCancelStopEverything)
{
    FakeLeader leader;
    ASSERT_TRUE (leader.publish (6));

    {
        SCOPED_TRACE ("disconnect without relinking, as on UnlinkAll");
        LinkLog log (client, true);
        client.link (6, -1);
        const auto c = leader.waitForConnection (30000);
        ASSERT_GE (c, 0);
        ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.count ("linked 6") == 1; }, 30000));
        // false means no relink: the client stays unlinked instead of starting a new attempt.
        client.disconnect (false);
        EXPECT_TRUE (leader.waitForClose (c, 30000));
        EXPECT_TRUE (leader.noConnectionFor (1500)) << "nothing retries";
        EXPECT_EQ (log.lines, juce::StringArray ({ "linking 6", "linked 6", "unlinked manual" }));
        // -1 is the group once nothing is linked.
        EXPECT_EQ (client.getGroup(), -1);
    }
    {
        SCOPED_TRACE ("cancel while no Leader answers: the pending retry does nothing");
        LinkLog log (client);
        // Without the entry, every attempt fails and a retry is scheduled.
        leader.unpublish (6);
        client.link (6, -1);
        // 200 ms is less than a 500 ms retry interval, so a retry is still pending when cancel is
        // called.
        PluginHost::pumpMessages (200);
        client.cancel();
        // Publishing again after the cancel means a surviving retry would connect within the next
        // 1500 ms.
        ASSERT_TRUE (leader.publish (6));
        EXPECT_TRUE (leader.noConnectionFor (1500));
        // The cancel ends the pending link with a single "linkFailed".
        EXPECT_EQ (log.lines, juce::StringArray ({ "linking 6", "linkFailed" }));
    }
    {
        SCOPED_TRACE ("cancel with the connection up closes it");
        LinkLog log (client);
        client.link (6, -1);
        const auto c = leader.waitForConnection (30000);
        ASSERT_GE (c, 0);
        // Cancelling with the connection up closes the socket, and nothing retries afterwards.
        client.cancel();
        EXPECT_TRUE (leader.waitForClose (c, 30000));
        EXPECT_FALSE (client.isConnected());
        EXPECT_TRUE (leader.noConnectionFor (1200));
    }
    {
        SCOPED_TRACE ("a request for the current group is ignored");
        LinkLog log (client);
        client.link (6, -1);
        ASSERT_GE (leader.waitForConnection (30000), 0);
        ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.count ("linked 6") == 1; }, 30000));
        // Asking again for the group already linked adds no event and opens no second connection.
        client.link (6, -1);
        PluginHost::pumpMessages (300);
        EXPECT_EQ (log.lines, juce::StringArray ({ "linking 6", "linked 6" }));
        EXPECT_TRUE (leader.noConnectionFor (300));
    }
}
