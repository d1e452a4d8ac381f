// Every file of the data folder is anyone's: a named pipe there blocks an open for reading until
// a writer comes (and one for writing until a reader comes), a link to a device reads without end
// while its size says 0, a folder cannot be read at all. Each read, append and copy of such a file
// goes through here: opened without blocking, used only when it is a regular file (links
// followed), and never read past a limit, even when it grows meanwhile.
#pragma once

#include <juce_core/juce_core.h>

namespace PlainFile
{
enum class Problem
{
    none,
    missing,    // nothing at the path (or a link to nothing)
    notPlain,   // a folder, a named pipe, a socket or a device
    cannotOpen, // no permission, or the system refused it
    tooLarge    // more bytes than the caller's limit
};

/** Any thread. Whether the path names a regular file, links followed: what may be read, run,
    appended to or copied. */
bool isPlain (const juce::File& file);

/** Any thread. Whether anything at all is at the path, a dangling link or a pipe included. */
bool existsInAnyForm (const juce::File& file);

/** Any thread. A descriptor for reading (close-on-exec, blocking again once it is known to be a
    regular file), or -1 with the problem. Nothing but a regular file is ever opened for good: a
    device is not opened at all, a pipe never waits for a writer. */
int openForReading (const juce::File& file, Problem& problem);

/** Any thread. The bytes of one open of the file, at most maxBytes; never more than maxBytes + 1
    are read, so a file that grows while it is read is tooLarge, and never a reason to wait. */
Problem read (const juce::File& file, juce::MemoryBlock& destination, size_t maxBytes);

/** Any thread. A descriptor for appending (created with mode 0600 when missing), or -1 unless
    the path names a regular file itself: a pipe never waits for a reader, and a link is never
    followed (one that leads nowhere is not made into a file at its target). */
int openForAppend (const juce::File& file, Problem* problem = nullptr);

/** Any thread. A copy of a regular file of at most maxBytes as target, which must not exist yet
    (a link there is not followed); false, with nothing left at target, for anything else. */
bool copy (const juce::File& source, const juce::File& target, size_t maxBytes);

/** Any thread. A few words for a report ("is not a plain file", ...). */
juce::String describe (Problem problem);
} // namespace PlainFile
