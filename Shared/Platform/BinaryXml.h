// The binary XML wrapper of saved states, presets and network messages:
// magic 0x21324356 (LE), text length (LE), single-line UTF-8 XML with its declaration, one NUL.
#pragma once

#include <juce_core/juce_core.h>

class BinaryXml
{
public:
    static constexpr juce::uint32 magic = 0x21324356;
    static constexpr size_t headerSize = 8;

    /** Any thread. */
    static juce::MemoryBlock encode (const juce::XmlElement& element);
    static void encodeInto (const juce::XmlElement& element, juce::MemoryBlock& destination);

    /** Any thread. Strict: the magic must match, the stated length must be exactly the bytes
        present less the header and the NUL, the NUL must be there and the text must pass
        SafeXml and parse.
        Anything else gives nullptr; nothing is read past the given size. */
    static std::unique_ptr<juce::XmlElement> decode (const void* data, size_t size);
    static std::unique_ptr<juce::XmlElement> decode (const juce::MemoryBlock& block);
};
