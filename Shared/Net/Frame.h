// The frame around every message on a Leader-Follower connection: magic 0xdeadc0de (LE),
// payload length (LE), payload. The writer and the reader of that format, side by side.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <deque>

namespace Net
{
class Frame
{
public:
    static constexpr juce::uint32 magic = 0xdeadc0de;
    static constexpr size_t headerSize = 8;
    // Well above any real full state; a length above it is a broken or hostile peer.
    static constexpr size_t maxPayloadBytes = 128u * 1024u * 1024u;

    /** Any thread. The eight header bytes for a payload of that size. */
    static void writeHeader (juce::uint8* destination, juce::uint32 payloadSize);
    /** Any thread. Header and payload in one block. */
    static juce::MemoryBlock encode (const void* payload, size_t size);

    /** Takes the bytes of a connection in whatever pieces they arrive and hands out whole
        payloads. A wrong magic or a length above the cap is an error from which it does not
        recover; bytes of a frame still incomplete when the connection ends are a loss, never a
        message. A frame with no payload is skipped. Each payload is written once, into the block
        that is handed out, made at its exact size once its header is in: reading a frame costs
        its own size and no more. One thread at a time. */
    class Reader
    {
    public:
        enum class Status
        {
            ok,
            badMagic,
            tooLong
        };

        /** Appends received bytes. Returns the status after them (errors stick). */
        Status append (const void* data, size_t size);
        /** Where the rest of the payload being read goes, so that a large one is received
            straight into its block; 0 bytes while no payload is under way. Then commit. */
        size_t payloadSpace (void*& destination);
        /** That many bytes were written at payloadSpace's destination. */
        Status commit (size_t size);
        /** The next whole payload, if one is complete. */
        bool next (juce::MemoryBlock& payload);
        Status getStatus() const { return status; }
        /** Bytes of an incomplete frame: the loss if the connection ends now. */
        size_t pendingBytes() const { return headerFill + (inPayload ? headerSize + payloadFill : 0); }

    private:
        void payloadDone();

        juce::uint8 header[headerSize] {};
        size_t headerFill = 0;
        juce::MemoryBlock payload;
        size_t payloadFill = 0;
        bool inPayload = false;
        std::deque<juce::MemoryBlock> complete;
        Status status = Status::ok;
    };
};
} // namespace Net
