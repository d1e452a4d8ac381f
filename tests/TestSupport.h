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
} // namespace KorvelTest
