// The system's fixed sizes and the plug-in formats it knows: the engine, the wire, the settings
// and the scanner must agree on every one of them.
#pragma once

#include <juce_core/juce_core.h>

#include <array>

namespace Limits
{
constexpr int numSlots = 10;
constexpr int numMacros = 10;
constexpr int numMappingRows = 25;

/** Per-format settings (search paths) are kept by index: 0 VST, 1 VST3, 2 a third format that
    Linux does not have, whose entries stay empty. */
constexpr int numFormats = 3;
constexpr int vstFormat = 0;
constexpr int vst3Format = 1;
constexpr std::array<const char*, numFormats> formatNames { "VST", "VST3", "" };

/** Any thread. The index of a format name as the framework spells it, -1 for none of ours. */
inline int formatIndexOf (const juce::String& formatName)
{
    if (formatName.isEmpty())
        return -1;
    for (int i = 0; i < numFormats; ++i)
        if (formatName == formatNames[(size_t) i])
            return i;
    return -1;
}
} // namespace Limits
