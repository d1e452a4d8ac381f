#include "Net/Server.h"

#include "Net/Frame.h"
#include "Net/SocketTable.h"
#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Net
{
const char* const Server::bindFailedText = "Could not bind server.";
const char* const Server::noFreeGroupText = "All groups are already used by other Leaders.";
const char* const Server::registryFailedText = "Could not write the group registry.";

namespace
{
void report (const juce::String& what)
{
    juce::Logger::outputDebugString ("Leader server: " + what);
}

// Connections the system holds until they are accepted; beyond it a connect waits a whole
// second for its retry. Room for a burst of other users' peers (each refused at once) and the
// real Followers among them.
constexpr int listenBacklog = 256;
constexpr int idlePollMs = 1000;
// A connection's buffers keep their room between frames, but not a full state's worth.
constexpr size_t keptCapacity = 256 * 1024;

void release (std::vector<juce::uint8>& buffer)
{
    buffer.clear();
    if (buffer.capacity() > keptCapacity)
        std::vector<juce::uint8>().swap (buffer);
}
} // namespace

//==============================================================================
// One Follower's socket and its queue. The queue (pending) is filled by senders under the
// connection lock; the server's thread swaps it into `sending` and writes from there without
// the lock.
class Server::Connection
{
public:
    Connection (int i, Socket s) : index (i), socket (std::move (s)) {}

    const int index;
    Socket socket;

    // Under connectionLock.
    std::vector<juce::uint8> pending;
    size_t sendingBytes = 0;
    size_t largestFrame = 0;
    bool closeRequested = false;
    // The listener's items changed and not yet written for this connection, in change order.
    std::vector<bool> marked;
    std::vector<int> markedOrder;
    // Waiting for a full state (its queue was dropped): nothing goes out to it until then; the
    // listener is asked for it once, when the socket has taken what was already being sent.
    bool awaitingFullState = false;
    bool fullStateRequested = false;
    // Until its first full state, whose values are those of when it was made: a change marked
    // meanwhile goes after it, where the Follower applies it.
    bool valuesHeld = true;

    // The server's thread only (swapped under connectionLock).
    std::vector<juce::uint8> sending;
    size_t sendOffset = 0;
};

//==============================================================================
juce::String Server::groupLetter (int group)
{
    return juce::isPositiveAndNotGreaterThan (group, Broadcast::numGroups) && group >= 1
               ? juce::String::charToString ((juce::juce_wchar) (group + 64))
               : juce::String ("?");
}

juce::String Server::groupTakenText (int group)
{
    return "Group " + groupLetter (group) + " is already used by another Leader.";
}

Server::Server (Listener& l)
    : juce::Thread ("Korvel server"), listener (l)
{
    outbox.allocate ((size_t) outboxCapacity);
    // Made once here: senders on any thread use it while the registry thread starts the server.
    wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
    self = this;
    registryThread.repeat (refreshIntervalMs, [this] { refresh(); });
}

Server::~Server()
{
    // First: a registry job in progress may still hand a listening socket to the thread below.
    registryThread.stop();
    if (isThreadRunning())
    {
        signalThreadShouldExit();
        wake();
        stopThread (2000);
    }
    masterReference.clear();

    const std::lock_guard<std::mutex> sl (connectionLock);
    connections.clear();
    newListener.close();
    if (wakeFd >= 0)
        ::close (wakeFd);
}

Broadcast::Entry Server::getEntry() const
{
    const std::lock_guard<std::mutex> sl (entryLock);
    return entry;
}

juce::String Server::getLastError() const
{
    const std::lock_guard<std::mutex> sl (entryLock);
    return lastError;
}

void Server::setEntry (const Broadcast::Entry& newEntry)
{
    const std::lock_guard<std::mutex> sl (entryLock);
    entry = newEntry;
}

void Server::setLastError (const juce::String& text)
{
    const std::lock_guard<std::mutex> sl (entryLock);
    lastError = text;
}

//==============================================================================
bool Server::ensureThread()
{
    if (isThreadRunning())
        return true;
    return wakeFd >= 0 && startThread();
}

juce::String Server::registryFailed() const
{
    // What keeps this Leader out of the registry, where the folder says so (read-only, ...).
    const auto why = registry.getUnwritableReason();
    if (why.isEmpty())
        return registryFailedText;
    return juce::String (registryFailedText).dropLastCharacters (1) + ":\n" + why.substring (0, 1).toUpperCase() + why.substring (1) + ".";
}

bool Server::start (int group, const juce::String& name, juce::String* refused)
{
    const std::lock_guard<std::mutex> rl (registryLock);

    const auto previous = getEntry();
    setEntry ({});
    if (previous.isValid())
        registry.removeEntry (previous.id, previous.port);

    auto socket = Socket::listenOnLoopback (listenBacklog);
    if (! socket.isOpen() || ! ensureThread())
    {
        report ("could not listen on 127.0.0.1");
        setLastError (bindFailedText);
        return false;
    }

    const int port = socket.getLocalPort();
    // What tells this Leader's entry from one whose Leader has gone: this socket listening.
    const auto listener = SocketTable::inodeOf (socket.descriptor());
    {
        // The server's thread takes it over and closes the previous one; connections stay up.
        const std::lock_guard<std::mutex> cl (connectionLock);
        newListener = std::move (socket);
    }
    listeningPort = port;
    wake();

    group = Broadcast::sanitiseGroup (group);
    auto outcome = Broadcast::Outcome::done;

    bool wantedWasTaken = false;
    if (group != Broadcast::noGroup && name.isNotEmpty())
    {
        const Broadcast::Entry wanted { group, Broadcast::limitName (name), port, listener };
        if (registry.registerEntry (wanted, true, &outcome))
        {
            setEntry (wanted);
            return true;
        }
        if (outcome == Broadcast::Outcome::unavailable)
        {
            setLastError (registryFailed());
            return false;
        }
        wantedWasTaken = true;
    }

    // Listening without a group is not a start: nobody could find this Leader.
    const auto allocated = registry.allocateGroup (port, &outcome, listener);
    if (allocated.isValid())
    {
        if (wantedWasTaken && refused != nullptr)
            *refused = groupTakenText (group);
        setEntry (allocated);
        return true;
    }

    if (wantedWasTaken && outcome == Broadcast::Outcome::full)
        setLastError (groupTakenText (group));
    else
        setLastError (outcome == Broadcast::Outcome::full ? juce::String (noFreeGroupText) : registryFailed());
    return false;
}

bool Server::changeGroup (int group)
{
    const std::lock_guard<std::mutex> rl (registryLock);
    const auto current = getEntry();
    if (group == current.id)
        return true;

    if (Broadcast::sanitiseGroup (group) == Broadcast::noGroup || ! current.isValid())
    {
        KORVEL_INVARIANT_FAILED ("group change to a group outside 1..15, or while not registered");
        setLastError (groupTakenText (group));
        return false;
    }

    const Broadcast::Entry moved { group, current.name, current.port, current.listener };
    auto outcome = Broadcast::Outcome::done;
    if (! registry.registerEntry (moved, true, &outcome))
    {
        setLastError (outcome == Broadcast::Outcome::unavailable ? registryFailed() : groupTakenText (group));
        return false;
    }

    registry.removeEntry (current.id, current.port);
    closeAllConnections();
    setEntry (moved);
    return true;
}

void Server::setName (const juce::String& name)
{
    const std::lock_guard<std::mutex> rl (registryLock);
    auto current = getEntry();
    if (! current.isValid())
        return;

    // An entry without a name would be purged as invalid and the Leader would silently vanish.
    const auto effective = Broadcast::limitName (name.isNotEmpty() ? name : "Korvel " + juce::String (current.id));
    if (effective == current.name)
        return;

    // The file first: whoever sees the new name in the entry finds it there too.
    current.name = effective;
    registry.registerEntry (current, false);
    setEntry (current);
}

juce::Array<Broadcast::Entry> Server::getEntriesWithOwnRefreshed()
{
    refresh();
    return registry.getEntries();
}

void Server::refresh()
{
    const std::lock_guard<std::mutex> rl (registryLock);
    const auto current = getEntry();
    if (! current.isValid())
        return;

    auto outcome = Broadcast::Outcome::done;
    if (registry.registerEntry (current, false, &outcome) || outcome != Broadcast::Outcome::taken)
        return;

    // Our entry went from the file (removed by hand, or purged by an instance that cannot tell a
    // live Leader from a silent one) and another Leader took the group. Its
    // Followers belong to that Leader now: they are let go, find it and mirror it. This one goes
    // where a Leader without a group goes, on the same port.
    report ("group " + groupLetter (current.id) + " is now held by another Leader");
    closeAllConnections();
    const auto moved = registry.allocateGroup (current.port, nullptr, current.listener);
    const auto text = groupTakenText (current.id);
    setEntry (moved);
    setLastError (text);
    juce::MessageManager::callAsync ([weak = self, text, id = moved.id]
    {
        if (auto* server = weak.get())
            server->listener.groupTaken (text, id);
    });
}

bool Server::admit (const Socket& accepted)
{
    if (SocketTable::peerIsOwnUser (accepted.descriptor()))
        return true;

    // Whatever floods the port, one line a second says so.
    ++refusedPeers;
    const auto now = juce::Time::getMillisecondCounter();
    if (now - lastRefusalReport >= 1000)
    {
        report (juce::String (refusedPeers) + " connection(s) closed unserved: the peer is not a process of this user");
        refusedPeers = 0;
        lastRefusalReport = now;
    }
    return false;
}

//==============================================================================
void Server::wake()
{
    if (wakeFd < 0)
        return;
    const juce::uint64 one = 1;
    // Non-blocking: a counter already pending is wake-up enough.
    [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));
}

void Server::appendFrame (Connection& c, const void* payload, size_t size)
{
    if (c.closeRequested || c.awaitingFullState)
        return;

    const auto frameSize = Frame::headerSize + size;
    const auto queued = c.pending.size() + c.sendingBytes;
    const auto largest = juce::jmax (c.largestFrame, frameSize);
    if (queued > 0 && queued + frameSize > queueLimitBytes + largest)
    {
        // A Follower this far behind (stopped, or its host frozen) keeps its connection: what
        // waits for it gives way to a full state made once it reads again.
        report ("connection " + juce::String (c.index) + ": its Follower fell behind; it gets a full state once it reads");
        c.awaitingFullState = true;
        c.fullStateRequested = false;
        release (c.pending);
        ++resyncs;
        return;
    }

    c.largestFrame = largest;
    const auto offset = c.pending.size();
    c.pending.resize (offset + frameSize);
    Frame::writeHeader (c.pending.data() + offset, (juce::uint32) size);
    if (size > 0)
        std::memcpy (c.pending.data() + offset + Frame::headerSize, payload, size);
}

void Server::drainOutbox()
{
    // Under connectionLock: whatever the audio thread sent before now goes out first.
    while (outbox.pop ([this] (const OutboxItem& item)
                       {
                           for (auto& c : connections)
                               appendFrame (*c, item.bytes, item.size);
                       }))
    {
    }

    // A lost message leaves every Follower out of step. Closing its connection would cost it
    // its chain until it has linked and loaded again: the listener sends what was lost anew.
    if (outboxOverflowed.exchange (false))
    {
        report ("messages from the audio thread were lost; they are sent again");
        if (! lossPosted.exchange (true))
            juce::MessageManager::callAsync ([weak = self]
            {
                if (auto* server = weak.get())
                {
                    // Cleared first: a loss after this point is sent again by a job of its own.
                    server->lossPosted = false;
                    server->listener.messagesLost();
                }
            });
    }
}

void Server::collectListenerChanges()
{
    const auto items = juce::jmax (0, listener.getNumChangeItems());
    if (items == 0)
        return;
    if (collected.size() != (size_t) items)
        collected.assign ((size_t) items, 0);

    const auto count = listener.collectChanges (collected.data(), items);
    for (auto& c : connections)
    {
        if (c->closeRequested)
            continue;
        if (c->marked.size() != (size_t) items)
            c->marked.assign ((size_t) items, false);
        for (int i = 0; i < count; ++i)
        {
            const auto item = collected[(size_t) i];
            if (juce::isPositiveAndBelow (item, items) && ! c->marked[(size_t) item])
            {
                c->marked[(size_t) item] = true;
                c->markedOrder.push_back (item);
            }
        }
    }
}

void Server::writeMarked (Connection& c)
{
    if (c.closeRequested || c.awaitingFullState || c.valuesHeld || c.markedOrder.empty())
        return;

    ChangeWriter writer (*this, c);
    for (const auto item : c.markedOrder)
    {
        c.marked[(size_t) item] = false;
        listener.writeChange (item, writer);
    }
    c.markedOrder.clear();
}

size_t Server::getLargestQueue()
{
    const std::lock_guard<std::mutex> cl (connectionLock);
    size_t largest = 0;
    for (auto& c : connections)
        largest = juce::jmax (largest, c->pending.size() + c->sendingBytes);
    return largest;
}

void Server::closeAllConnections()
{
    {
        const std::lock_guard<std::mutex> cl (connectionLock);
        for (auto& c : connections)
            c->closeRequested = true;
    }
    wake();
}

void Server::send (const juce::MemoryBlock& payload, int connectionIndex)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    if (payload.getSize() > Frame::maxPayloadBytes)
    {
        KORVEL_INVARIANT_FAILED ("a message above the frame limit is not sent");
        return;
    }

    {
        const std::lock_guard<std::mutex> cl (connectionLock);
        drainOutbox();
        collectListenerChanges();

        bool found = connectionIndex == -1;
        for (auto& c : connections)
        {
            if (connectionIndex == -1)
            {
                // A change made before this frame (a plug-in's report in a slot about to move)
                // reaches the Followers before it.
                writeMarked (*c);
                appendFrame (*c, payload.getData(), payload.getSize());
            }
            else if (c->index == connectionIndex)
            {
                // The full state holds every value as it is now; what is marked follows it, so a
                // change made while it was being made is not lost to a Follower not synced yet.
                c->awaitingFullState = false;
                c->fullStateRequested = false;
                c->valuesHeld = false;
                appendFrame (*c, payload.getData(), payload.getSize());
                found = true;
            }
        }

        if (! found)
            report ("no connection " + juce::String (connectionIndex) + ": nothing sent");
    }
    wake();
}

bool Server::sendFromAnyThread (const void* payload, size_t size)
{
    if (! hasConnections())
        return true;
    if (size == 0 || size > maxAnyThreadPayload)
        return false;

    const bool queued = outbox.push ([payload, size] (OutboxItem& item)
    {
        item.size = (juce::uint32) size;
        std::memcpy (item.bytes, payload, size);
    });
    if (! queued)
        outboxOverflowed.store (true);

    notifyThread();
    return queued;
}

void Server::changesWaiting()
{
    notifyThread();
}

void Server::notifyThread()
{
    // Pairs with the fence in run(): either the thread sees what was queued, or this sees it asleep.
    std::atomic_thread_fence (std::memory_order_seq_cst);
    if (sleeping.exchange (false))
        wake();
}

void Server::ChangeWriter::write (const void* payload, size_t size)
{
    server.appendFrame (connection, payload, size);
}

//==============================================================================
void Server::run()
{
    Socket listening;
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    std::vector<std::unique_ptr<Connection>> closing;
    juce::uint8 scratch[256];

    while (! threadShouldExit())
    {
        fds.clear();
        polled.clear();
        fds.push_back ({ wakeFd, POLLIN, 0 });
        {
            const std::lock_guard<std::mutex> cl (connectionLock);
            if (newListener.isOpen())
                listening = std::move (newListener); // the previous one closes here

            drainOutbox();
            // Also with no connection left, so that nothing stays waiting.
            collectListenerChanges();

            for (auto it = connections.begin(); it != connections.end();)
            {
                auto& c = **it;
                if (c.closeRequested)
                {
                    closing.push_back (std::move (*it));
                    it = connections.erase (it);
                    continue;
                }
                // Only into an empty queue: a Follower behind gets the values as they are once
                // it has read what came before, never each one they passed through.
                if (c.pending.empty())
                    writeMarked (c);
                if (c.awaitingFullState && ! c.fullStateRequested && c.pending.empty() && c.sending.empty())
                {
                    c.fullStateRequested = true;
                    juce::MessageManager::callAsync ([weak = self, index = c.index]
                    {
                        if (auto* server = weak.get())
                            server->listener.resyncNeeded (index);
                    });
                }
                if (c.sending.empty() && ! c.pending.empty())
                {
                    std::swap (c.sending, c.pending);
                    c.sendOffset = 0;
                    c.sendingBytes = c.sending.size();
                }
                if (c.sending.empty())
                    c.largestFrame = 0;
                ++it;
            }
            numConnections.store ((int) connections.size(), std::memory_order_release);

            for (auto& c : connections)
            {
                fds.push_back ({ c->socket.descriptor(), (short) (POLLIN | (c->sending.empty() ? 0 : POLLOUT)), 0 });
                polled.push_back (c.get());
            }
        }
        closing.clear(); // closes their sockets, outside the lock

        const auto listenIndex = fds.size();
        if (listening.isOpen())
            fds.push_back ({ listening.descriptor(), POLLIN, 0 });

        sleeping.store (true);
        std::atomic_thread_fence (std::memory_order_seq_cst);
        const int timeout = outbox.hasReady() || listener.hasChanges() ? 0 : idlePollMs;
        const int ready = ::poll (fds.data(), (nfds_t) fds.size(), timeout);
        sleeping.store (false);

        if (ready < 0)
        {
            if (errno != EINTR)
                juce::Thread::sleep (10);
            continue;
        }

        if ((fds[0].revents & POLLIN) != 0)
        {
            juce::uint64 count;
            [[maybe_unused]] const auto got = ::read (wakeFd, &count, sizeof (count));
        }

        for (size_t i = 0; i < polled.size(); ++i)
        {
            auto& c = *polled[i];
            const auto revents = fds[i + 1].revents;
            bool lost = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;

            if (! lost && (revents & POLLIN) != 0)
            {
                size_t got = 0;
                const auto result = c.socket.receive (scratch, sizeof (scratch), got, 0);
                // A Follower never sends: bytes from it mean it is not one.
                if (result == Socket::Received::data)
                    report ("connection " + juce::String (c.index) + " closed: its peer sent data");
                lost = result != Socket::Received::nothingYet;
            }

            const bool writable = (revents & POLLOUT) != 0;
            while (! lost && writable && c.sendOffset < c.sending.size())
            {
                const auto sent = c.socket.sendAvailable (c.sending.data() + c.sendOffset, c.sending.size() - c.sendOffset);
                if (sent < 0)
                    lost = true;
                else if (sent == 0)
                    break;
                else
                    c.sendOffset += (size_t) sent;

                if (! lost && c.sendOffset == c.sending.size())
                {
                    const std::lock_guard<std::mutex> cl (connectionLock);
                    release (c.sending);
                    c.sendOffset = 0;
                    std::swap (c.sending, c.pending);
                    c.sendingBytes = c.sending.size();
                }
            }

            if (lost)
            {
                const std::lock_guard<std::mutex> cl (connectionLock);
                c.closeRequested = true;
            }
        }

        if (listenIndex < fds.size() && (fds[listenIndex].revents & POLLIN) != 0)
        {
            std::vector<int> added;
            for (int round = 0; round < maxAcceptsPerRound; ++round)
            {
                auto accepted = listening.acceptPending();
                if (! accepted.isOpen())
                    break;

                // Closed before a byte is sent, and never counted against the cap.
                if (! admit (accepted))
                    continue;

                const std::lock_guard<std::mutex> cl (connectionLock);
                if ((int) connections.size() >= maxConnections)
                {
                    report ("a connection beyond " + juce::String (maxConnections) + " was refused");
                    continue;
                }

                accepted.setNoDelay();
                added.push_back (connectionCounter++);
                connections.push_back (std::make_unique<Connection> (added.back(), std::move (accepted)));
                numConnections.store ((int) connections.size(), std::memory_order_release);
            }

            for (const auto index : added)
                juce::MessageManager::callAsync ([weak = self, index]
                {
                    if (auto* server = weak.get())
                        server->listener.connectionAdded (index);
                });
        }
    }
}
} // namespace Net
