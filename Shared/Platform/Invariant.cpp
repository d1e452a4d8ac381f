#include "Platform/Invariant.h"

#include <juce_core/juce_core.h>

namespace
{
std::atomic<int> failures { 0 };
}

void Invariant::report (const char* what, const char* file, int line)
{
    ++failures;
    juce::Logger::outputDebugString ("Invariant failed: " + juce::String (what) + " ("
                                     + juce::File::createFileWithoutCheckingPath (file).getFileName()
                                     + ":" + juce::String (line) + ")");
}

int Invariant::reportCount()
{
    return failures.load();
}
