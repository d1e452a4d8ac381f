// A file written beside its target and renamed over it: a reader in any process holds either the
// old file or the new one, never half of either.
#pragma once

#include <juce_core/juce_core.h>

namespace FileReplace
{
enum class Outcome
{
    done,
    notWritten, // the temporary file could not be written (it is removed)
    notRenamed  // it was written but could not replace the target (it is removed)
};

/** Writes the bytes to ".<name>.<process id>.tmp" beside target, then renames that over target.
    One name per process is enough where writers of one file hold a lock, or where each
    process writes its own file. */
Outcome write (const juce::File& target, const void* data, size_t size);
inline Outcome write (const juce::File& target, const juce::MemoryOutputStream& bytes)
{
    return write (target, bytes.getData(), bytes.getDataSize());
}
} // namespace FileReplace
