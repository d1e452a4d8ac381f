// The Leader's side of the local network: its listening socket on 127.0.0.1, its registry entry
// (refreshed every second) and one connection per Follower.
#pragma once

#include "Net/Broadcast.h"
#include "Net/Socket.h"
#include "Platform/BoundedQueue.h"
#include "Platform/JobThread.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace Net
{
/*  Until it is started the Leader is not registered and serves no socket. All socket work is
    done by one thread of the server's own, never by a sender: a Follower that stops reading,
    hangs or dies holds up neither the audio thread, nor the message thread, nor the other
    Followers, and no Follower is let go for being slow. Each connection keeps its frames in
    send order in a queue of bounded size, and apart from it the listener's changes marked for
    it: they become frames, with the values current then, only once its queue is empty or before
    a frame sent to all, so a connection that falls behind holds at most one frame per changed
    item between two frames of the list, whatever the rate. A queue that would still overflow
    (a stalled Follower and many changes of the list) is dropped: once the socket has taken what
    it was already sending, the listener sends that connection a full state, and what changed
    meanwhile follows it. Frames
    from any thread wait in an outbox of their own; when it overflows, every connection stays
    up and the listener is told to send again what the lost frames carried.
    Registry work waits for the machine-wide lock (up to Broadcast::lockTimeoutMs): the refresh
    runs on a registry thread of the server's own, and so do the Leader's starts and changes. The
    refresh is that thread's own too, not the message thread's: a host that holds its message
    thread for seconds (loading a project) must not let the entry expire.
*/
class Server : private juce::Thread
{
public:
    class Connection;

    /** What a listener writes a change through, to one connection. */
    class ChangeWriter
    {
    public:
        void write (const void* payload, size_t size);

    private:
        friend class Server;
        ChangeWriter (Server& s, Connection& c) : server (s), connection (c) {}
        Server& server;
        Connection& connection;
    };

    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** Message thread: a Follower connected. */
        virtual void connectionAdded (int connectionIndex) = 0;
        /** Message thread: a refresh found the registered group held by another Leader (this
            one's entry had gone from the file meanwhile). Every Follower was let go, so that they find the
            group's Leader; text says which group was lost, group is the one now held instead
            (the lowest free one), -1 for none. */
        virtual void groupTaken (juce::String text, int group) { juce::ignoreUnused (text, group); }
        /** Any thread, constant: the changes are the items 0..n-1. */
        virtual int getNumChangeItems() const { return 0; }
        /** Under the connection lock, after changesWaiting: up to maxCount items changed since
            the last call, each once, in the order they changed. The server's thread, and the
            message thread before each of its frames, which so come after every change made
            before them. */
        virtual int collectChanges (int* items, int maxCount) { juce::ignoreUnused (items, maxCount); return 0; }
        /** Under the connection lock, same threads: the frame of one item with its value now, so
            that a value that moves faster than a Follower reads costs it one frame. */
        virtual void writeChange (int item, ChangeWriter& writer) { juce::ignoreUnused (item, writer); }
        /** Message thread: frames sent from any thread had to be dropped (the outbox was full).
            The connections stay up; what the frames carried is to be sent again. */
        virtual void messagesLost() {}
        /** Any thread. Whether collectChanges has something to give. */
        virtual bool hasChanges() const { return false; }
        /** Message thread: a connection's queue was dropped (its Follower fell too far behind)
            and the Follower reads again. Its full state is to be sent to it (send with its
            index); until then it gets nothing. */
        virtual void resyncNeeded (int connectionIndex) { juce::ignoreUnused (connectionIndex); }
    };

    static constexpr int refreshIntervalMs = 1000;
    // Followers of one Leader; beyond this a connection is closed as soon as it is accepted.
    // Only peers of this user count: others are closed before they are.
    static constexpr int maxConnections = 64;
    // Connections taken from the listening socket between two rounds of sending, so that a
    // flood of them does not hold up the Followers' frames.
    static constexpr int maxAcceptsPerRound = 16;
    // What may wait for a Follower beyond the largest frame waiting for it.
    static constexpr size_t queueLimitBytes = 16u * 1024u * 1024u;
    // Messages from the audio thread and plug-ins' threads waiting for the server's thread.
    static constexpr int outboxCapacity = 4096;
    static constexpr size_t maxAnyThreadPayload = 56;

    /** Message thread. Starts the registry refresh (every refreshIntervalMs on the registry
        thread); opens no socket. */
    explicit Server (Listener& listener);
    /** Message thread. Waits for a registry job that runs and drops those still waiting, then
        closes every connection without notification; the registry entry stays and expires by
        itself. */
    ~Server() override;

    // The registry operations: any thread, one at a time, each waiting for the registry's lock.
    // The Leader calls them on the registry thread (onRegistryThread).
    /** Removes the current entry, listens on a new port (connections stay up) and registers: in
        group 1..15 with the name when both are given and the group is free, otherwise in the
        lowest free group as "Korvel " + group. When another live Leader holds the group asked
        for, the lowest free group is taken instead and refused gets the text that says so: a
        Leader that nobody can find helps no one, and a new port every few seconds would not
        change that. False with getLastError() when it could not listen or ended without a group. */
    bool start (int group, const juce::String& name, juce::String* refused = nullptr);
    /** Moves the registered entry to another group (same name and port) and disconnects every
        Follower; the current group changes nothing. */
    bool changeGroup (int group);
    /** The registry name; an empty name keeps the entry valid as "Korvel " + group. */
    void setName (const juce::String& name);

    /** Any thread. Runs job on the registry thread, after the registry work posted before it;
        dropped once the server is being deleted. */
    void onRegistryThread (std::function<void()> job) { registryThread.post (std::move (job)); }

    /** Registry thread. Every entry of the registry, this Leader's own refreshed first: a
        message thread that stalled past the expiry let it go, and a list without it would show
        this Leader's group as free. */
    juce::Array<Broadcast::Entry> getEntriesWithOwnRefreshed();

    /** Any thread: a copy of the registry entry, taken under the entry lock. */
    Broadcast::Entry getEntry() const;
    bool isRegistered() const { return getEntry().isValid(); }
    /** Any thread. The text of the last failed start or group change. */
    juce::String getLastError() const;
    /** Any thread. The listening port, 0 before the first start. */
    int getPort() const { return listeningPort.load(); }

    /** Message thread. One frame to every connection (connectionIndex -1), after every frame
        from any thread and every change marked before it; or a full state to one connection,
        which every change not yet sent to it follows. A connection whose queue was dropped
        gets no frame sent to all until its full state: that is made after them. */
    void send (const juce::MemoryBlock& payload, int connectionIndex = -1);
    /** Any thread, real-time safe (no lock, no allocation, no waiting): one frame of at most
        maxAnyThreadPayload bytes to every connection. False when it had to be dropped; the
        listener then hears of it (messagesLost). */
    bool sendFromAnyThread (const void* payload, size_t size);
    /** Any thread, real-time safe: the listener has changes to write; its thread does at once. */
    void changesWaiting();

    /** Any thread. The most bytes waiting for one connection, and how often a connection's
        queue was dropped for a full state. */
    size_t getLargestQueue();
    int getResyncCount() const { return resyncs.load(); }

    /** Any thread. */
    bool hasConnections() const { return numConnections.load (std::memory_order_acquire) > 0; }
    int getNumConnections() const { return numConnections.load(); }

    /** "A" for 1 .. "O" for 15. */
    static juce::String groupLetter (int group);
    static juce::String groupTakenText (int group);
    static const char* const bindFailedText;
    static const char* const noFreeGroupText;
    static const char* const registryFailedText;

private:
    // A message from the audio thread or a plug-in's thread, waiting for the server's thread.
    struct OutboxItem
    {
        juce::uint32 size;
        juce::uint8 bytes[maxAnyThreadPayload];
    };

    /** Registry thread. */
    void refresh();
    /** The server's thread: whether an accepted peer may be served (a process of this user). */
    bool admit (const Socket& accepted);
    /** Any thread, brief. */
    void setEntry (const Broadcast::Entry& newEntry);
    void setLastError (const juce::String& text);
    /** Registry thread. registryFailedText, with the registry's reason when it has one. */
    juce::String registryFailed() const;
    /** The server's thread: accepting, sending, watching every connection. */
    void run() override;
    bool ensureThread();
    void wake();
    /** Any thread, real-time safe: wakes the thread if it sleeps, after what was queued. */
    void notifyThread();
    /** Under connectionLock. */
    void appendFrame (Connection& connection, const void* payload, size_t size);
    void drainOutbox();
    /** Under connectionLock: the listener's changes marked for every connection. */
    void collectListenerChanges();
    /** Under connectionLock: what is marked for the connection, as frames of the values now. */
    void writeMarked (Connection& connection);
    void closeAllConnections();

    Listener& listener;
    // One registry operation at a time; never held by the message thread.
    std::mutex registryLock;
    Broadcast registry;
    // Guards only the copies below, never held across registry work.
    mutable std::mutex entryLock;
    Broadcast::Entry entry;
    juce::String lastError;

    // Guards the connection list, every connection's queue and the listening socket handed over.
    std::mutex connectionLock;
    int connectionCounter = 0;
    std::vector<std::unique_ptr<Connection>> connections;
    Socket newListener;
    std::atomic<int> numConnections { 0 };
    std::atomic<int> resyncs { 0 };
    // Under connectionLock: the items one collection takes.
    std::vector<int> collected;
    std::atomic<int> listeningPort { 0 };

    // Any number of producers, never blocking or allocating; drained under connectionLock.
    BoundedQueue<OutboxItem> outbox;
    std::atomic<bool> outboxOverflowed { false };
    // A loss told to the listener whose job has not run yet: one job for any number of losses.
    std::atomic<bool> lossPosted { false };
    std::atomic<bool> sleeping { false };
    int wakeFd = -1;
    // The server's thread: peers of other users closed since the last report of them.
    int refusedPeers = 0;
    juce::uint32 lastRefusalReport = 0;

    juce::WeakReference<Server> self;
    JobThread registryThread { "Korvel registry" };

    JUCE_DECLARE_WEAK_REFERENCEABLE (Server)
    JUCE_DECLARE_NON_COPYABLE (Server)
};
} // namespace Net
