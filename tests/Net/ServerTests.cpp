// The Leader's server seen from its Followers' sockets: frames in order on every connection,
// and peers that stop reading, talk back, die or come and go in a hurry.
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Net/NetTestSupport.h"
#include "Net/Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using KorvelTest::PluginHost;
using KorvelTest::RawClient;
using Net::KorvelProtocol;

namespace
{
struct Added : Net::Server::Listener
{
    void connectionAdded (int index) override { indices.add (index); }
    void messagesLost() override { ++losses; }
    // While held, the server's thread waits inside its round: nothing leaves the outbox.
    int getNumChangeItems() const override { return 1; }
    int collectChanges (int*, int) override
    {
        while (hold.load())
        {
            holding = true;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        holding = false;
        return 0;
    }
    void resyncNeeded (int index) override
    {
        resyncs.add (index);
        if (onResync)
            onResync (index);
    }

    juce::Array<int> indices, resyncs;
    std::function<void (int)> onResync;
    int losses = 0;
    std::atomic<bool> hold { false }, holding { false };
};

struct ServerFixture : ::testing::Test
{
    ServerFixture()
    {
        KorvelTest::freshDataFolder();
        server = std::make_unique<Net::Server> (added);
        started = server->start (-1, {});
    }

    void SetUp() override { ASSERT_TRUE (started); }

    std::unique_ptr<RawClient> connect (int receiveBuffer = 0)
    {
        const auto before = added.indices.size();
        auto client = std::make_unique<RawClient> (server->getPort(), receiveBuffer);
        EXPECT_TRUE (client->isConnected());
        EXPECT_TRUE (PluginHost::waitUntil ([&] { return added.indices.size() > before; }, 30000));
        return client;
    }

    // Reads frames until `count` have arrived (or the time-out) and decodes them in order.
    static juce::StringArray receive (RawClient& client, int count, int timeoutMs = 5000)
    {
        KorvelTest::MessageLog log;
        juce::MemoryBlock payload;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (log.lines.size() < count && juce::Time::getMillisecondCounter() < deadline)
        {
            if (client.readFrame (payload, 100))
                KorvelProtocol::handleMessage (payload, log);
            else if (client.closed)
                break;
        }
        return log.lines;
    }

    Added added;
    std::unique_ptr<Net::Server> server;
    bool started = false;
};

juce::MemoryBlock numbered (int i, int padding = 0)
{
    return KorvelProtocol::encodeListName (juce::String (i) + juce::String::repeatedString ("x", padding));
}

int numberOf (const juce::String& line)
{
    return line.fromFirstOccurrenceOf (" ", false, false).getIntValue();
}
} // namespace

TEST_F (ServerFixture, everyConnectionGetsEveryFrameInSendOrder)
{
    auto a = connect(), b = connect();
    EXPECT_EQ (added.indices, juce::Array<int> ({ 0, 1 }));

    // From one thread, the real-time path and the message-thread path keep their order...
    constexpr int count = 3000;
    for (int i = 0; i < count; ++i)
    {
        if (i % 3 == 0)
        {
            juce::uint8 space[Net::Server::maxAnyThreadPayload];
            const auto size = KorvelProtocol::writeGlobalParameter (space, sizeof (space), "p", (float) i);
            ASSERT_TRUE (server->sendFromAnyThread (space, size));
        }
        else
            server->send (numbered (i));
    }

    for (auto* client : { a.get(), b.get() })
    {
        const auto lines = receive (*client, count);
        ASSERT_EQ (lines.size(), count);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ (lines[i], i % 3 == 0 ? "GlobalParameter p " + juce::String (i) : "ListName " + juce::String (i)) << i;
    }

    // ...and from two threads each sender's frames stay whole and in its own order.
    std::atomic<int> refused { 0 };
    std::thread other ([this, &refused]
    {
        for (int i = 0; i < count; ++i)
        {
            juce::uint8 space[Net::Server::maxAnyThreadPayload];
            const auto size = KorvelProtocol::writeGlobalParameter (space, sizeof (space), "t", (float) i);
            if (! server->sendFromAnyThread (space, size))
                ++refused;
        }
    });
    for (int i = 0; i < count; ++i)
        server->send (numbered (i));
    other.join();
    ASSERT_EQ (refused.load(), 0);

    const auto lines = receive (*a, 2 * count);
    ASSERT_EQ (lines.size(), 2 * count);
    int nextT = 0, nextName = 0;
    for (const auto& line : lines)
    {
        if (line.startsWith ("GlobalParameter t "))
            ASSERT_EQ (line.getTrailingIntValue(), nextT++);
        else
            ASSERT_EQ (line, "ListName " + juce::String (nextName++));
    }
    EXPECT_EQ (nextT, count);
    EXPECT_EQ (nextName, count);
    EXPECT_TRUE (a->staysQuiet (100));
}

// More frames from other threads than the outbox holds: those beyond are dropped, every
// connection stays up, and the listener hears of the loss once, to send again what was lost.
TEST_F (ServerFixture, anOutboxThatOverflowsKeepsEveryConnectionAndTellsTheListenerOnce)
{
    auto a = connect(), b = connect();
    added.hold = true;
    server->changesWaiting();
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return added.holding.load(); }, 30000));

    constexpr int extra = 100;
    int accepted = 0;
    for (int i = 0; i < Net::Server::outboxCapacity + extra; ++i)
    {
        juce::uint8 space[Net::Server::maxAnyThreadPayload];
        const auto size = KorvelProtocol::writeGlobalParameter (space, sizeof (space), "p", (float) i);
        accepted += server->sendFromAnyThread (space, size) ? 1 : 0;
    }
    EXPECT_EQ (accepted, Net::Server::outboxCapacity);
    added.hold = false;

    ASSERT_TRUE (PluginHost::waitUntil ([&] { return added.losses > 0; }, 30000));
    server->send (numbered (7));
    for (auto* client : { a.get(), b.get() })
    {
        const auto lines = receive (*client, accepted + 1, 30000);
        ASSERT_EQ (lines.size(), accepted + 1) << (client->closed ? "closed" : "still open");
        for (int i = 0; i < accepted; ++i)
            ASSERT_EQ (lines[i], "GlobalParameter p " + juce::String (i));
        EXPECT_EQ (lines[accepted], "ListName 7");
        EXPECT_TRUE (client->staysQuiet (100));
    }
    EXPECT_EQ (server->getNumConnections(), 2);
    EXPECT_EQ (added.losses, 1);
}

// A Follower that stops reading (its host frozen) is never let go: once more waits for it than
// the queue holds, what waits is dropped, and once it reads again it gets a full state and then
// everything sent after it; the server's memory stays bounded meanwhile.
TEST_F (ServerFixture, aFollowerThatStopsReadingKeepsItsConnectionAndGetsAFullStateOnceItReads)
{
    auto stalled = connect (4096);
    auto reader = connect();
    const auto stalledIndex = added.indices[0];
    added.onResync = [&] (int index) { server->send (numbered (1000), index); };

    constexpr int frames = 40;
    constexpr int megabyte = 1024 * 1024;
    juce::StringArray got;
    size_t largestQueue = 0;
    for (int i = 0; i < frames; ++i)
    {
        server->send (numbered (i, megabyte));
        largestQueue = std::max (largestQueue, server->getLargestQueue());
        got.addArray (receive (*reader, 1));
    }

    ASSERT_EQ (got.size(), frames);
    for (int i = 0; i < frames; ++i)
        EXPECT_EQ (numberOf (got[i]), i);
    EXPECT_LE (largestQueue, Net::Server::queueLimitBytes + 2 * (size_t) (megabyte + 64));
    EXPECT_EQ (server->getNumConnections(), 2);
    EXPECT_GE (server->getResyncCount(), 1);
    // Its full state is not made while it does not read: the state it gets is the one of then.
    EXPECT_TRUE (added.resyncs.isEmpty());

    // Reading again: a whole, ordered beginning of the stream, then its full state.
    KorvelTest::MessageLog log;
    juce::MemoryBlock payload;
    while (! log.lines.contains ("ListName 1000") && stalled->readFrame (payload, 30000))
        KorvelProtocol::handleMessage (payload, log);
    ASSERT_EQ (log.lines.indexOf ("ListName 1000"), log.lines.size() - 1) << "the full state never came";
    EXPECT_LT (log.lines.size() - 1, frames);
    for (int i = 0; i < log.lines.size() - 1; ++i)
        EXPECT_EQ (numberOf (log.lines[i]), i);
    EXPECT_EQ (added.resyncs, juce::Array<int> ({ stalledIndex }));

    // Both go on as before.
    server->send (numbered (99));
    EXPECT_EQ (receive (*stalled, 1), juce::StringArray ("ListName 99"));
    EXPECT_EQ (receive (*reader, 1), juce::StringArray ("ListName 99"));
    EXPECT_EQ (server->getNumConnections(), 2);
}

TEST_F (ServerFixture, aPeerThatSendsIsClosedAndTheCapOnConnectionsHolds)
{
    auto follower = connect();
    auto talker = connect();
    ASSERT_TRUE (talker->send ("hello", 5));
    EXPECT_TRUE (talker->waitForClose (30000));

    std::vector<std::unique_ptr<RawClient>> crowd;
    while (server->getNumConnections() < Net::Server::maxConnections)
        crowd.push_back (connect());
    RawClient oneTooMany (server->getPort());
    EXPECT_TRUE (oneTooMany.waitForClose (30000)) << "beyond the cap a connection is closed at once";

    crowd.clear();
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return server->getNumConnections() == 1; }, 30000));
    auto late = connect();
    server->send (numbered (7));
    EXPECT_EQ (receive (*follower, 1), juce::StringArray ("ListName 7"));
    EXPECT_EQ (receive (*late, 1), juce::StringArray ("ListName 7"));
}

TEST_F (ServerFixture, peersThatComeAndGoOrAreKilledLeaveTheOthersServed)
{
    auto reader = connect();
    const int port = server->getPort();

    const auto child = KorvelTest::forkReader (port);
    ASSERT_GT (child, 0);
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return server->getNumConnections() == 2; }, 30000));

    std::atomic<bool> churning { true };
    std::thread churn ([port, &churning]
    {
        for (int i = 0; i < 50; ++i)
        {
            auto s = Net::Socket::connectToLoopback (port, 1000);
            if (i % 2 == 0)
            {
                // Half of them reset the connection instead of closing it.
                linger hard { 1, 0 };
                ::setsockopt (s.descriptor(), SOL_SOCKET, SO_LINGER, &hard, sizeof (hard));
            }
        }
        churning = false;
    });

    constexpr int frames = 400;
    juce::StringArray got;
    for (int i = 0; i < frames; ++i)
    {
        server->send (numbered (i, 10000));
        if (i == frames / 2)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, nullptr, 0);
        }
        got.addArray (receive (*reader, 1));
    }
    churn.join();

    ASSERT_EQ (got.size(), frames);
    for (int i = 0; i < frames; ++i)
        ASSERT_EQ (numberOf (got[i]), i);
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return server->getNumConnections() == 1; }, 30000));
    EXPECT_FALSE (churning.load());
}
