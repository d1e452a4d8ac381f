#include "Platform/BinaryXml.h"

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
    if (length != size - headerSize - 1 || length > (size_t) std::numeric_limits<int>::max()
        || bytes[headerSize + length] != 0)
        return {};

    const auto* text = reinterpret_cast<const char*> (bytes + headerSize);
    if (! juce::CharPointer_UTF8::isValidString (text, (int) length))
        return {};

    // What we write is one element after the XML declaration. JUCE's parser can loop forever on
    // processing instructions and markup declarations inside a document (found by fuzzing), and
    // expands the entities a DOCTYPE defines: outside input holding either is refused.
    const juce::String xml (juce::String::fromUTF8 (text, (int) length));
    auto body = xml.getCharPointer();
    if (xml.startsWith ("<?xml"))
    {
        const auto end = xml.indexOf ("?>");
        if (end < 0)
            return {};
        body += end + 2;
    }
    if (body.indexOf (juce::CharPointer_ASCII ("<?")) >= 0 || body.indexOf (juce::CharPointer_ASCII ("<!")) >= 0)
        return {};

    return juce::parseXML (xml);
}

std::unique_ptr<juce::XmlElement> BinaryXml::decode (const juce::MemoryBlock& block)
{
    return decode (block.getData(), block.getSize());
}
