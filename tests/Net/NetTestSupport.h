// What the network tests share: a Follower's view of a Leader as raw bytes on a socket, a record
// of decoded messages, and the registry file as another process reads it.
#pragma once

#include "Net/Broadcast.h"
#include "Net/Frame.h"
#include "Net/KorvelProtocol.h"
#include "Net/Socket.h"

#include <juce_events/juce_events.h>

#include <sys/types.h>

namespace KorvelTest
{
/** A client on 127.0.0.1 that reads frames with our own reader. While it waits it runs the
    message loop when called on the message thread, so a Leader in this process can answer. */
class RawClient
{
public:
    explicit RawClient (int port, int receiveBufferBytes = 0);

    bool isConnected() const { return socket.isOpen(); }
    /** The next whole payload within timeoutMs; false on time-out, loss or a broken frame. */
    bool readFrame (juce::MemoryBlock& payload, int timeoutMs);
    /** Exactly n raw bytes within timeoutMs (no framing); fewer on time-out or loss. */
    juce::MemoryBlock readBytes (size_t n, int timeoutMs);
    /** True when nothing arrives within timeoutMs and the connection is still up. */
    bool staysQuiet (int timeoutMs);
    /** True when the Leader closes the connection within timeoutMs; what arrives meanwhile is
        read and dropped. */
    bool waitForClose (int timeoutMs);
    bool send (const void* data, size_t size);

    Net::Socket socket;
    Net::Frame::Reader reader;
    bool closed = false;

private:
    Net::Socket::Received receiveSome (int timeoutMs);
};

/** Every decoded message as one line of text, e.g. "GlobalParameter A_in -12". */
struct MessageLog : Net::KorvelProtocol::Listener
{
    void onFullState (const juce::MemoryBlock& state) override;
    void onGlobalParameter (const juce::String& id, float value) override;
    void onModuleParameter (int slot, int index, float value) override;
    void onMoveModule (int from, int to) override;
    void onRemoveModule (int slot) override;
    void onInsertModule (int slot, bool replaced, const juce::MemoryBlock& record) override;
    void onModuleState (int slot, const juce::MemoryBlock& record) override;
    void onListName (const juce::String& name) override;
    void onMacroMapping (int row, int macro, int letter, int parameter) override;
    void onUnlinkAll() override;

    juce::StringArray lines;
    juce::MemoryBlock lastBlock;
    /** Off: a full state is noted as "FullState" without parsing its XML. */
    bool decodeFullStates = true;
};

/** A Follower in a child process that connects and reads until it is killed; its pid. */
pid_t forkReader (int port);

/** "02 00 00 00 41 ..." */
juce::String hexOf (const juce::MemoryBlock& block);
juce::MemoryBlock bytesOf (std::initializer_list<int> values);
juce::MemoryBlock concat (std::initializer_list<juce::MemoryBlock> parts);
/** A frame's header as the Leader writes it: magic and payload length, little-endian. */
juce::MemoryBlock frameHeader (juce::uint32 magic, juce::uint32 length);

/** The registry file's text and its entries as another process would read them: no lock, no
    purge, nothing written. */
juce::String registryText();
juce::Array<Net::Broadcast::Entry> registryEntriesAsWritten();
/** The port of the first entry of that group in the file, 0 when there is none. */
int registryPort (int group);
} // namespace KorvelTest
