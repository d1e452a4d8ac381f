// The Follower's side of the local network: finds its Leader's port in the registry, keeps one
// connection to it, retries while no Leader can be reached and reports the course of the link.
#pragma once

#include "Net/Broadcast.h"
#include "Net/Frame.h"
#include "Net/KorvelProtocol.h"
#include "Net/Socket.h"
#include "Platform/DelayedCall.h"
#include "Platform/JobThread.h"

#include <juce_events/juce_events.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace Net
{
/*  Every operation (but adding and removing a listener) and every event runs on the message
    thread. An attempt (the registry read, which may wait for its machine-wide lock, and the
    connect) runs on an attempt thread of the client's own. The connection reads frames on a
    thread of its own and hands what it read to the message thread through one queue, so the
    listeners see the link come up, every message in arrival order and the loss, in that order;
    nothing of an old link reaches the listeners once it was closed. The Follower never sends.
    A parameter's value still waiting in the queue gives way to its next one (in the place of
    the first, never across a message of another kind), so a Follower that falls behind
    applies the latest values and its queue holds at most one per parameter between two
    changes of the chain. The message thread takes the queue in turns of at most
    deliveryBudgetMs, and none while the protocol listener still has messages to apply.
*/
class Client
{
public:
    /** How the link goes. Message thread, each event from its own job. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** A link to the group has started; the first attempt follows at once. */
        virtual void linking (int group) = 0;
        /** The attempt limit was reached, or a link in progress was cancelled. */
        virtual void linkFailed() = 0;
        /** The connection to the group's Leader is up. */
        virtual void linked (int group) = 0;
        /** manual: closed by the Follower itself; false: lost. relinking: closed for a link to
            another group. */
        virtual void unlinked (bool manual, bool relinking) = 0;
    };

    /** One TCP connection to a Leader, read by our own frame reader: a wrong magic, a length above
        the cap or a cut-off frame ends it as a loss. */
    class Connection
    {
    public:
        explicit Connection (Client& owner);
        virtual ~Connection();

        /** Message thread. Closes any socket still held and reads from this connected one
            (connectionMade follows from the queue). */
        void start (Socket fresh);
        /** Message thread. Closes and waits for the reader thread; what it had queued is dropped
            and no loss is delivered. */
        void disconnect();
        bool isConnected() const;

        bool manualDisconnect = false;
        /** Any thread. Payload bytes received and not yet delivered. */
        size_t getQueuedBytes() const;

    protected:
        /** Message thread, from the queue. */
        virtual void connectionMade();
        virtual void connectionLost();
        virtual void messageReceived (const juce::MemoryBlock& payload);

    private:
        struct Item
        {
            enum Kind
            {
                made,
                message,
                lost
            } kind;
            juce::MemoryBlock payload;
        };

        void readerLoop (int generation);
        void push (int generation, Item::Kind kind, juce::MemoryBlock payload = {});
        /** Message thread: one turn of deliveries. */
        void deliverQueued();
        /** Under queueLock. */
        void postDelivery();
        void stopReader();

        Client& owner;
        Socket socket;
        std::thread reader;

        mutable std::mutex queueLock;
        std::condition_variable queueSpace;
        std::deque<Item> queue;
        size_t queuedBytes = 0;
        // Items pushed and taken so far: an item's place in the queue is its number less taken.
        juce::uint64 pushed = 0, taken = 0;
        // The number of the queued parameter message of each key since the last message of
        // another kind (KorvelProtocol::supersedingKey).
        std::unordered_map<std::string, juce::uint64> waitingValues;
        int generation = 0; // under queueLock; a new connection or a close changes it
        bool connected = false;
        bool stopping = false;
        bool drainPosted = false;
        juce::WeakReference<Connection> self;

        JUCE_DECLARE_WEAK_REFERENCEABLE (Connection)
        JUCE_DECLARE_NON_COPYABLE (Connection)
    };

    static constexpr int connectTimeoutMs = 1000;
    static constexpr int retryIntervalMs = 500;
    // Received payloads waiting for the message thread beyond the one being queued; past it the
    // reader stops reading and the Leader keeps what changes meanwhile (the latest value of each
    // parameter, or a full state once it would hold too much), never dropping the Follower.
    static constexpr size_t queueLimitBytes = 32u * 1024u * 1024u;
    // What a queued message costs beyond its payload, counted against the limit.
    static constexpr size_t queuedItemOverhead = 128;
    // The longest the message thread takes messages from the queue in one turn.
    static constexpr double deliveryBudgetMs = 10.0;

    explicit Client (KorvelProtocol::Listener& protocolListener);
    /** Waits for an attempt in progress (at most the registry's lock time-out and
        connectTimeoutMs), then closes the link without an event. */
    virtual ~Client();

    /** Start linking to a group (1..15); maxAttempts below 1 means no limit. Linking to the
        current group does nothing. */
    void link (int group, int maxAttempts = -1);
    /** One connection attempt to the current group, on the attempt thread; the link comes up,
        or the retry rule follows. */
    void connect();
    /** Close the link on the Follower's own request. */
    void disconnect (bool relinking);
    /** Give up a link in progress: the connection is closed and no retry follows. */
    void cancel();

    /** Any thread: a Follower is made and deleted on whichever thread its host likes. A listener
        removed hears nothing from then on, not even an event already posted. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    /** The group being linked to or linked, -1 for none. */
    int getGroup() const { return group; }
    bool isLinking() const { return linking; }
    bool isConnected() const { return connection.isConnected(); }
    /** Failed attempts since the last link request. */
    int getAttempts() const { return attempts; }
    /** Any thread. Received payload bytes waiting for the message thread. */
    size_t getQueuedBytes() const { return connection.getQueuedBytes(); }

private:
    /** Attempt thread. The group's Leader, connected; a closed socket when none answered. */
    Socket attempt (int wantedGroup);
    /** Attempt thread. A connection to the port, only when it is this user's process that
        listens there. */
    Socket connectToOwnListener (int port);
    /** Message thread. */
    void attemptFinished (int request, Socket connected);
    void scheduleAttempt (int delayMs);
    void attemptFailed();
    template <typename Event>
    void postToListeners (Event event);

    KorvelProtocol::Listener& protocolListener;
    // Read under the lock, called outside it: a listener may unload hosted plug-ins.
    juce::CriticalSection listenerLock;
    juce::Array<Listener*> listeners;
    Connection connection;
    Broadcast registry;
    int group = Broadcast::noGroup;
    int attempts = 0;
    int maxAttempts = 0;
    bool linking = false;
    // A retry job belongs to one link request; a later request or a cancel makes it void.
    int linkRequest = 0;
    double lastAttemptMs = -1.0e9;
    DelayedCall nextAttempt;
    // Attempt thread: the port last refused for another user's listener, reported once.
    int lastRefusedPort = 0;
    // Last: it stops first, while what its jobs touch is still there.
    JobThread attemptThread { "Korvel link" };

    JUCE_DECLARE_WEAK_REFERENCEABLE (Client)
    JUCE_DECLARE_NON_COPYABLE (Client)
};
} // namespace Net
