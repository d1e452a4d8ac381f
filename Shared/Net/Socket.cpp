#include "Net/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Net
{
namespace
{
// Port and address are stored in network byte order; the port is cut to 16 bits.
sockaddr_in loopback (int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    return address;
}

// Waits for the events on one descriptor; false on time-out. EINTR restarts with the time left.
bool waitFor (int fd, short events, int timeoutMs, short& revents)
{
    // The deadline is fixed once, so a wait interrupted by a signal resumes with the time left
    // rather than the full time-out again.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    for (;;)
    {
        pollfd p { fd, events, 0 };
        // A negative time-out waits forever; otherwise the time left is clamped at 0, so a late
        // retry polls once without blocking.
        const int wait = timeoutMs < 0 ? -1 : juce::jmax (0, (int) (deadline - juce::Time::getMillisecondCounterHiRes()));
        const int result = ::poll (&p, 1, wait);
        if (result > 0)
        {
            revents = p.revents;
            return true;
        }
        if (result == 0)
            return false;
        // Any other poll failure is reported as ready with POLLERR, so callers treat it as a
        // broken connection rather than a time-out.
        if (errno != EINTR)
        {
            revents = POLLERR;
            return true;
        }
    }
}
} // namespace

Socket& Socket::operator= (Socket&& other) noexcept
{
    // Without this check, moving a socket into itself would close the descriptor before release()
    // could hand it back.
    if (this != &other)
    {
        close();
        fd = other.release();
    }
    return *this;
}

Socket Socket::listenOnLoopback (int backlog)
{
    // SOCK_NONBLOCK lets acceptPending return at once when nothing is queued; SOCK_CLOEXEC keeps
    // the descriptor out of child processes.
    Socket s (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (! s.isOpen())
        return {};

    // Port 0 asks the kernel for a free port, and getLocalPort reads it back; returning {}
    // destroys s and closes its descriptor.
    const auto address = loopback (0);
    if (::bind (s.fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (s.fd, backlog) != 0 || s.getLocalPort() == 0)
        return {};
    return s;
}

Socket Socket::connectToLoopback (int port, int timeoutMs)
{
    if (port < 1 || port > 65535)
        return {};

    Socket s (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (! s.isOpen())
        return {};

    const auto address = loopback (port);
    // A non-blocking connect may finish at once (it returns 0) and skip the wait; otherwise it
    // returns EINPROGRESS and the socket becomes writable when the attempt ends.
    if (::connect (s.fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        short revents = 0;
        if (errno != EINPROGRESS || ! waitFor (s.fd, POLLOUT, timeoutMs, revents))
            return {};

        int error = 0;
        socklen_t length = sizeof (error);
        // Writability only means the attempt ended; SO_ERROR holds its outcome, such as
        // ECONNREFUSED when nothing listens on the port.
        if (::getsockopt (s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return {};
    }

    // The socket becomes blocking only now, so timeoutMs bounds the connect and nothing later.
    s.setBlocking (true);
    s.setNoDelay();
    return s;
}

Socket Socket::acceptPending()
{
    for (;;)
    {
        // With nothing pending, accept4 fails with EAGAIN and the returned Socket is not open, so
        // callers must check isOpen().
        const int accepted = ::accept4 (fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted >= 0 || errno != EINTR)
            return Socket (accepted);
    }
}

int Socket::getLocalPort() const
{
    sockaddr_in address {};
    socklen_t length = sizeof (address);
    if (fd < 0 || ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        return 0;
    return ntohs (address.sin_port);
}

void Socket::setBlocking (bool shouldBlock)
{
    // Reading the flags first keeps the other status flags; if F_GETFL fails, nothing changes.
    const int flags = ::fcntl (fd, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl (fd, F_SETFL, shouldBlock ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

void Socket::setNoDelay()
{
    // Small messages go out at once: a parameter move must not wait for the next one.
    int one = 1;
    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
}

void Socket::setReceiveBufferSize (int bytes)
{
    ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof (bytes));
}

long Socket::sendAvailable (const void* data, size_t size)
{
    for (;;)
    {
        // MSG_DONTWAIT keeps this call from blocking even on a socket made blocking by
        // connectToLoopback; MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
        const auto sent = ::send (fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return (long) sent;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool Socket::sendAll (const void* data, size_t size, int timeoutMs)
{
    // One deadline covers the whole message: with 1000 ms allowed and 400 ms already spent, the
    // next poll waits at most 600 ms.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    const auto* bytes = static_cast<const char*> (data);
    while (size > 0)
    {
        const auto sent = sendAvailable (bytes, size);
        if (sent < 0)
            return false;
        bytes += sent;
        size -= (size_t) sent;
        // This stops before polling, so a send that has finished never waits.
        if (size == 0)
            break;

        short revents = 0;
        const int left = (int) (deadline - juce::Time::getMillisecondCounterHiRes());
        if (left <= 0 || ! waitFor (fd, POLLOUT, left, revents) || (revents & (POLLERR | POLLHUP)) != 0)
            return false;
    }
    return true;
}

Socket::Received Socket::receive (void* destination, size_t capacity, size_t& bytesRead, int timeoutMs)
{
    bytesRead = 0;
    if (fd < 0)
        return Received::failed;

    // A time-out of 0 skips the poll and tries recv straight away; after an error or hang-up wakes
    // the poll, recv reports it as closed or failed.
    if (timeoutMs != 0)
    {
        short revents = 0;
        if (! waitFor (fd, POLLIN, timeoutMs, revents))
            return Received::nothingYet;
    }

    for (;;)
    {
        const auto got = ::recv (fd, destination, capacity, MSG_DONTWAIT);
        if (got > 0)
        {
            bytesRead = (size_t) got;
            return Received::data;
        }
        if (got == 0)
            return Received::closed;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Received::nothingYet : Received::failed;
    }
}

void Socket::shutdownBoth()
{
    if (fd >= 0)
        ::shutdown (fd, SHUT_RDWR);
}

void Socket::close()
{
    if (fd >= 0)
        ::close (fd);
    // Resetting to -1 stops the destructor from closing a descriptor number that may already
    // belong to something else.
    fd = -1;
}

int Socket::release()
{
    // The caller takes over the descriptor; this object no longer closes it.
    const int d = fd;
    fd = -1;
    return d;
}
} // namespace Net
