// The Follower's own state bytes inside what a VST3 host stores, and back.
#pragma once

#include "Platform/BinaryXml.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace KorvelTest
{
// A VST3 host keeps the plug-in's own bytes base64-encoded in its "IComponent" element, followed by
// the format wrapper's private data: these reach the Follower's own state "A" as it wrote it.
inline juce::MemoryBlock ownBytes (const juce::MemoryBlock& hostState)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
    juce::MemoryBlock bytes;
    if (component == nullptr || ! bytes.fromBase64Encoding (component->getAllSubText()) || bytes.getSize() < BinaryXml::headerSize)
        return {};
    const auto length = (size_t) juce::ByteOrder::littleEndianInt (static_cast<const char*> (bytes.getData()) + 4);
    const auto total = BinaryXml::headerSize + length + 1;
    return total <= bytes.getSize() ? juce::MemoryBlock (bytes.getData(), total) : juce::MemoryBlock();
}

inline juce::MemoryBlock hostStateWith (const juce::MemoryBlock& hostState, const juce::MemoryBlock& own)
{
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
    if (component == nullptr)
        return {};
    component->deleteAllTextElements();
    component->addTextElement (own.toBase64Encoding());
    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*xml, result);
    return result;
}

} // namespace KorvelTest
