// Helpers shared by the tests: a fresh data folder per test, paths of the built plug-ins.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace KorvelTest
{
/** Points KORVEL_DATA_DIR at a new, empty folder under this run's temporary folder. */
juce::File freshDataFolder();

juce::File leaderVst3();
juce::File leaderVst2();

/** Runs the message loop until the condition holds or the time is up. */
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs);
void pump (int milliseconds);

juce::String readText (const juce::File& file);
} // namespace KorvelTest
