// Local peers of another user: a process running as "nobody" that connects to a Leader's port,
// floods it, or listens on the port a Follower is told to link to. The system's socket table,
// which tells them apart, is read from hand-made text first.
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Net/FakeLeader.h"
#include "Net/NetTestSupport.h"
#include "Net/Server.h"
#include "Net/SocketTable.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using KorvelTest::LinkLog;
using KorvelTest::MessageLog;
using KorvelTest::PluginHost;
using Net::SocketTable;

namespace
{
// Upper bound in milliseconds for every wait in these tests: the poll in readUntilClosed and each
// PluginHost::waitUntil, so a broken server fails a test after 30 seconds instead of hanging it.
constexpr int hangGuardMs = 30000;

// Builds a table address from dotted text and a host-order port; htons puts the port in network
// order, as a sockaddr_in holds it, before SocketTable::Address::fromIPv4 converts it.
SocketTable::Address v4 (const char* dotted, int port)
{
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = htons ((uint16_t) port);
    ::inet_pton (AF_INET, dotted, &in.sin_addr);
    return SocketTable::Address::fromIPv4 (in);
}

// Counters the child writes and the test reads, in memory both processes share.
struct Shared
{
    // Atomics, because the child increments them while the test thread polls them from another
    // process.
    std::atomic<int> closedUnserved { 0 }, gotBytes { 0 }, accepted { 0 }, failed { 0 };
    std::atomic<int> port { 0 };
};

struct SharedCounters
{
    SharedCounters()
    {
        // An anonymous MAP_SHARED mapping made before fork stays the same memory in parent and
        // child, unlike the rest of the copied address space; placement new then constructs the
        // counters in it.
        void* m = ::mmap (nullptr, sizeof (Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // On failure shared stays null, which LocalPeers::SetUp asserts against before any test
        // touches it.
        shared = m == MAP_FAILED ? nullptr : new (m) Shared();
    }
    ~SharedCounters()
    {
        if (shared != nullptr)
            ::munmap (shared, sizeof (Shared));
    }
    Shared* shared = nullptr;
};

/** A child process that runs body as the given user (its group too, no supplementary groups).
    The child of a threaded process may only make system calls: body must keep to them. */
template <typename Body>
pid_t forkAs (uid_t uid, gid_t gid, Body body)
{
    // fork returns 0 in the child, so only the parent takes this return; a failed fork returns -1
    // here, which each test's ASSERT_GT (child, 0) catches.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Supplementary groups and the group are dropped before the user, because once the uid is no
    // longer root the later calls would be refused; exit status 90 marks a child that could not
    // switch. When uid is already this user nothing is changed.
    if (uid != ::geteuid() && (::setgroups (0, nullptr) != 0 || ::setgid (gid) != 0 || ::setuid (uid) != 0))
        ::_exit (90);
    // _exit rather than exit, so the child does not run the parent's exit handlers or flush
    // buffers it inherited a copy of.
    body();
    ::_exit (0);
}

// SIGKILL, because several children loop forever; waitpid then reaps the child so no zombie
// outlives the test.
void stop (pid_t child)
{
    ::kill (child, SIGKILL);
    ::waitpid (child, nullptr, 0);
}

int connectTo (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (fd >= 0 && ::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
        return fd;
    if (fd >= 0)
        ::close (fd);
    return -1;
}

// What the peer got before its connection ended: counted as closed unserved, or as bytes.
void readUntilClosed (int fd, Shared& counters)
{
    // Waits at most hangGuardMs for the first event, then reads one byte.
    pollfd p { fd, POLLIN, 0 };
    char byte = 0;
    // recv returning 0 is an orderly close with nothing sent before it. Any other result, whether
    // a byte, an error or the poll timing out, lands in gotBytes, so the tests' checks that
    // gotBytes is 0 rule all of those out too.
    if (::poll (&p, 1, hangGuardMs) == 1 && ::recv (fd, &byte, 1, 0) == 0)
        ++counters.closedUnserved;
    else
        ++counters.gotBytes;
}

// Every Follower that connects hears one message at once, as from a Leader's full state.
struct Greeter : Net::Server::Listener
{
    // Records every index the server reports and greets it; Followers recognise the greeting in
    // their logs as "ListName hello".
    void connectionAdded (int index) override
    {
        indices.add (index);
        // server is set only after the Net::Server is built around this listener, so a callback
        // before that point records the index without sending.
        if (server != nullptr)
            server->send (Net::KorvelProtocol::encodeListName ("hello"), index);
    }
    Net::Server* server = nullptr;
    juce::Array<int> indices;
};

struct LocalPeers : ::testing::Test
{
    LocalPeers() { KorvelTest::freshDataFolder(); }

    void SetUp() override
    {
        // Only root can setuid to another user in forkAs.
        if (::geteuid() != 0)
            GTEST_SKIP() << "running a peer as another user needs root";
        const auto* nobody = ::getpwnam ("nobody");
        if (nobody == nullptr)
            GTEST_SKIP() << "there is no user \"nobody\" to run a peer as";
        other = nobody->pw_uid;
        otherGroup = nobody->pw_gid;
        // An ASSERT in SetUp ends the test before its body runs if the shared mapping could not be
        // made.
        ASSERT_NE (counters.shared, nullptr);
    }

    uid_t other = 0;
    gid_t otherGroup = 0;
    SharedCounters counters;
};
} // namespace

//==============================================================================
TEST (SocketTable, readsTheKernelsTextAndTellsOwnersAndListeners)
{
    // As the kernel writes it on a little-endian machine; the tcp6 rows hold IPv4-mapped and
    // wildcard addresses.
    SocketTable table;
    // Rows 0 to 5 are well formed; row 6 has a port that is not hex and row 7 stops after the
    // state, so both must be dropped, as must the heading and the garbage line.
    table.addRows ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                   "   0: 0100007F:C093 00000000:0000 0A 00000000:00000001 00:00000000 00000000 65534        0 3490880 2 0 10\n"
                   "   1: 0100007F:C093 0100007F:DC34 01 00000000:00000000 00:00000000 00000000 65534        0 0 1 0 20 0 0 1\n"
                   "   2: 0100007F:DC34 0100007F:C093 01 00000000:00000000 00:00000000 00000000     0        0 3490881 2 0 20\n"
                   "   3: 0100007F:DC35 0100007F:C093 06 00000000:00000000 03:000002C2 00000000     0        0 0 3 0\n"
                   "   4: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 777 1 0\n"
                   "   5: 0200007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 778 1 0\n"
                   "   6: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 779 1 0\n"
                   "   7: 0100007F:1F92 00000000:0000 0A\n"
                   "garbage\n");
    // Rows from the IPv6 table go into the same table, where the test expects IPv4-mapped rows to
    // be matched as IPv4 sockets.
    table.addRows ("  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                   "   0: 0000000000000000FFFF00000100007F:E001 0000000000000000FFFF00000100007F:C093 01 00000000:00000000 00:00000000 00000000  1001        0 901 1 0\n"
                   "   1: 00000000000000000000000000000000:1F93 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 902 1 0\n"
                   "   2: 00000000000000000000000001000000:1F94 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 903 1 0\n");
    // Six good IPv4 rows plus three IPv6 rows give 9.
    ASSERT_EQ (table.getRows().size(), 9u) << "the heading lines, the bad port, the short row and the garbage are skipped";

    struct Owner
    {
        const char* what;
        SocketTable::Address local, remote;
        juce::int64 uid;
    };
    // ownerOf matches a local and remote pair and returns that socket's uid, or -1 when there is
    // no matching row or the row shows no owner; the accepted end takes its uid from its
    // listener's row.
    const std::vector<Owner> owners {
        { "the connecting end of a connection", v4 ("127.0.0.1", 0xDC34), v4 ("127.0.0.1", 0xC093), 0 },
        { "the accepted end, owned as its listener", v4 ("127.0.0.1", 0xC093), v4 ("127.0.0.1", 0xDC34), 65534 },
        { "an IPv4-mapped socket of the other family", v4 ("127.0.0.1", 0xE001), v4 ("127.0.0.1", 0xC093), 1001 },
        { "a socket in its time-wait shows no owner", v4 ("127.0.0.1", 0xDC35), v4 ("127.0.0.1", 0xC093), -1 },
        { "the other way round is another socket", v4 ("127.0.0.1", 0xC093), v4 ("127.0.0.1", 0xDC35), -1 },
        { "another address", v4 ("127.0.0.2", 0xDC34), v4 ("127.0.0.1", 0xC093), -1 },
    };
    for (const auto& o : owners)
        EXPECT_EQ (table.ownerOf (o.local, o.remote), o.uid) << o.what;

    struct Listening
    {
        const char* what;
        int port;
        std::vector<juce::uint64> inodes;
    };
    const std::vector<Listening> listening {
        { "on 127.0.0.1", 0xC093, { 3490880 } },
        { "on every IPv4 address", 0x1F90, { 777 } },
        { "on 127.0.0.2, which 127.0.0.1 does not reach", 0x1F91, {} },
        { "on every address of both families", 0x1F93, { 902 } },
        { "on ::1 only", 0x1F94, {} },
        { "nothing", 0x1F95, {} },
    };
    for (const auto& l : listening)
    {
        std::vector<juce::uint64> inodes;
        for (const auto& row : table.listenersOn (l.port))
            inodes.push_back (row.inode);
        EXPECT_EQ (inodes, l.inodes) << l.what;
    }
}

TEST (SocketTable, theSystemsTableShowsThisProcessesSockets)
{
    auto listener = Net::Socket::listenOnLoopback (4);
    ASSERT_TRUE (listener.isOpen());
    const auto port = listener.getLocalPort();
    // The inode ties a descriptor to its row in the system's table, which is how the table tells
    // this process's own sockets apart.
    const auto inode = SocketTable::inodeOf (listener.descriptor());
    EXPECT_NE (inode, 0u);
    EXPECT_EQ (SocketTable::ownListenersOn (port), std::vector<juce::uint64> { inode });

    // The kernel's answer and the text tables agree.
    for (const bool fromText : { true, false })
    {
        SocketTable table;
        // read fills the table from the text tables and readListeners asks the kernel; each must
        // find exactly this one listener, owned by this user and bound to loopback.
        ASSERT_TRUE (fromText ? table.read() : table.readListeners());
        const auto listeners = table.listenersOn (port);
        ASSERT_EQ (listeners.size(), 1u) << fromText;
        EXPECT_EQ (listeners[0].inode, inode);
        EXPECT_EQ (listeners[0].uid, SocketTable::ownUser());
        EXPECT_EQ (listeners[0].local, SocketTable::Address::loopback (port));
    }

    auto client = Net::Socket::connectToLoopback (port, 1000);
    ASSERT_TRUE (client.isOpen());
    Net::Socket accepted;
    // Retries acceptPending until it yields an open socket, or gives up after the hang guard.
    ASSERT_TRUE (PluginHost::waitUntil ([&] { accepted = listener.acceptPending(); return accepted.isOpen(); }, hangGuardMs));
    // Both ends of a connection made inside this process belong to this process's user.
    EXPECT_TRUE (SocketTable::peerIsOwnUser (accepted.descriptor()));
    EXPECT_TRUE (SocketTable::peerIsOwnUser (client.descriptor()));

    listener.close();
    // Once the listener is closed its row is gone, so no listener of ours is left on the port.
    EXPECT_TRUE (SocketTable::ownListenersOn (port).empty());
    EXPECT_FALSE (SocketTable::peerIsOwnUser (listener.descriptor())) << "a closed socket has no peer";
}

//==============================================================================
TEST_F (LocalPeers, aPeerOfAnotherUserIsClosedWithNothingSentAndNeverCounted)
{
    Greeter greeter;
    Net::Server server (greeter);
    greeter.server = &server;
    ASSERT_TRUE (server.start (-1, {}));
    const int port = server.getPort();

    struct Case
    {
        const char* what;
        bool otherUser;
    };
    // Both cases run the same child code and differ only in the user it runs as.
    for (const auto& c : { Case { "a process of another user", true }, Case { "a process of this user", false } })
    {
        auto& shared = *counters.shared;
        // The counters live on across cases and across tests in the shared mapping, so each case
        // starts them at zero.
        shared.closedUnserved = shared.gotBytes = shared.failed = 0;
        const auto before = greeter.indices.size();

        // The lambda captures by reference: in the child, port and the stack values are its own
        // copies, while shared points into the mapping, so its increments reach the test.
        const auto child = forkAs (c.otherUser ? other : ::geteuid(), c.otherUser ? otherGroup : ::getegid(), [&]
        {
            const int fd = connectTo (port);
            if (fd < 0)
                ++shared.failed;
            else
                readUntilClosed (fd, shared);
        });
        ASSERT_GT (child, 0);

        if (c.otherUser)
        {
            // Waits for the child to report any outcome at all before checking which one it was.
            ASSERT_TRUE (PluginHost::waitUntil ([&] { return shared.closedUnserved + shared.gotBytes + shared.failed > 0; }, hangGuardMs));
            EXPECT_EQ (shared.closedUnserved.load(), 1) << c.what;
            EXPECT_EQ (shared.gotBytes.load(), 0) << c.what;
            // Gives a late connectionAdded time to arrive before checking that none came.
            PluginHost::pumpMessages (200);
            EXPECT_EQ (greeter.indices.size(), before) << "never reported as a Follower";
            EXPECT_EQ (server.getNumConnections(), 0);
        }
        else
        {
            // The same child as this user is served: the check tells users apart, not processes.
            ASSERT_TRUE (PluginHost::waitUntil ([&] { return greeter.indices.size() > before; }, hangGuardMs));
            // The greeting sent on connectionAdded is the byte the child counts.
            ASSERT_TRUE (PluginHost::waitUntil ([&] { return shared.gotBytes > 0; }, hangGuardMs));
            EXPECT_EQ (shared.closedUnserved.load(), 0);
        }
        EXPECT_EQ (shared.failed.load(), 0) << c.what;
        // The child has usually exited already; stop reaps it either way.
        stop (child);
    }
}

TEST_F (LocalPeers, realFollowersStillLinkWhileAnotherUserHammersThePort)
{
    Greeter greeter;
    Net::Server server (greeter);
    greeter.server = &server;
    ASSERT_TRUE (server.start (-1, {}));
    const int port = server.getPort();
    // The Followers link by this group id, and the test expects the first entry to get id 1.
    const int group = server.getEntry().id;
    ASSERT_EQ (group, 1);

    // More connections at once than the cap allows, again and again.
    auto& shared = *counters.shared;
    // Sixteen more than the server's cap, so if connections from another user held slots, the real
    // Followers would find the cap already reached.
    constexpr int crowd = Net::Server::maxConnections + 16;
    const auto child = forkAs (other, otherGroup, [&]
    {
        int fds[crowd];
        for (;;)
        {
            // Every connection is opened before any is read, so the whole crowd is pending on the
            // server at once.
            for (int i = 0; i < crowd; ++i)
                fds[i] = connectTo (port);
            for (int i = 0; i < crowd; ++i)
            {
                if (fds[i] < 0)
                    ++shared.failed;
                else
                {
                    readUntilClosed (fds[i], shared);
                    ::close (fds[i]);
                }
            }
        }
    });
    ASSERT_GT (child, 0);
    // The Followers link only after at least one full round of the flood has been closed unserved.
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return shared.closedUnserved >= crowd; }, hangGuardMs));

    // The Followers' own client, each linking through the registry to the Leader's group.
    constexpr int followers = 8;
    std::vector<std::unique_ptr<MessageLog>> logs;
    std::vector<std::unique_ptr<Net::Client>> clients;
    for (int i = 0; i < followers; ++i)
    {
        logs.push_back (std::make_unique<MessageLog>());
        clients.push_back (std::make_unique<Net::Client> (*logs.back()));
        clients.back()->link (group, -1);
    }
    // Snapshot taken while the Followers link; the check below needs a full round more than this.
    const auto hammeredBefore = shared.closedUnserved.load();
    EXPECT_TRUE (PluginHost::waitUntil ([&]
    {
        return std::all_of (logs.begin(), logs.end(), [] (const auto& log) { return log->lines.contains ("ListName hello"); });
    }, hangGuardMs));
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return shared.closedUnserved > hammeredBefore + crowd; }, hangGuardMs))
        << "the flood went on meanwhile";
    stop (child);

    // Every flood connection was closed with nothing sent, and all 8 slots went to the Followers.
    EXPECT_EQ (shared.gotBytes.load(), 0) << "no peer of another user ever got a byte";
    EXPECT_EQ (server.getNumConnections(), followers);
    EXPECT_EQ (greeter.indices.size(), followers);
    for (const auto& c : clients)
        EXPECT_TRUE (c->isConnected());
}

TEST_F (LocalPeers, aFollowerRefusesAListenerOfAnotherUserOnItsLeadersPort)
{
    struct Case
    {
        const char* what;
        bool otherUser;
        const char* outcome;
        int accepted;
    };
    // The same listener is refused when it runs as another user and linked to when it runs as this
    // user.
    const std::vector<Case> cases {
        { "another user's process squatting the port", true, "linkFailed", 0 },
        { "a process of this user", false, "linked 4", 1 },
    };

    for (const auto& c : cases)
    {
        auto& shared = *counters.shared;
        // The counters are reset so that a port left over from the previous case does not pass the
        // wait below.
        shared.port = 0;
        shared.accepted = 0;

        // It listens where the registry says group 4's Leader is, and takes whatever comes.
        const auto child = forkAs (c.otherUser ? other : ::geteuid(), c.otherUser ? otherGroup : ::getegid(), [&]
        {
            // The address is zero-initialised, so its port is 0 and bind takes any free port;
            // getsockname reads back the port it got.
            const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
            socklen_t length = sizeof (address);
            // Any failure ends the child with status 91, so the wait for shared.port fails instead
            // of linking to nothing.
            if (::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0 || ::listen (fd, 8) != 0
                || ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
                ::_exit (91);
            // Published only after listen, so the port the registry receives is already listening.
            shared.port = ntohs (address.sin_port);
            for (;;)
                if (::accept (fd, nullptr, nullptr) >= 0)
                    ++shared.accepted;
        });
        ASSERT_GT (child, 0);
        ASSERT_TRUE (PluginHost::waitUntil ([&] { return shared.port > 0; }, hangGuardMs));

        Net::Broadcast registry;
        // Points group 4 of the registry at the child's listener.
        ASSERT_TRUE (registry.registerEntry ({ 4, "Squatted", shared.port.load() }, true));

        MessageLog messages;
        Net::Client client (messages);
        LinkLog log (client);
        client.link (4, 3);
        ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.lines.contains (c.outcome); }, hangGuardMs)) << c.what;
        // Exactly two log lines, so a refused link is not followed by a retry or a later success.
        EXPECT_EQ (log.lines, juce::StringArray ({ "linking 4", c.outcome })) << c.what;
        // The squatter is not even connected to: the check comes before the connect.
        EXPECT_TRUE (PluginHost::waitUntil ([&] { return shared.accepted == c.accepted; }, hangGuardMs)) << c.what;
        EXPECT_EQ (shared.accepted.load(), c.accepted) << c.what;

        // Cleanup runs before the next case: the client lets go of the port, the child is killed
        // and reaped, and group 4 is removed so it can be registered again.
        client.disconnect (false);
        stop (child);
        registry.removeEntry (4);
    }
}
