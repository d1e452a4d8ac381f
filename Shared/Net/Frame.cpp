/*
 * Writes the frame header (the magic, then the payload length, both little-endian) and whole
 * encoded frames, and reassembles frames from a byte stream. Reader::append fills the header
 * bytes, checks them, then copies payload bytes into a block sized to the declared length.
 * payloadSpace and commit let a caller receive straight into that block. Finished payloads wait in
 * a queue until next hands them out in arrival order, and any error resets the partial frame and
 * sticks.
 */
#include "Net/Frame.h"

#include <algorithm>

namespace Net
{
void Frame::writeHeader (juce::uint8* destination, juce::uint32 payloadSize)
{
    // swapIfBigEndian yields little-endian bytes on any host, and memcpy puts no alignment demand
    // on destination.
    const auto m = juce::ByteOrder::swapIfBigEndian (magic);
    const auto n = juce::ByteOrder::swapIfBigEndian (payloadSize);
    std::memcpy (destination, &m, 4);
    std::memcpy (destination + 4, &n, 4);
}

juce::MemoryBlock Frame::encode (const void* payload, size_t size)
{
    // The cap is the same one Reader enforces, so every frame encoded here is one a Reader
    // accepts.
    jassert (size <= maxPayloadBytes);
    // Left unzeroed because every byte is written just below.
    juce::MemoryBlock block (headerSize + size, false);
    auto* bytes = static_cast<juce::uint8*> (block.getData());
    writeHeader (bytes, (juce::uint32) size);
    if (size > 0)
        std::memcpy (bytes + headerSize, payload, size);
    return block;
}

//==============================================================================
Frame::Reader::Status Frame::Reader::append (const void* data, size_t size)
{
    const auto* bytes = static_cast<const juce::uint8*> (data);
    // Each pass consumes either payload bytes or header bytes; the loop stops on error or when
    // input runs out.
    while (status == Status::ok && size > 0)
    {
        if (inPayload)
        {
            void* destination = nullptr;
            // Example: a 100-byte payload with 40 filled and 200 bytes offered copies 60, commit
            // completes it, and the remaining 140 start the next header.
            const auto n = std::min (size, payloadSpace (destination));
            std::memcpy (destination, bytes, n);
            commit (n);
            bytes += n;
            size -= n;
            continue;
        }

        // A header may arrive split across calls; headerFill carries the progress over.
        const auto n = std::min (size, headerSize - headerFill);
        std::memcpy (header + headerFill, bytes, n);
        headerFill += n;
        bytes += n;
        size -= n;
        // This is reached only when all input is used up.
        if (headerFill < headerSize)
            break;

        const auto length = (size_t) juce::ByteOrder::littleEndianInt (header + 4);
        if (juce::ByteOrder::littleEndianInt (header) != magic)
            status = Status::badMagic;
        else if (length > maxPayloadBytes)
            status = Status::tooLong;
        else
        {
            headerFill = 0;
            // A frame with no payload produces nothing and reading goes straight on to the next
            // header.
            if (length == 0)
                continue;
            // Exactly its size, never grown: the declared length is checked against the cap above.
            payload.setSize (length, false);
            payloadFill = 0;
            inPayload = true;
        }
    }

    // Only the partial frame is dropped; payloads already completed stay in complete for next.
    if (status != Status::ok)
    {
        payload.reset();
        headerFill = payloadFill = 0;
        inPayload = false;
    }
    return status;
}

size_t Frame::Reader::payloadSpace (void*& destination)
{
    if (status != Status::ok || ! inPayload)
        return 0;
    destination = static_cast<juce::uint8*> (payload.getData()) + payloadFill;
    return payload.getSize() - payloadFill;
}

Frame::Reader::Status Frame::Reader::commit (size_t size)
{
    if (status != Status::ok || ! inPayload)
        return status;
    // Clamped so an over-large commit cannot push the fill past the block's size.
    payloadFill += std::min (size, payload.getSize() - payloadFill);
    if (payloadFill == payload.getSize())
        payloadDone();
    return status;
}

void Frame::Reader::payloadDone()
{
    complete.push_back (std::move (payload));
    payload = {};
    payloadFill = 0;
    inPayload = false;
}

// Payloads come out in the order their frames were completed.
bool Frame::Reader::next (juce::MemoryBlock& out)
{
    if (complete.empty())
        return false;

    out = std::move (complete.front());
    complete.pop_front();
    return true;
}
} // namespace Net
