#include "Net/Frame.h"

namespace Net
{
void Frame::writeHeader (juce::uint8* destination, juce::uint32 payloadSize)
{
    const auto m = juce::ByteOrder::swapIfBigEndian (magic);
    const auto n = juce::ByteOrder::swapIfBigEndian (payloadSize);
    std::memcpy (destination, &m, 4);
    std::memcpy (destination + 4, &n, 4);
}

juce::MemoryBlock Frame::encode (const void* payload, size_t size)
{
    jassert (size <= maxPayloadBytes);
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
    if (status != Status::ok || size == 0)
        return status;

    // Consumed bytes are dropped before the buffer grows, so it holds at most one frame and a bit.
    if (readPosition > 0 && readPosition * 2 >= buffer.size())
    {
        buffer.erase (buffer.begin(), buffer.begin() + (std::ptrdiff_t) readPosition);
        readPosition = 0;
    }

    const auto* bytes = static_cast<const juce::uint8*> (data);
    buffer.insert (buffer.end(), bytes, bytes + size);
    parse();
    return status;
}

void Frame::Reader::parse()
{
    while (status == Status::ok && pendingBytes() >= headerSize)
    {
        const auto* header = buffer.data() + readPosition;
        if (juce::ByteOrder::littleEndianInt (header) != magic)
            status = Status::badMagic;
        else if (juce::ByteOrder::littleEndianInt (header + 4) > maxPayloadBytes)
            status = Status::tooLong;
        else
        {
            const auto length = (size_t) juce::ByteOrder::littleEndianInt (header + 4);
            if (pendingBytes() < headerSize + length)
                return;

            if (length > 0)
                complete.emplace_back (header + headerSize, length);
            readPosition += headerSize + length;
        }
    }

    if (status != Status::ok)
    {
        buffer.clear();
        readPosition = 0;
    }
}

bool Frame::Reader::next (juce::MemoryBlock& payload)
{
    if (complete.empty())
        return false;

    payload = std::move (complete.front());
    complete.pop_front();
    return true;
}
} // namespace Net
