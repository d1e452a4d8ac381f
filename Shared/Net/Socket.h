// A TCP socket on 127.0.0.1 that owns its descriptor. Sends never raise SIGPIPE: a plug-in must
// not change the host's signal handling, and a Follower that went away must not kill the host.
#pragma once

#include <juce_core/juce_core.h>

namespace Net
{
class Socket
{
public:
    Socket() = default;
    explicit Socket (int descriptor) : fd (descriptor) {}
    ~Socket() { close(); }
    Socket (Socket&& other) noexcept : fd (other.release()) {}
    Socket& operator= (Socket&& other) noexcept;

    /** Any thread. A listening socket on 127.0.0.1 with a port chosen by the system, not
        blocking; not open when that fails. */
    static Socket listenOnLoopback (int backlog);
    /** Any thread. Connects to 127.0.0.1:port within timeoutMs; the socket blocks afterwards.
        Not open when that fails. */
    static Socket connectToLoopback (int port, int timeoutMs);

    /** The owning thread. The next pending connection of a listening socket, not blocking. */
    Socket acceptPending();

    bool isOpen() const { return fd >= 0; }
    int descriptor() const { return fd; }
    /** The bound port, 0 when unknown. */
    int getLocalPort() const;

    void setBlocking (bool shouldBlock);
    void setNoDelay();
    void setReceiveBufferSize (int bytes);

    /** The owning thread. Sends what the socket takes now without waiting: the byte count, 0
        when it would have to wait, -1 when the connection is gone. */
    long sendAvailable (const void* data, size_t size);
    /** The owning thread. Sends everything, waiting up to timeoutMs in all; false on loss or
        time-out. */
    bool sendAll (const void* data, size_t size, int timeoutMs);

    /** The owning thread. Waits up to timeoutMs (0: not at all, -1: no limit) for bytes. */
    enum class Received
    {
        data,
        nothingYet,
        closed,
        failed
    };
    Received receive (void* destination, size_t capacity, size_t& bytesRead, int timeoutMs);

    void shutdownBoth();
    void close();
    int release();

private:
    int fd = -1;

    JUCE_DECLARE_NON_COPYABLE (Socket)
};
} // namespace Net
