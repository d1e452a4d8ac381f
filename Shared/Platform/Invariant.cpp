/*
 * Both kinds of report go through one writer, which puts the kind, the text and the bare file name
 * with its line on JUCE's debug output. It also counts each report in that kind's own atomic
 * counter, which reportCount reads.
 */
#include "Platform/Invariant.h"

#include <juce_core/juce_core.h>

namespace
{
std::atomic<int> failures { 0 }, rejections { 0 };

void write (std::atomic<int>& counter, const char* kind, const char* what, const char* file, int line)
{
    // An atomic increment, so reports from several threads at once are all counted.
    ++counter;
    juce::Logger::outputDebugString (juce::String (kind) + juce::String (what) + " ("
                                     + juce::File::createFileWithoutCheckingPath (file).getFileName()
                                     + ":" + juce::String (line) + ")");
}
} // namespace

void Invariant::report (const char* what, const char* file, int line) { write (failures, "Invariant failed: ", what, file, line); }
int Invariant::reportCount() { return failures.load(); }

void Rejected::report (const char* what, const char* file, int line) { write (rejections, "Rejected: ", what, file, line); }
int Rejected::reportCount() { return rejections.load(); }
