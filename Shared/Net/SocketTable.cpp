/*
 * Finds which user owns the TCP socket at the other end of a loopback connection, or the sockets
 * listening on a port that loopback reaches, so the caller can require its own effective user.
 * Rows come first from the kernel's sock_diag netlink interface through askKernel and rowOf. When
 * that interface can't answer, they come from the /proc/net/tcp and tcp6 text tables through
 * readWhole, addRows and the parse helpers. Every address is kept as 16 bytes, with IPv4 in the
 * mapped ::ffff:a.b.c.d form, so rows of both families compare directly. The static queries each
 * fill a fresh table and then filter it with ownerOf or listenersOn.
 */
#include "Net/SocketTable.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace Net
{
namespace
{
// Far above any machine's socket count (about 150 bytes a socket); a table past it is not read.
constexpr size_t maxTableBytes = 64u * 1024u * 1024u;

// Reads in 16 KiB chunks until end of file, retrying reads cut short by a signal; returns false if
// the file can't be opened, a read fails, or the text grows past maxTableBytes.
bool readWhole (const char* path, std::string& text)
{
    const int fd = ::open (path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;

    text.clear();
    char buffer[16384];
    bool ok = true;
    for (;;)
    {
        const auto got = ::read (fd, buffer, sizeof (buffer));
        if (got > 0)
        {
            text.append (buffer, (size_t) got);
            if (text.size() > maxTableBytes)
            {
                ok = false;
                break;
            }
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // A read returns 0 at end of file, which is success, and a negative value on a real error.
        ok = got == 0;
        break;
    }
    ::close (fd);
    return ok;
}

//==============================================================================
// The kernel's socket diagnostics (what ss asks): an exact lookup of one connection and a list of
// the listening sockets, without walking every socket of the machine as the text tables do.
enum class Diag
{
    answered,
    noSuchSocket,
    unavailable
};

template <typename Each>
Diag askKernel (const inet_diag_req_v2& request, bool list, Each&& each)
{
    // If the netlink socket can't be made, the lookup is unavailable, and callers fall back to the
    // text tables.
    const int fd = ::socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return Diag::unavailable;

    // The kernel answers at once; a wait past this means no answer is coming.
    timeval limit { 1, 0 };
    ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof (limit));

    // The request is a netlink header followed directly by the inet_diag request, sent as one
    // message whose length covers both.
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message {};
    message.header.nlmsg_len = sizeof (message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for every matching socket; without it, the kernel looks up only the one
    // socket named in request.id.
    message.header.nlmsg_flags = (juce::uint16) (NLM_F_REQUEST | (list ? NLM_F_DUMP : 0));
    message.header.nlmsg_seq = 1;
    message.body = request;

    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    auto result = Diag::unavailable;
    // The result stays unavailable unless the kernel ends with NLMSG_DONE, reports ENOENT, or a
    // single lookup delivers its row; a short send, a receive error or the one-second time-out
    // leave it unavailable, even after some rows of a dump have gone to each.
    if (::sendto (fd, &message, sizeof (message), 0, reinterpret_cast<const sockaddr*> (&kernel), sizeof (kernel)) == (ssize_t) sizeof (message))
    {
        alignas (nlmsghdr) char buffer[32768];
        for (bool done = false; ! done;)
        {
            const auto got = ::recv (fd, buffer, sizeof (buffer), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;

            auto length = (unsigned int) got;
            // One recv can carry several messages; NLMSG_OK and NLMSG_NEXT walk them while the
            // remaining length still holds a whole header.
            for (auto* h = reinterpret_cast<nlmsghdr*> (buffer); NLMSG_OK (h, length); h = NLMSG_NEXT (h, length))
            {
                if (h->nlmsg_type == NLMSG_DONE)
                {
                    result = Diag::answered;
                    done = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR)
                {
                    const auto* error = static_cast<const nlmsgerr*> (NLMSG_DATA (h));
                    // Only ENOENT is told apart, so the caller knows that the socket doesn't
                    // exist; any other error counts as unavailable.
                    if (h->nlmsg_len >= NLMSG_LENGTH (sizeof (nlmsgerr)) && error->error == -ENOENT)
                        result = Diag::noSuchSocket;
                    done = true;
                    break;
                }
                // A message too short to hold an inet_diag_msg is skipped rather than read past
                // its end.
                if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH (sizeof (inet_diag_msg)))
                {
                    each (*static_cast<const inet_diag_msg*> (NLMSG_DATA (h)));
                    if (! list)
                    {
                        result = Diag::answered;
                        done = true;
                        break;
                    }
                }
            }
        }
    }
    ::close (fd);
    return result;
}

SocketTable::Row rowOf (const inet_diag_msg& m)
{
    SocketTable::Row row;
    // An IPv4 address becomes ::ffff:a.b.c.d, with bytes 10 and 11 set to 0xff and the four
    // address bytes at 12 to 15; IPv6 copies all 16 bytes, and the port is converted from network
    // order.
    const auto address = [&] (const __be32* words, __be16 port)
    {
        SocketTable::Address a;
        if (m.idiag_family == AF_INET)
        {
            a.bytes[10] = a.bytes[11] = 0xff;
            std::memcpy (a.bytes.data() + 12, words, 4);
        }
        else
            std::memcpy (a.bytes.data(), words, 16);
        a.port = ntohs (port);
        return a;
    };
    row.local = address (m.id.idiag_src, m.id.idiag_sport);
    row.remote = address (m.id.idiag_dst, m.id.idiag_dport);
    row.state = m.idiag_state;
    row.uid = (juce::int64) m.idiag_uid;
    row.inode = m.idiag_inode;
    return row;
}

// Skips start characters, failing if the text ends first, then reads exactly length hex digits,
// where the terminator or any non-hex character fails; "1F90" read from 0 with length 4 gives
// 0x1F90, which is 8080.
bool parseHex (juce::StringRef text, int start, int length, juce::uint64& value)
{
    value = 0;
    auto p = text.text;
    for (int i = 0; i < start; ++i)
        if (p.getAndAdvance() == 0)
            return false;
    for (int i = 0; i < length; ++i)
    {
        const auto digit = juce::CharacterFunctions::getHexDigitValue (p.getAndAdvance());
        if (digit < 0)
            return false;
        value = (value << 4) | (juce::uint64) digit;
    }
    return true;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel prints each 32-bit word of
// the address as the number its bytes make in this machine's order, so copying the number back
// gives the bytes in network order.
bool parseAddress (const juce::String& text, SocketTable::Address& address)
{
    const int colon = text.indexOfChar (':');
    // The colon follows 8 hex digits for tcp or 32 for tcp6, and exactly four port digits come
    // after it, so "0100007F:1F90" has its colon at 8 and a length of 13.
    if ((colon != 8 && colon != 32) || text.length() != colon + 5)
        return false;

    address = {};
    if (colon == 8)
    {
        address.bytes[10] = address.bytes[11] = 0xff;
    }
    for (int word = 0; word < colon / 8; ++word)
    {
        juce::uint64 value = 0;
        if (! parseHex (text, word * 8, 8, value))
            return false;
        const auto w = (juce::uint32) value;
        std::memcpy (address.bytes.data() + (colon == 8 ? 12 : word * 4), &w, 4);
    }

    juce::uint64 port = 0;
    if (! parseHex (text, colon + 1, 4, port))
        return false;
    address.port = (int) port;
    return true;
}

bool parseDecimal (const juce::String& text, juce::uint64& value)
{
    // Empty text, signs and anything over 19 digits are rejected before the conversion.
    if (text.isEmpty() || text.length() > 19 || ! text.containsOnly ("0123456789"))
        return false;
    value = (juce::uint64) text.getLargeIntValue();
    return true;
}

// Where a connection to 127.0.0.1 arrives: a socket bound to it, to any IPv4 address, or to any
// address of both families.
bool reachesLoopback (const SocketTable::Address& local)
{
    // Built on the first call; only the bytes are compared, so the row's port doesn't matter here.
    static const auto loopback = SocketTable::Address::loopback (0).bytes;
    SocketTable::Address anyV4;
    anyV4.bytes[10] = anyV4.bytes[11] = 0xff;
    const std::array<juce::uint8, 16> anyV6 {};
    return local.bytes == loopback || local.bytes == anyV4.bytes || local.bytes == anyV6;
}
} // namespace

SocketTable::Address SocketTable::Address::fromIPv4 (const sockaddr_in& in)
{
    Address a;
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy (a.bytes.data() + 12, &in.sin_addr.s_addr, 4);
    a.port = ntohs (in.sin_port);
    return a;
}

SocketTable::Address SocketTable::Address::loopback (int port)
{
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_port = htons ((uint16_t) port);
    in.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    return fromIPv4 (in);
}

// If the IPv4 query isn't answered, IPv6 is skipped and read() rebuilds the whole table from
// /proc, clearing any partial rows; if only the IPv6 query goes unanswered, the IPv4 rows are
// kept.
bool SocketTable::readListeners()
{
    rows.clear();
    bool any = false;
    for (const auto family : { AF_INET, AF_INET6 })
    {
        inet_diag_req_v2 request {};
        request.sdiag_family = (juce::uint8) family;
        request.sdiag_protocol = IPPROTO_TCP;
        // idiag_states is a bit mask indexed by TCP state, so only listening sockets come back.
        request.idiag_states = 1u << listening;
        if (askKernel (request, true, [this] (const inet_diag_msg& m) { rows.push_back (rowOf (m)); }) == Diag::answered)
            any = true;
        else if (family == AF_INET)
            break;
    }
    return any || read();
}

// Returns true if at least one of the two tables could be read, keeping whatever rows that table
// gave.
bool SocketTable::read()
{
    rows.clear();
    std::string text;
    bool any = false;
    for (const auto* path : { "/proc/net/tcp", "/proc/net/tcp6" })
        if (readWhole (path, text))
        {
            addRows (juce::String::fromUTF8 (text.data(), (int) text.size()));
            any = true;
        }
    return any;
}

// A line is skipped, without stopping the rest, when it has fewer than ten fields, is the heading,
// or has a field that fails to parse; fields 1, 2, 3, 7 and 9 give the local address, remote
// address, two-digit hex state, decimal uid and decimal inode.
void SocketTable::addRows (const juce::String& text)
{
    juce::StringArray lines;
    lines.addLines (text);
    for (const auto& line : lines)
    {
        juce::StringArray fields;
        fields.addTokens (line, " \t", {});
        fields.removeEmptyStrings();
        // "sl: local remote st tx:rx tr:when retransmits uid timeout inode ..."; the heading
        // line's first field has no colon.
        if (fields.size() < 10 || ! fields[0].endsWithChar (':'))
            continue;

        Row row;
        juce::uint64 state = 0, uid = 0;
        // A uid above 32 bits makes the row be rejected rather than narrowed.
        if (! parseAddress (fields[1], row.local) || ! parseAddress (fields[2], row.remote) || fields[3].length() != 2
            || ! parseHex (fields[3], 0, 2, state) || ! parseDecimal (fields[7], uid) || ! parseDecimal (fields[9], row.inode)
            || uid > 0xffffffffu)
            continue;
        row.state = (int) state;
        row.uid = (juce::int64) uid;
        rows.push_back (row);
    }
}

// Scans linearly and returns the uid of the first established row with exactly this local and
// remote pair; the -1 for no match can never equal ownUser(), since geteuid() is unsigned.
juce::int64 SocketTable::ownerOf (const Address& local, const Address& remote) const
{
    // Only a socket that is up: one closing or in its time-wait shows no owner of its own.
    for (const auto& row : rows)
        if (row.state == established && row.local == local && row.remote == remote)
            return row.uid;
    return -1;
}

std::vector<SocketTable::Row> SocketTable::listenersOn (int port) const
{
    std::vector<Row> found;
    for (const auto& row : rows)
        if (row.state == listening && row.local.port == port && reachesLoopback (row.local))
            found.push_back (row);
    return found;
}

//==============================================================================
juce::int64 SocketTable::ownUser()
{
    // A socket belongs to the user the process acts as when it makes it.
    return (juce::int64) ::geteuid();
}

// Only IPv4 connections are checked; anything else, or a descriptor that isn't connected, gives
// false.
bool SocketTable::peerIsOwnUser (int fd)
{
    sockaddr_in mine {}, peer {};
    socklen_t mineLength = sizeof (mine), peerLength = sizeof (peer);
    if (::getsockname (fd, reinterpret_cast<sockaddr*> (&mine), &mineLength) != 0
        || ::getpeername (fd, reinterpret_cast<sockaddr*> (&peer), &peerLength) != 0 || mine.sin_family != AF_INET
        || peer.sin_family != AF_INET)
        return false;

    // The peer's socket is the one at the peer's address whose own peer is this one.
    inet_diag_req_v2 request {};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    // The source is the peer and the destination is this end, which names the other side's socket
    // of the same connection, with fields kept in network order as in sockaddr_in; every state is
    // asked for, and ownerOf then requires established.
    request.id.idiag_sport = peer.sin_port;
    request.id.idiag_dport = mine.sin_port;
    request.id.idiag_src[0] = peer.sin_addr.s_addr;
    request.id.idiag_dst[0] = mine.sin_addr.s_addr;
    // INET_DIAG_NOCOOKIE makes the kernel match by addresses and ports alone.
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    SocketTable table;
    const auto asked = askKernel (request, false, [&] (const inet_diag_msg& m) { table.rows.push_back (rowOf (m)); });
    // noSuchSocket leaves the table empty and isn't retried from /proc, so it yields false; only
    // an unavailable kernel interface falls back to the text tables.
    if (asked == Diag::unavailable && ! table.read())
        return false;
    return table.ownerOf (Address::fromIPv4 (peer), Address::fromIPv4 (mine)) == ownUser();
}

// Returns the inodes of all listeners that reach loopback on the port, but only if each belongs to
// this user; the result is empty when the table can't be read, nobody listens, or any listener
// belongs to another user, and only that last case sets othersListen.
std::vector<juce::uint64> SocketTable::ownListenersOn (int port, bool* othersListen)
{
    if (othersListen != nullptr)
        *othersListen = false;

    SocketTable table;
    if (! table.readListeners())
        return {};

    std::vector<juce::uint64> inodes;
    for (const auto& row : table.listenersOn (port))
    {
        if (row.uid != ownUser())
        {
            if (othersListen != nullptr)
                *othersListen = true;
            return {};
        }
        inodes.push_back (row.inode);
    }
    return inodes;
}

juce::uint64 SocketTable::inodeOf (int fd)
{
    struct stat s {};
    // The inode from fstat is the number in the tables' inode column, so a caller can compare its
    // own descriptor with ownListenersOn; a negative descriptor, a failed fstat or anything that
    // isn't a socket gives 0.
    return fd >= 0 && ::fstat (fd, &s) == 0 && S_ISSOCK (s.st_mode) ? (juce::uint64) s.st_ino : 0;
}
} // namespace Net
