// The Leader's side of the local network. Until it is started the Leader is not registered
// and serves no socket.
#pragma once

#include "Net/Broadcast.h"

namespace Net
{
class Server
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** Message thread: a Follower connected. */
        virtual void connectionAdded (int connectionIndex) = 0;
    };

    explicit Server (Listener& listener);
    ~Server();

    /** Any thread: a copy of the registry entry, taken under the entry lock. */
    Broadcast::Entry getEntry() const;
    bool isRegistered() const { return getEntry().isValid(); }

private:
    Listener& listener;
    mutable juce::ReadWriteLock entryLock;
    Broadcast::Entry entry;

    JUCE_DECLARE_NON_COPYABLE (Server)
};
} // namespace Net
