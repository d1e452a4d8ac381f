// The one way we replace a file (settings, presets, registry, plug-in cache, probe result): written
// beside its target, flushed to the disk, then renamed over it in one step. A reader in any
// process, and the disk after a crash at any moment, holds either the old file or the new one,
// never half of either and never neither.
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

/** Any thread. Writes the bytes to ".<name>.<process id>.tmp" beside target, syncs it, then
    renames that over target (rename(2): the target is never deleted first; a pipe or a link
    there is replaced, a folder is left and notRenamed).
    One name per process is enough where writers of one file hold a lock, or where each
    process writes its own file. On failure errno holds the system's reason (EISDIR for a
    folder in the way), for DataFolder::describeWriteError. */
Outcome write (const juce::File& target, const void* data, size_t size);
/** The longest target name, in UTF-8 bytes, whose temporary name still fits the system's limit
    of 255 bytes for a name (the process id takes at most 7 digits). */
constexpr size_t maxTargetNameBytes = 255 - 13;
inline Outcome write (const juce::File& target, const juce::MemoryOutputStream& bytes)
{
    return write (target, bytes.getData(), bytes.getDataSize());
}

/** Any thread. The bytes of one open of the file, up to maxBytes; false when it cannot be opened,
    holds more or is not a regular file (PlainFile::read). The framework's loadFileAsData asks the
    path for the size as well, which a replacement renamed in meanwhile makes another file's. */
bool read (const juce::File& file, juce::MemoryBlock& destination, size_t maxBytes = (size_t) 64 << 20);
} // namespace FileReplace
