/*
 * Places unusual entries where a program under test expects plain files: a named pipe, a link to
 * /dev/zero, or a non-empty folder. It also guards a running child. watch polls the child's
 * resident memory, the largest regular file under a folder, and a hang deadline until the child
 * ends or a limit is crossed, and kills it when a limit is crossed. PipeWatchdog, after its
 * deadline, keeps opening every FIFO under the folder so processes blocked on them can proceed,
 * until it is destroyed.
 */
#include "Platform/OddFiles.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KorvelTest
{
// Readable name of each kind, used by PrintTo so the test framework shows it in test output.
const char* nameOf (OddKind kind)
{
    switch (kind)
    {
        case OddKind::pipe: return "pipe";
        case OddKind::endlessLink: return "link to /dev/zero";
        case OddKind::folder: return "folder";
    }
    return "";
}

bool placeOdd (const juce::File& path, OddKind kind)
{
    // The parent is created first. The folder kind gets a file inside so it is not empty.
    path.getParentDirectory().createDirectory();
    const auto raw = path.getFullPathName().toRawUTF8();
    switch (kind)
    {
        case OddKind::pipe: return ::mkfifo (raw, 0600) == 0;
        case OddKind::endlessLink: return ::symlink ("/dev/zero", raw) == 0;
        case OddKind::folder: return path.createDirectory() && path.getChildFile ("inside").replaceWithText ("x");
    }
    return false;
}

void PrintTo (OddKind kind, std::ostream* out)
{
    *out << nameOf (kind);
}

// lstat does not follow links, so the link to /dev/zero is never measured as a file; only regular
// files not named in except count. The search is recursive and includes hidden entries.
juce::int64 largestFileUnder (const juce::File& folder, const juce::StringArray& except)
{
    juce::int64 largest = 0;
    struct stat info {};
    // The hidden temporary files of a replacement as well.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
        if (! except.contains (entry.getFile().getFileName())
            && ::lstat (entry.getFile().getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode))
            largest = juce::jmax (largest, (juce::int64) info.st_size);
    return largest;
}

juce::int64 residentBytes (int pid)
{
    juce::StringArray lines;
    // VmRSS is given in kB. "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152 bytes, and 0 is returned
    // when the line is not found.
    juce::File ("/proc/" + juce::String (pid) + "/status").readLines (lines);
    for (const auto& line : lines)
        if (line.startsWith ("VmRSS:"))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue() * 1024;
    return 0;
}

// 3 GiB under address or thread sanitizers, which use far more memory, and 600 MiB otherwise.
juce::int64 memoryBound()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return (juce::int64) 3 << 30;
#else
    return (juce::int64) 600 << 20;
#endif
}

Watched watch (int pid, const juce::File& folder, int guardMs, const std::function<bool()>& hasEnded,
               const std::function<int()>& exitCode, const std::function<void()>& kill, const std::function<void()>& poll,
               const juce::StringArray& except)
{
    Watched watched;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + guardMs;
    for (;;)
    {
        // Sampled before hasEnded, so the final state is checked even on the pass that sees the
        // child end.
        const auto written = largestFileUnder (folder, except);
        const auto memory = residentBytes (pid);
        if (hasEnded())
        {
            watched.ended = true;
            watched.exitCode = exitCode();
        }
        else if (memory > memoryBound())
            watched.failure = "its memory grew to " + juce::String (memory >> 20) + " MB";
        else if (juce::Time::getMillisecondCounterHiRes() > deadline)
            watched.failure = "it did not end within the hang guard of " + juce::String (guardMs / 1000) + " s";

        // Checked even after the child has ended; a file over writtenBound turns a normal end into
        // a failure.
        if (written > writtenBound)
            watched.failure = "it wrote a file of " + juce::String (written) + " bytes";

        if (watched.failure.isNotEmpty())
        {
            // A failure reports ended as false and kills the child.
            watched.ended = false;
            kill();
            return watched;
        }
        if (watched.ended)
            return watched;

        // A poll function lets the caller pump its own events between samples instead of sleeping
        // 20 ms.
        if (poll)
            poll();
        else
            juce::Thread::sleep (20);
    }
}

PipeWatchdog::PipeWatchdog (const juce::File& folder, int guardMs)
{
    thread = std::thread ([this, folder, guardMs] {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + guardMs;
        while (! done.load())
        {
            if (juce::Time::getMillisecondCounterHiRes() < deadline)
            {
                juce::Thread::sleep (10);
                continue;
            }
            // A writer let in this way may find its reader gone: that must not end the tests.
            ::signal (SIGPIPE, SIG_IGN);
            fired = true;
            struct stat info {};
            for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
            {
                const auto path = entry.getFile().getFullPathName();
                if (::lstat (path.toRawUTF8(), &info) == 0 && S_ISFIFO (info.st_mode))
                {
                    // A non-blocking open for reading and writing takes both ends of the FIFO at
                    // once, so a process blocked opening either side is let through. The
                    // descriptor is closed at once, and this repeats every 50 ms until done.
                    const int fd = ::open (path.toRawUTF8(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                        ::close (fd);
                }
            }
            juce::Thread::sleep (50);
        }
    });
}

// Ends the loop, which checks done every 10 or 50 ms, and joins the thread before the object goes
// away.
PipeWatchdog::~PipeWatchdog()
{
    done = true;
    thread.join();
}
} // namespace KorvelTest
