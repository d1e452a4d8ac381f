/*
 * Plays the Leader side for tests: a loopback listening socket whose port is written into the
 * registry under a group, plus the sockets it has accepted, indexed in the order they were
 * accepted. While a test waits for a connection, the message loop is pumped, the registry entry is
 * refreshed at most once a second, and pending connections are taken. Sends go to one chosen
 * socket, either as raw bytes or as a single encoded frame. Waiting for a close polls that socket
 * without blocking.
 */
#include "Net/FakeLeader.h"

#include "host/PluginHost.h"

namespace KorvelTest
{
FakeLeader::FakeLeader() : listener (Net::Socket::listenOnLoopback (16))
{
    // The port is read once here; publish, refresh and unpublish all put it in the entry, so the
    // entry always names this listener.
    port = listener.getLocalPort();
}

bool FakeLeader::publish (int group, const juce::String& name)
{
    publishedGroup = group;
    publishedName = name;
    return registry.registerEntry ({ group, name, port }, false);
}

void FakeLeader::unpublish (int group)
{
    // Setting the group to -1 stops refresh from writing the entry back after it is removed.
    publishedGroup = -1;
    registry.removeEntry (group, port);
}

void FakeLeader::refresh()
{
    const auto now = juce::Time::getMillisecondCounter();
    // The counters are unsigned, so the subtraction still gives the elapsed time when the
    // millisecond counter wraps.
    if (publishedGroup != -1 && now - lastRefresh >= 1000)
    {
        lastRefresh = now;
        registry.registerEntry ({ publishedGroup, publishedName, port }, false);
    }
}

void FakeLeader::acceptAll()
{
    for (;;)
    {
        auto s = listener.acceptPending();
        // The first socket that is not open ends the drain, so a single call takes every
        // connection already waiting.
        if (! s.isOpen())
            return;
        s.setBlocking (true);
        accepted.push_back (std::move (s));
    }
}

int FakeLeader::waitForConnection (int timeoutMs)
{
    const auto before = accepted.size();
    PluginHost::waitUntil ([&]
                           {
                               refresh();
                               acceptAll();
                               return accepted.size() > before;
                           },
                           timeoutMs);
    // New sockets are appended, so the first new one sits at the old size. For example, with two
    // accepted before, this returns 2; if several arrive in one pump, the later ones are only
    // counted by numAccepted.
    return accepted.size() > before ? (int) before : -1;
}

bool FakeLeader::noConnectionFor (int timeoutMs)
{
    return waitForConnection (timeoutMs) < 0;
}

bool FakeLeader::sendRaw (int connection, const void* data, size_t size)
{
    if (connection < 0 || connection >= (int) accepted.size())
        return false;
    return accepted[(size_t) connection].sendAll (data, size, 5000);
}

bool FakeLeader::sendFrame (int connection, const juce::MemoryBlock& payload)
{
    return sendRaw (connection, Net::Frame::encode (payload.getData(), payload.getSize()));
}

bool FakeLeader::waitForClose (int connection, int timeoutMs)
{
    if (connection < 0 || connection >= (int) accepted.size())
        return false;
    auto& s = accepted[(size_t) connection];
    return PluginHost::waitUntil ([&]
                                  {
                                      char buffer[4096];
                                      size_t got = 0;
                                      // A zero timeout makes each poll return at once; received
                                      // bytes are discarded, and only a close or a failure ends
                                      // the wait.
                                      const auto r = s.receive (buffer, sizeof (buffer), got, 0);
                                      return r == Net::Socket::Received::closed || r == Net::Socket::Received::failed;
                                  },
                                  timeoutMs);
}

void FakeLeader::close (int connection)
{
    if (connection >= 0 && connection < (int) accepted.size())
        accepted[(size_t) connection].close();
}
} // namespace KorvelTest
