// Helpers shared by the tests: a fresh data folder per test, paths of the built plug-ins.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace KorvelTest
{
/** Points KORVEL_DATA_DIR at a new, empty folder under this run's temporary folder. */
juce::File freshDataFolder();

juce::File leaderVst3();
juce::File leaderVst2();

juce::String readText (const juce::File& file);

/** A Korvel plug-in's own state inside what a JUCE host saved of it: a VST2 "CcnK" chunk or the
    VST3 wrapper's "IComponent"; empty when there is none. */
juce::MemoryBlock pluginStateIn (const juce::MemoryBlock& hostState);
/** The host's saved state with the plug-in's own state replaced. */
juce::MemoryBlock withPluginState (const juce::MemoryBlock& hostState, const juce::MemoryBlock& pluginState);
/** A Leader state "S" without its registration (the root's "id" and "name"), which a restored
    Leader renews when it registers again. */
juce::MemoryBlock withoutRegistration (const juce::MemoryBlock& leaderState);
} // namespace KorvelTest
