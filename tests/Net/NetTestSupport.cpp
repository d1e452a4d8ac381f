/*
 * Test helpers for the network tests. RawClient connects to a loopback port and reads into a
 * Frame::Reader. On the message thread it polls without blocking and runs the message loop between
 * polls, so a server in the same process can answer. The public `closed` flag latches once a
 * receive reports closed or failed, and every read method stops on it. MessageLog turns each
 * protocol callback into one text line and keeps the last record or state block. The remaining
 * functions fork a reading process, build and print raw bytes, and read the registry file without
 * going through Broadcast's writer.
 */
#include "Net/NetTestSupport.h"

#include "Platform/BinaryXml.h"
#include "Platform/DataFolder.h"
#include "Platform/MessageThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KorvelTest
{
namespace
{
// High-resolution milliseconds as a double, used only to compute deadlines in the read loops
// below.
double now()
{
    return juce::Time::getMillisecondCounterHiRes();
}
} // namespace

RawClient::RawClient (int port, int receiveBufferBytes)
{
    // With a requested buffer size the connect is a plain blocking connect with no time-out. If it
    // fails, `socket` keeps its default value and `isConnected` reports it.
    if (receiveBufferBytes > 0)
    {
        // The buffer size must be set before connecting for the window to follow it.
        Net::Socket s (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        s.setReceiveBufferSize (receiveBufferBytes);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons ((uint16_t) port);
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (::connect (s.descriptor(), reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
            socket = std::move (s);
        // Returning here keeps the buffer-sized socket from being replaced by the
        // `connectToLoopback` path below.
        return;
    }
    // Without a buffer size, the connect gives up after 1000 ms.
    socket = Net::Socket::connectToLoopback (port, 1000);
}

// Makes one receive of up to 64 KiB. Data is appended to `reader`, and a closed or failed result
// latches `closed`. On the message thread the receive is a zero-time poll, and on any other result
// it runs the dispatch loop for at most min(timeoutMs, 1) ms instead of blocking.
Net::Socket::Received RawClient::receiveSome (int timeoutMs)
{
    juce::uint8 buffer[65536];
    size_t got = 0;
    // Short waits, with the message loop run in between when this is the message thread.
    const auto result = socket.receive (buffer, sizeof (buffer), got, MessageThread::runsTheLoop() ? 0 : timeoutMs);
    if (result == Net::Socket::Received::data)
        reader.append (buffer, got);
    else if (result == Net::Socket::Received::closed || result == Net::Socket::Received::failed)
        closed = true;
    else if (MessageThread::runsTheLoop())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (juce::jmin (timeoutMs, 1));
    return result;
}

bool RawClient::readFrame (juce::MemoryBlock& payload, int timeoutMs)
{
    const auto deadline = now() + timeoutMs;
    for (;;)
    {
        // Buffered frames are handed out before `closed` is checked, so frames that arrived just
        // before the peer closed are still delivered.
        if (reader.next (payload))
            return true;
        // A reader status other than ok, such as a bad magic or an over-long length, never
        // recovers, so waiting longer cannot yield a frame.
        if (closed || reader.getStatus() != Net::Frame::Reader::Status::ok || ! socket.isOpen())
            return false;
        const auto left = (int) (deadline - now());
        if (left <= 0)
            return false;
        // Waits are capped at 20 ms so the deadline is rechecked often: with timeoutMs 50 the
        // waits are about 20, 20 and 10 ms.
        receiveSome (juce::jmin (left, 20));
    }
}

// Reads straight from the socket and bypasses `reader`, so bytes already buffered there are not
// included in the result.
juce::MemoryBlock RawClient::readBytes (size_t n, int timeoutMs)
{
    juce::MemoryOutputStream out;
    const auto deadline = now() + timeoutMs;
    while (out.getDataSize() < n && ! closed)
    {
        const auto left = (int) (deadline - now());
        if (left <= 0)
            break;
        juce::uint8 buffer[4096];
        size_t got = 0;
        // The request is capped at the bytes still missing, so nothing past n is taken off the
        // socket. For n = 10 with 6 already read, at most 4 bytes are asked for.
        const auto result = socket.receive (buffer, juce::jmin (sizeof (buffer), n - out.getDataSize()), got, MessageThread::runsTheLoop() ? 0 : juce::jmin (left, 20));
        if (result == Net::Socket::Received::data)
            out.write (buffer, got);
        else if (result == Net::Socket::Received::closed || result == Net::Socket::Received::failed)
            closed = true;
        else if (MessageThread::runsTheLoop())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return out.getMemoryBlock();
}

bool RawClient::staysQuiet (int timeoutMs)
{
    juce::MemoryBlock payload;
    // A partial frame sitting in the reader counts as something having arrived, so it makes this
    // false even when no whole frame came.
    return ! readFrame (payload, timeoutMs) && ! closed && reader.pendingBytes() == 0;
}

bool RawClient::waitForClose (int timeoutMs)
{
    const auto deadline = now() + timeoutMs;
    juce::MemoryBlock payload;
    // Returns the `closed` flag, so a close seen before the deadline gives true and a time-out
    // gives false.
    while (! closed && now() < deadline)
    {
        receiveSome (20);
        // Frames are drained and discarded each pass so the reader's buffer does not grow while
        // waiting.
        while (reader.next (payload)) {}
    }
    return closed;
}

bool RawClient::send (const void* data, size_t size)
{
    // Gives the whole buffer up to 1000 ms to go out.
    return socket.sendAll (data, size, 1000);
}

//==============================================================================
namespace
{
// The framework's copy of an empty block hands memcpy a null pointer.
void keep (juce::MemoryBlock& destination, const juce::MemoryBlock& block)
{
    // Overwrites `destination` with a copy of the block's bytes and size.
    destination.replaceAll (block.getData(), block.getSize());
}
} // namespace

void MessageLog::onFullState (const juce::MemoryBlock& state)
{
    // With decoding off, `lastBlock` is left untouched and the XML is not parsed.
    if (! decodeFullStates)
    {
        lines.add ("FullState");
        return;
    }
    keep (lastBlock, state);
    auto root = BinaryXml::decode (state);
    // A state that BinaryXml cannot decode is logged as "FullState ?" rather than being dropped.
    lines.add ("FullState " + (root != nullptr ? root->getTagName() : juce::String ("?")));
}

// The float is printed by juce::String, which the tests expect to give "-12" for -12.0f.
void MessageLog::onGlobalParameter (const juce::String& id, float value) { lines.add ("GlobalParameter " + id + " " + juce::String (value)); }
void MessageLog::onModuleParameter (int slot, int index, float value)
{
    lines.add ("ModuleParameter " + juce::String (slot) + " " + juce::String (index) + " " + juce::String (value));
}
void MessageLog::onMoveModule (int from, int to) { lines.add ("MoveModule " + juce::String (from) + " " + juce::String (to)); }
void MessageLog::onRemoveModule (int slot) { lines.add ("RemoveModule " + juce::String (slot)); }
void MessageLog::onInsertModule (int slot, bool replaced, const juce::MemoryBlock& record)
{
    // The record's wrapper bytes are kept so a test can compare them with what was encoded.
    keep (lastBlock, record);
    lines.add ("InsertModule " + juce::String (slot) + " " + juce::String (replaced ? 1 : 0));
}
void MessageLog::onModuleState (int slot, const juce::MemoryBlock& record)
{
    keep (lastBlock, record);
    lines.add ("ModuleState " + juce::String (slot));
}
void MessageLog::onListName (const juce::String& name) { lines.add ("ListName " + name); }
void MessageLog::onMacroMapping (int row, int macro, int letter, int parameter)
{
    // The letter arrives as an int, so 'A' is logged as 65.
    lines.add ("MacroMapping " + juce::String (row) + " " + juce::String (macro) + " " + juce::String (letter) + " " + juce::String (parameter));
}
void MessageLog::onUnlinkAll() { lines.add ("UnlinkAll"); }

//==============================================================================
pid_t forkReader (int port)
{
    // The parent gets the child's pid back, or -1 if fork failed.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;

    // The child of a threaded process may only make system calls.
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Exit status 3 means the connect failed.
    if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
        ::_exit (3);
    char buffer[4096];
    // Reads and discards until the peer closes or recv fails, then exits with status 0. `_exit`
    // skips the copied process's exit handlers and static destructors.
    for (;;)
        if (::recv (fd, buffer, sizeof (buffer), 0) <= 0)
            ::_exit (0);
}

//==============================================================================
juce::String hexOf (const juce::MemoryBlock& block)
{
    juce::StringArray parts;
    for (size_t i = 0; i < block.getSize(); ++i)
        parts.add (juce::String::toHexString ((int) static_cast<const juce::uint8*> (block.getData())[i]).paddedLeft ('0', 2).toUpperCase());
    return parts.joinIntoString (" ");
}

juce::MemoryBlock bytesOf (std::initializer_list<int> values)
{
    juce::MemoryBlock block (values.size(), false);
    size_t i = 0;
    for (auto v : values)
        static_cast<juce::uint8*> (block.getData())[i++] = (juce::uint8) v;
    return block;
}

juce::MemoryBlock concat (std::initializer_list<juce::MemoryBlock> parts)
{
    juce::MemoryBlock all;
    for (const auto& p : parts)
        all.append (p.getData(), p.getSize());
    return all;
}

juce::MemoryBlock frameHeader (juce::uint32 magic, juce::uint32 length)
{
    juce::MemoryBlock h (8, false);
    auto* b = static_cast<juce::uint8*> (h.getData());
    for (int i = 0; i < 4; ++i)
    {
        // Both fields are little-endian: length 3 becomes 03 00 00 00 after the four magic bytes.
        b[i] = (juce::uint8) (magic >> (8 * i));
        b[4 + i] = (juce::uint8) (length >> (8 * i));
    }
    return h;
}

juce::String registryText()
{
    juce::MemoryBlock data;
    // The load result is ignored, so a missing file gives empty text and no entries.
    DataFolder::get().getChildFile ("broadcast").loadFileAsData (data);
    return juce::String::fromUTF8 (static_cast<const char*> (data.getData()), (int) data.getSize());
}

juce::Array<Net::Broadcast::Entry> registryEntriesAsWritten()
{
    juce::Array<Net::Broadcast::Entry> entries;
    // Text that fails to parse gives an empty list. Every child element is read as an entry, with
    // no filtering and no duplicate removal.
    if (auto root = juce::parseXML (registryText()))
        for (auto* child : root->getChildIterator())
            entries.add (Net::Broadcast::readEntry (*child));
    return entries;
}

int registryPort (int group)
{
    for (const auto& e : registryEntriesAsWritten())
        if (e.id == group)
            return e.port;
    return 0;
}
} // namespace KorvelTest
