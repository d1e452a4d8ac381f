#include "Net/Server.h"

namespace Net
{
Server::Server (Listener& l) : listener (l)
{
}

Server::~Server() = default;

Broadcast::Entry Server::getEntry() const
{
    const juce::ScopedReadLock sl (entryLock);
    return entry;
}
} // namespace Net
