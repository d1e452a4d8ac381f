/*
 * Wraps an XML element in a block of an 8-byte header (magic, then text length, both
 * little-endian), its single-line UTF-8 text and one NUL, and unwraps such a block again. decode
 * checks every header field against the size it was given before it reads the text, so a short,
 * mismatched or unterminated block gives nullptr and the text goes to SafeXml only once it fits
 * exactly.
 */
#include "Platform/BinaryXml.h"

#include "Platform/SafeXml.h"

juce::MemoryBlock BinaryXml::encode (const juce::XmlElement& element)
{
    juce::MemoryBlock block;
    encodeInto (element, block);
    return block;
}

void BinaryXml::encodeInto (const juce::XmlElement& element, juce::MemoryBlock& destination)
{
    const auto text = element.toString (juce::XmlElement::TextFormat().singleLine());
    const auto utf8 = text.toRawUTF8();
    const auto length = text.getNumBytesAsUTF8();

    // Header, text and the NUL: a 100-byte text makes a 109-byte block.
    destination.setSize (headerSize + length + 1, false);
    auto* bytes = static_cast<juce::uint8*> (destination.getData());
    const auto m = juce::ByteOrder::swapIfBigEndian (magic);
    const auto l = juce::ByteOrder::swapIfBigEndian ((juce::uint32) length);
    std::memcpy (bytes, &m, 4);
    std::memcpy (bytes + 4, &l, 4);
    std::memcpy (bytes + headerSize, utf8, length);
    bytes[headerSize + length] = 0;
}

std::unique_ptr<juce::XmlElement> BinaryXml::decode (const void* data, size_t size)
{
    if (data == nullptr || size < headerSize + 1)
        return {};

    const auto* bytes = static_cast<const juce::uint8*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != magic)
        return {};

    const auto length = (size_t) juce::ByteOrder::littleEndianInt (bytes + 4);
    // The stated length must match exactly what is there: 100 with 109 bytes passes, while 110
    // bytes (extra at the end) or 108 (cut short) is refused.
    if (length != size - headerSize - 1 || length > (size_t) std::numeric_limits<int>::max()
        || bytes[headerSize + length] != 0)
        return {};

    // Outside input, whose text JUCE's parser alone could loop on or expand without end.
    return SafeXml::parse (bytes + headerSize, length, nullptr).root;
}

std::unique_ptr<juce::XmlElement> BinaryXml::decode (const juce::MemoryBlock& block)
{
    return decode (block.getData(), block.getSize());
}
