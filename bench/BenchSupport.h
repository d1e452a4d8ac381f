// What every benchmark needs around its measurement: a data folder of its own, so the user's
// settings, cache and registry are untouched, and JUCE's message loop without its log lines.
#pragma once

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace KorvelBench
{
/** Runs the benchmark with KORVEL_DATA_DIR set to a fresh temporary folder (removed afterwards),
    JUCE initialised and its logger silenced; returns the benchmark's result, 2 when no folder
    could be made. */
inline int runInOwnDataFolder (const std::function<int()>& benchmark)
{
    // JUCE's VST2 host logs every instance it creates; that would bury the figures.
    struct SilentLogger : juce::Logger
    {
        void logMessage (const juce::String&) override {}
    };

    char pattern[] = "/tmp/korvel-bench-XXXXXX";
    const char* root = ::mkdtemp (pattern);
    if (root == nullptr)
        return 2;
    const auto dataFolder = std::string (root) + "/data";
    juce::File (dataFolder).createDirectory();
    ::setenv ("KORVEL_DATA_DIR", dataFolder.c_str(), 1);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        SilentLogger silent;
        juce::Logger::setCurrentLogger (&silent);
        result = benchmark();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
        juce::Logger::setCurrentLogger (nullptr);
    }
    juce::File (root).deleteRecursively();
    return result;
}
} // namespace KorvelBench
