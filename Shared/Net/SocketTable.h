// The system's table of TCP sockets: which user owns the other end of a loopback connection, and
// which sockets listen on a port. Loopback TCP carries no peer credentials, so this is how a
// Leader and a Follower know that a peer is a process of their own user, and how the registry
// tells a live Leader's entry from one whose Leader has gone. The kernel's socket diagnostics
// answer a lookup directly; the text tables (/proc/net/tcp and tcp6), which list every socket of
// the machine and take long to read on a busy one, stand in where those cannot be asked.
#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <vector>

struct sockaddr_in;

namespace Net
{
class SocketTable
{
public:
    /** An address as the table keeps it: IPv6, an IPv4 address in its mapped form. */
    struct Address
    {
        std::array<juce::uint8, 16> bytes {};
        int port = 0;

        bool operator== (const Address& other) const { return bytes == other.bytes && port == other.port; }
        static Address fromIPv4 (const sockaddr_in& address);
        static Address loopback (int port);
    };

    struct Row
    {
        Address local, remote;
        int state = 0;
        juce::int64 uid = -1;
        juce::uint64 inode = 0;
    };

    // The kernel's state numbers.
    static constexpr int established = 1, listening = 10;

    /** Any thread. Reads the system's text tables afresh (every socket); false when none could
        be read. */
    bool read();
    /** Any thread. The listening sockets only, from the kernel's socket diagnostics, or from the
        text tables where those cannot be asked; false when neither answered. */
    bool readListeners();
    /** Any thread. Adds the rows of one table's text; a line that does not parse is skipped. */
    void addRows (const juce::String& text);
    const std::vector<Row>& getRows() const { return rows; }

    /** The owner of the established socket at local whose peer is remote; -1 when there is none. */
    juce::int64 ownerOf (const Address& local, const Address& remote) const;
    /** Every socket listening on the port that a connection to 127.0.0.1 reaches. */
    std::vector<Row> listenersOn (int port) const;

    //==============================================================================
    // The checks, each on the system's tables as they are now. Any thread.
    /** Whether the process at the other end of this connected loopback socket runs as this
        process's user. False when that cannot be told: a check that cannot be made fails closed. */
    static bool peerIsOwnUser (int connectedDescriptor);
    /** The inodes of the sockets listening on the port for 127.0.0.1; empty when there is none or
        when any of them belongs to another user (othersListen tells which). */
    static std::vector<juce::uint64> ownListenersOn (int port, bool* othersListen = nullptr);
    /** The inode of a socket's descriptor (what the table names it by); 0 when unknown. */
    static juce::uint64 inodeOf (int descriptor);
    /** This process's user as the table shows it. */
    static juce::int64 ownUser();

private:
    std::vector<Row> rows;
};
} // namespace Net
