#include "Net/Client.h"

#include "Net/SocketTable.h"
#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"

#include <algorithm>
#include <cmath>

namespace Net
{
namespace
{
constexpr size_t receiveChunkBytes = 64 * 1024;
// The reader looks at its stop flag at least this often, whatever the socket does.
constexpr int receivePollMs = 250;
} // namespace

//==============================================================================
Client::Connection::Connection (Client& o) : owner (o)
{
    // Made here, so the reader thread only ever copies it.
    self = this;
}

Client::Connection::~Connection()
{
    stopReader();
    masterReference.clear();
}

void Client::Connection::start (Socket fresh)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    disconnect();

    fresh.setNoDelay();
    int current = 0;
    {
        const std::lock_guard<std::mutex> sl (queueLock);
        current = ++generation;
        connected = true;
        stopping = false;
    }
    socket = std::move (fresh);
    push (current, Item::made);
    reader = std::thread ([this, current] { readerLoop (current); });
}

void Client::Connection::disconnect()
{
    stopReader();
}

bool Client::Connection::isConnected() const
{
    const std::lock_guard<std::mutex> sl (queueLock);
    return connected;
}

size_t Client::Connection::getQueuedBytes() const
{
    const std::lock_guard<std::mutex> sl (queueLock);
    return queuedBytes;
}

void Client::Connection::stopReader()
{
    {
        const std::lock_guard<std::mutex> sl (queueLock);
        stopping = true;
        ++generation;
        queue.clear();
        queuedBytes = 0;
        taken = pushed;
        waitingValues.clear();
        connected = false;
    }
    queueSpace.notify_all();
    socket.shutdownBoth();
    if (reader.joinable())
        reader.join();
    socket.close();

    const std::lock_guard<std::mutex> sl (queueLock);
    stopping = false;
}

void Client::Connection::readerLoop (int current)
{
    Frame::Reader frames;
    std::vector<juce::uint8> chunk (receiveChunkBytes);

    for (;;)
    {
        {
            const std::lock_guard<std::mutex> sl (queueLock);
            if (stopping || generation != current)
                return;
        }

        // A large payload goes from the socket straight into its own block; small frames come
        // many to a chunk.
        void* direct = nullptr;
        const auto space = frames.payloadSpace (direct);
        const bool intoPayload = space >= chunk.size();
        size_t got = 0;
        const auto result = intoPayload ? socket.receive (direct, space, got, receivePollMs)
                                        : socket.receive (chunk.data(), chunk.size(), got, receivePollMs);

        if (result == Socket::Received::nothingYet)
            continue;

        if (result != Socket::Received::data)
        {
            if (frames.pendingBytes() > 0)
                DBG ("Net::Client: the Leader's connection ended inside a frame; the partial frame is dropped");
            push (current, Item::lost);
            return;
        }

        const auto status = intoPayload ? frames.commit (got) : frames.append (chunk.data(), got);

        // Whole frames ahead of a broken one were sent by the Leader as they stand.
        juce::MemoryBlock payload;
        while (frames.next (payload))
            push (current, Item::message, std::move (payload));

        if (status != Frame::Reader::Status::ok)
        {
            KORVEL_REJECTED (status == Frame::Reader::Status::badMagic
                                         ? "a frame from the Leader with a wrong magic: connection ended"
                                         : "a frame from the Leader above the length cap: connection ended");
            push (current, Item::lost);
            return;
        }
    }
}

void Client::Connection::push (int current, Item::Kind kind, juce::MemoryBlock payload)
{
    const auto key = kind == Item::message ? KorvelProtocol::supersedingKey (payload.getData(), payload.getSize()) : std::string();
    std::unique_lock<std::mutex> sl (queueLock);
    if (stopping || generation != current)
        return;

    if (! key.empty())
    {
        // The same parameter's value still waiting: this one takes its place, which costs no room.
        const auto found = waitingValues.find (key);
        if (found != waitingValues.end() && found->second >= taken)
        {
            auto& waiting = queue[(size_t) (found->second - taken)];
            queuedBytes = queuedBytes - waiting.payload.getSize() + payload.getSize();
            waiting.payload = std::move (payload);
            return;
        }
    }

    // Back-pressure: a message thread that falls behind stops the reading, never the memory.
    queueSpace.wait (sl, [&] { return stopping || generation != current || queuedBytes <= queueLimitBytes; });
    if (stopping || generation != current)
        return;

    // A message of another kind orders what came before it: no later value goes ahead of it.
    if (key.empty())
        waitingValues.clear();
    else
        waitingValues[key] = pushed;

    queuedBytes += payload.getSize() + queuedItemOverhead;
    queue.push_back ({ kind, std::move (payload) });
    ++pushed;

    if (! drainPosted)
    {
        drainPosted = true;
        postDelivery();
    }
}

void Client::Connection::postDelivery()
{
    juce::MessageManager::callAsync ([weak = self]
                                     {
                                         if (auto* c = weak.get())
                                             c->deliverQueued();
                                     });
}

void Client::Connection::deliverQueued()
{
    const auto turnEnds = juce::Time::getMillisecondCounterHiRes() + deliveryBudgetMs;
    for (bool first = true;; first = false)
    {
        // What the listener still has to apply goes first; a turn ends in time. Either way the
        // rest is delivered by a job of its own, behind whatever else waits for the thread.
        const bool yield = owner.protocolListener.hasMessagesWaiting()
                           || (! first && juce::Time::getMillisecondCounterHiRes() >= turnEnds);
        Item item;
        {
            const std::lock_guard<std::mutex> sl (queueLock);
            if (queue.empty())
            {
                drainPosted = false;
                return;
            }
            if (yield)
            {
                postDelivery();
                return;
            }
            item = std::move (queue.front());
            queue.pop_front();
            queuedBytes -= item.payload.getSize() + queuedItemOverhead;
            if (item.kind == Item::message)
            {
                const auto found = waitingValues.find (KorvelProtocol::supersedingKey (item.payload.getData(), item.payload.getSize()));
                if (found != waitingValues.end() && found->second == taken)
                    waitingValues.erase (found);
            }
            ++taken;
            if (item.kind == Item::lost)
                connected = false;
        }
        queueSpace.notify_all();

        switch (item.kind)
        {
            case Item::made: connectionMade(); break;
            case Item::message: messageReceived (item.payload); break;
            case Item::lost: connectionLost(); break;
        }
    }
}

void Client::Connection::connectionMade()
{
    manualDisconnect = false;
    owner.linking = false;
    owner.postToListeners ([g = owner.group] (Listener& l) { l.linked (g); });
}

void Client::Connection::connectionLost()
{
    const auto manual = manualDisconnect;
    if (owner.group == Broadcast::noGroup || owner.linking)
        return;

    owner.group = Broadcast::noGroup;
    owner.postToListeners ([manual] (Listener& l) { l.unlinked (manual, false); });
}

void Client::Connection::messageReceived (const juce::MemoryBlock& payload)
{
    KorvelProtocol::handleMessage (payload, owner.protocolListener);
}

//==============================================================================
Client::Client (KorvelProtocol::Listener& pl) : protocolListener (pl), connection (*this)
{
    // Made here: the framework makes a weak reference's shared pointer on first use without a
    // lock, and jobs are posted from several threads at once.
    juce::ignoreUnused (juce::WeakReference<Client> (this));
}

Client::~Client()
{
    nextAttempt.cancel();
    attemptThread.stop();
    masterReference.clear();
}

template <typename Event>
void Client::postToListeners (Event event)
{
    juce::MessageManager::callAsync ([weak = juce::WeakReference<Client> (this), event]
                                     {
                                         auto* c = weak.get();
                                         if (c == nullptr)
                                             return;
                                         juce::Array<Listener*> current;
                                         {
                                             const juce::ScopedLock sl (c->listenerLock);
                                             current = c->listeners;
                                         }
                                         for (auto* l : current)
                                         {
                                             bool stillListening = false;
                                             {
                                                 const juce::ScopedLock sl (c->listenerLock);
                                                 stillListening = c->listeners.contains (l);
                                             }
                                             if (stillListening)
                                                 event (*l);
                                         }
                                     });
}

void Client::addListener (Listener* listener)
{
    const juce::ScopedLock sl (listenerLock);
    listeners.addIfNotAlreadyThere (listener);
}

void Client::removeListener (Listener* listener)
{
    const juce::ScopedLock sl (listenerLock);
    listeners.removeFirstMatchingValue (listener);
}

void Client::link (int newGroup, int limit)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    if (newGroup < 1 || newGroup > Broadcast::numGroups)
    {
        KORVEL_INVARIANT_FAILED ("a link request for a group outside 1..15");
        return;
    }
    if (newGroup == group)
        return;

    linking = true;
    if (group != Broadcast::noGroup)
        disconnect (true);

    attempts = 0;
    maxAttempts = limit;
    group = newGroup;
    ++linkRequest;
    postToListeners ([newGroup] (Listener& l) { l.linking (newGroup); });

    // A Leader that accepts and at once drops us must not turn relinking into a busy loop.
    const auto sinceLast = juce::Time::getMillisecondCounterHiRes() - lastAttemptMs;
    if (sinceLast >= retryIntervalMs)
        connect();
    else
        scheduleAttempt (juce::jmax (1, (int) std::ceil (retryIntervalMs - sinceLast)));
}

void Client::connect()
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    if (group == Broadcast::noGroup)
        return;

    lastAttemptMs = juce::Time::getMillisecondCounterHiRes();
    attemptThread.post ([this, weak = juce::WeakReference<Client> (this), request = linkRequest, wanted = group]
    {
        // Shared: a job to the message thread must be copyable, a socket is not.
        auto connected = std::make_shared<Socket> (attempt (wanted));
        juce::MessageManager::callAsync ([weak, request, connected]
        {
            if (auto* c = weak.get())
                c->attemptFinished (request, std::move (*connected));
        });
    });
}

Socket Client::attempt (int wantedGroup)
{
    for (const auto& e : registry.getEntries())
        if (e.id == wantedGroup)
            return e.isValid() ? connectToOwnListener (e.port) : Socket();
    return {};
}

Socket Client::connectToOwnListener (int port)
{
    // Only a process of this user may feed us plug-ins and states: a port that another user's
    // process listens on (one that took the port a Leader left behind) is not connected to.
    bool othersListen = false;
    const auto before = SocketTable::ownListenersOn (port, &othersListen);
    if (othersListen)
    {
        if (port != lastRefusedPort)
            juce::Logger::outputDebugString ("Follower client: port " + juce::String (port)
                                             + " is listened on by another user's process: not connected");
        lastRefusedPort = port;
        return {};
    }
    lastRefusedPort = 0;

    auto connected = before.empty() ? Socket() : Socket::connectToLoopback (port, connectTimeoutMs);
    if (connected.isOpen())
    {
        // The connection went to a socket that listened before it and still does: no other
        // could have taken the port in between.
        const auto after = SocketTable::ownListenersOn (port);
        if (std::none_of (before.begin(), before.end(),
                          [&] (juce::uint64 inode) { return std::find (after.begin(), after.end(), inode) != after.end(); }))
            connected.close();
    }
    return connected;
}

void Client::attemptFinished (int request, Socket connected)
{
    // A link request made since, or a cancel, voids it: the socket closes here.
    if (request != linkRequest || group == Broadcast::noGroup)
        return;

    if (connected.isOpen())
        connection.start (std::move (connected));
    else
        attemptFailed();
}

void Client::attemptFailed()
{
    if (maxAttempts < 1)
    {
        scheduleAttempt (retryIntervalMs);
        return;
    }

    ++attempts;
    if (attempts < maxAttempts)
        scheduleAttempt (retryIntervalMs);
    else
        postToListeners ([] (Listener& l) { l.linkFailed(); });
}

void Client::scheduleAttempt (int delayMs)
{
    nextAttempt.callAfter (delayMs, [this, request = linkRequest]
    {
        if (linkRequest == request && group != Broadcast::noGroup && ! connection.isConnected())
            connect();
    });
}

void Client::disconnect (bool relinking)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    connection.manualDisconnect = true;
    group = Broadcast::noGroup;
    ++linkRequest;
    connection.disconnect();
    postToListeners ([relinking] (Listener& l) { l.unlinked (true, relinking); });
}

void Client::cancel()
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    connection.manualDisconnect = true;
    group = Broadcast::noGroup;
    linking = false;
    ++linkRequest;
    connection.disconnect();
    postToListeners ([] (Listener& l) { l.linkFailed(); });
}
} // namespace Net
