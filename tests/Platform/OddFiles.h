// Files of the data folder that are not plain files, as anyone may leave them there: a named pipe,
// a link to a device that reads without end, a folder. And the watch a test keeps over a process
// that meets them: it must end by itself, stay small and write nothing large.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <thread>

namespace KorvelTest
{
enum class OddKind
{
    pipe,        // mkfifo: an open for reading waits for a writer, one for writing for a reader
    endlessLink, // a symbolic link to /dev/zero: its size says 0, its bytes never end
    folder       // a folder holding a file, so that it cannot simply be removed
};

constexpr OddKind oddKinds[] = { OddKind::pipe, OddKind::endlessLink, OddKind::folder };

const char* nameOf (OddKind kind);
/** How a test's parameters print it. */
void PrintTo (OddKind kind, std::ostream* out);

/** Puts one at path (its parent is created); false when it cannot be made. */
bool placeOdd (const juce::File& path, OddKind kind);

/** The size of the largest regular file under folder (links not followed), but for those
    named in except (the test's own: an installed probe). */
juce::int64 largestFileUnder (const juce::File& folder, const juce::StringArray& except = {});

/** Bytes of the process's resident memory, 0 when it is gone. */
juce::int64 residentBytes (int pid);

/** A resident size no process of ours reaches while it works (a sanitizer build needs more). */
juce::int64 memoryBound();

/** Nothing a process of ours writes in the data folder is this large. */
constexpr juce::int64 writtenBound = 1024 * 1024;

/** What a watched process did. */
struct Watched
{
    bool ended = false;         // by itself, within the guard
    int exitCode = -1;
    juce::String failure;       // why it was stopped: the guard, its memory or a file it wrote
};

/** Watches the process until it ends or breaks a bound: the hang guard (generous, never what a
    pass depends on), memoryBound(), writtenBound for the files under folder. A process that
    breaks one is killed by kill(). poll runs between looks (the message loop, a click). */
Watched watch (int pid, const juce::File& folder, int guardMs, const std::function<bool()>& hasEnded,
               const std::function<int()>& exitCode, const std::function<void()>& kill,
               const std::function<void()>& poll = {}, const juce::StringArray& except = {});

/** A hang guard for work on this process's own threads: after guardMs it opens every pipe
    under the folder for reading and writing and closes it again (so an open or a read blocked
    on one returns) and counts as tripped. */
class PipeWatchdog
{
public:
    PipeWatchdog (const juce::File& folder, int guardMs);
    ~PipeWatchdog();

    bool tripped() const { return fired.load(); }

private:
    std::atomic<bool> done { false }, fired { false };
    std::thread thread;
};
} // namespace KorvelTest
