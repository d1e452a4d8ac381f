#include "TestSupport.h"

#include "Platform/BinaryXml.h"

#include <cstdlib>
#include <cstring>

namespace KorvelTest
{
juce::File freshDataFolder()
{
    static int counter = 0;
    const auto root = juce::File (juce::String::fromUTF8 (std::getenv ("KORVEL_TEST_ROOT")));
    auto folder = root.getChildFile ("data-" + juce::String (++counter));
    folder.deleteRecursively();
    ::setenv ("KORVEL_DATA_DIR", folder.getFullPathName().toRawUTF8(), 1);
    return folder;
}

juce::File leaderVst3() { return juce::File (KORVEL_LEADER_VST3); }
juce::File leaderVst2() { return juce::File (KORVEL_LEADER_VST2); }

juce::String readText (const juce::File& file)
{
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    return juce::String::fromUTF8 (static_cast<const char*> (data.getData()), (int) data.getSize());
}

namespace
{
// Where a host keeps the plug-in's own state inside what it saves. JUCE's VST2 host saves a
// "CcnK" bank or program chunk (big-endian header, the plug-in's chunk after it); its VST3 host
// keeps it base64-encoded in "IComponent" of its own XML wrapper, where JUCE's plug-in side may
// append data of its own after ours.
struct ChunkPlace
{
    size_t sizeAt = 0, dataAt = 0;
};

bool findVst2Chunk (const juce::MemoryBlock& hostState, ChunkPlace& place)
{
    const auto* bytes = static_cast<const char*> (hostState.getData());
    if (hostState.getSize() < 60 || std::memcmp (bytes, "CcnK", 4) != 0)
        return false;
    if (std::memcmp (bytes + 8, "FBCh", 4) == 0)
        place = { 156, 160 };
    else if (std::memcmp (bytes + 8, "FPCh", 4) == 0)
        place = { 56, 60 };
    else
        return false;
    return hostState.getSize() >= place.dataAt;
}

}

juce::MemoryBlock pluginStateIn (const juce::MemoryBlock& hostState)
{
    ChunkPlace place;
    if (findVst2Chunk (hostState, place))
    {
        const auto* bytes = static_cast<const char*> (hostState.getData());
        const auto size = (size_t) juce::ByteOrder::bigEndianInt (bytes + place.sizeAt);
        return juce::MemoryBlock (bytes + place.dataAt, juce::jmin (size, hostState.getSize() - place.dataAt));
    }

    auto head = BinaryXml::decode (hostState);
    juce::MemoryBlock component;
    if (head != nullptr && head->getChildByName ("IComponent") != nullptr)
        component.fromBase64Encoding (head->getChildByName ("IComponent")->getAllSubText());
    if (component.getSize() < 9)
        return {};
    const auto textLength = (size_t) juce::ByteOrder::littleEndianInt (static_cast<const char*> (component.getData()) + 4);
    return juce::MemoryBlock (component.getData(), juce::jmin (component.getSize(), textLength + 9));
}

juce::MemoryBlock withPluginState (const juce::MemoryBlock& hostState, const juce::MemoryBlock& pluginState)
{
    ChunkPlace place;
    if (findVst2Chunk (hostState, place))
    {
        juce::MemoryBlock result (hostState.getData(), place.dataAt);
        result.append (pluginState.getData(), pluginState.getSize());
        auto* bytes = static_cast<char*> (result.getData());
        const auto writeBig = [] (char* at, juce::uint32 v) { v = juce::ByteOrder::swapIfLittleEndian (v); std::memcpy (at, &v, 4); };
        writeBig (bytes + 4, (juce::uint32) (result.getSize() - 8));
        writeBig (bytes + place.sizeAt, (juce::uint32) pluginState.getSize());
        return result;
    }

    auto head = BinaryXml::decode (hostState);
    if (head == nullptr)
        return {};
    if (auto* component = head->getChildByName ("IComponent"))
    {
        component->deleteAllTextElements();
        component->addTextElement (pluginState.toBase64Encoding());
    }
    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*head, result);
    return result;
}


juce::MemoryBlock withoutRegistration (const juce::MemoryBlock& leaderState)
{
    auto root = BinaryXml::decode (leaderState);
    if (root == nullptr)
        return leaderState;
    root->removeAttribute ("id");
    root->removeAttribute ("name");
    return BinaryXml::encode (*root);
}
} // namespace KorvelTest
