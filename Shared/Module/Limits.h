// The system's fixed sizes and the plug-in formats it knows, in one place.
#pragma once

namespace Limits
{
constexpr int numSlots = 10;
constexpr int numMacros = 10;
constexpr int numMappingRows = 25;
/** Search path indices: 0 "VST", 1 "VST3", 2 a third format that has no name here. */
constexpr int numFormats = 3;
} // namespace Limits
