// A Leader as a Follower sees it, made of a raw listening socket and a registry entry: it can
// send any bytes at all, so the Follower's client can be shown what a broken or hostile Leader
// does to it. A recorder of the client's link events goes with it.
#pragma once

#include "Net/Broadcast.h"
#include "Net/Client.h"
#include "Net/Frame.h"
#include "Net/Socket.h"

#include <juce_events/juce_events.h>

#include <vector>

namespace KorvelTest
{
class FakeLeader
{
public:
    FakeLeader();

    int getPort() const { return port; }
    /** Message thread. Writes (or refreshes) the registry entry of the group for this port. */
    bool publish (int group, const juce::String& name = "Fake");
    void unpublish (int group);

    /** Message thread. Waits for the next connection, pumping messages and refreshing the entry;
        the index of the accepted connection or -1. */
    int waitForConnection (int timeoutMs);
    /** True when no connection arrives within the time (the message loop runs meanwhile). */
    bool noConnectionFor (int timeoutMs);
    int numAccepted() const { return (int) accepted.size(); }

    bool sendRaw (int connection, const void* data, size_t size);
    bool sendRaw (int connection, const juce::MemoryBlock& bytes) { return sendRaw (connection, bytes.getData(), bytes.getSize()); }
    bool sendFrame (int connection, const juce::MemoryBlock& payload);
    /** True when the Follower closed the connection within the time. */
    bool waitForClose (int connection, int timeoutMs);
    void close (int connection);
    void closeListener() { listener.close(); }

private:
    void acceptAll();
    void refresh();

    Net::Socket listener;
    int port = 0;
    int publishedGroup = -1;
    juce::uint32 lastRefresh = 0;
    juce::String publishedName;
    Net::Broadcast registry;
    std::vector<Net::Socket> accepted;
};

/** The client's events as lines: "linking 3", "linked 3", "unlinked manual relinking",
    "unlinked lost", "linkFailed". With relinkOnLoss it links again after a loss, as the
    Follower's processor does. */
struct LinkLog : Net::Client::Listener
{
    explicit LinkLog (Net::Client& c, bool relinkOnLoss = false) : client (c), relink (relinkOnLoss) { client.addListener (this); }
    ~LinkLog() override { client.removeListener (this); }

    void linking (int group) override { lines.add ("linking " + juce::String (group)); }
    void linkFailed() override { lines.add ("linkFailed"); }
    void linked (int group) override
    {
        lines.add ("linked " + juce::String (group));
        lastGroup = group;
    }
    void unlinked (bool manual, bool relinking) override
    {
        lines.add (juce::String ("unlinked ") + (manual ? "manual" : "lost") + (relinking ? " relinking" : ""));
        if (! manual && relink && lastGroup != -1)
            client.link (lastGroup, -1);
    }

    int count (const juce::String& line) const
    {
        int n = 0;
        for (const auto& l : lines)
            n += l == line ? 1 : 0;
        return n;
    }

    Net::Client& client;
    bool relink;
    int lastGroup = -1;
    juce::StringArray lines;
};
} // namespace KorvelTest
