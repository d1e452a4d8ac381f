#include "Platform/PlainFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PlainFile
{
namespace
{
const char* pathOf (const juce::File& file) { return file.getFullPathName().toRawUTF8(); }

Problem problemOfErrno (int error)
{
    switch (error)
    {
        case ENOENT:
        case ENOTDIR: return Problem::missing;
        case EISDIR:
        case ENXIO:
        case ELOOP:   return Problem::notPlain;
        default:      return Problem::cannotOpen;
    }
}

/** Opens with O_NONBLOCK (a pipe's open returns at once) and keeps the descriptor only when it is
    a regular file; the flag is cleared again for the reads and writes that follow. */
int openRegular (const char* path, int flags, mode_t mode, Problem& problem)
{
    int fd;
    do
        fd = ::open (path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);

    if (fd < 0)
    {
        problem = problemOfErrno (errno);
        return -1;
    }

    struct stat info {};
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        problem = Problem::notPlain;
        return -1;
    }

    const int status = ::fcntl (fd, F_GETFL);
    if (status >= 0)
        ::fcntl (fd, F_SETFL, status & ~O_NONBLOCK);
    problem = Problem::none;
    return fd;
}
} // namespace

bool isPlain (const juce::File& file)
{
    struct stat info {};
    return ::stat (pathOf (file), &info) == 0 && S_ISREG (info.st_mode);
}

bool existsInAnyForm (const juce::File& file)
{
    struct stat info {};
    return ::lstat (pathOf (file), &info) == 0;
}

int openForReading (const juce::File& file, Problem& problem)
{
    const auto path = file.getFullPathName();
    // Looked at first: opening some devices does something (a tape rewinds, a line hangs up).
    struct stat info {};
    if (::stat (path.toRawUTF8(), &info) != 0)
    {
        problem = problemOfErrno (errno);
        return -1;
    }
    if (! S_ISREG (info.st_mode))
    {
        problem = Problem::notPlain;
        return -1;
    }
    // Looked at again on the descriptor: the path may have been replaced meanwhile.
    return openRegular (path.toRawUTF8(), O_RDONLY, 0, problem);
}

Problem read (const juce::File& file, juce::MemoryBlock& destination, size_t maxBytes)
{
    destination.reset();
    Problem problem = Problem::none;
    const int fd = openForReading (file, problem);
    if (fd < 0)
        return problem;

    struct stat info {};
    const size_t expected = ::fstat (fd, &info) == 0 && info.st_size > 0 ? (size_t) info.st_size : 0;
    if (expected > maxBytes)
    {
        ::close (fd);
        return Problem::tooLarge;
    }
    destination.ensureSize (expected + 1);

    // One byte past the limit tells a file that holds more; nothing beyond it is read.
    size_t size = 0;
    for (;;)
    {
        if (size == destination.getSize())
            destination.ensureSize (juce::jmin (size * 2 + 16384, maxBytes + 1));
        const auto got = ::read (fd, static_cast<char*> (destination.getData()) + size, destination.getSize() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            problem = Problem::cannotOpen;
            break;
        }
        if (got == 0)
            break;
        size += (size_t) got;
        if (size > maxBytes)
        {
            problem = Problem::tooLarge;
            break;
        }
    }

    ::close (fd);
    if (problem != Problem::none)
        destination.reset();
    else
        destination.setSize (size);
    return problem;
}

int openForAppend (const juce::File& file, Problem* problem)
{
    // A device is not even opened (a missing file is created below).
    Problem found = Problem::none;
    struct stat info {};
    const bool notPlain = ::stat (pathOf (file), &info) == 0 && ! S_ISREG (info.st_mode);
    // Never through a link: one that leads nowhere would have its target created, anywhere.
    const int fd = notPlain ? -1 : openRegular (pathOf (file), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600, found);
    if (notPlain)
        found = Problem::notPlain;
    if (problem != nullptr)
        *problem = found;
    return fd;
}

bool copy (const juce::File& source, const juce::File& target, size_t maxBytes)
{
    juce::MemoryBlock data;
    if (read (source, data, maxBytes) != Problem::none)
        return false;

    const auto path = target.getFullPathName();
    const int fd = ::open (path.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;

    size_t written = 0;
    while (written < data.getSize())
    {
        const auto n = ::write (fd, static_cast<const char*> (data.getData()) + written, data.getSize() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += (size_t) n;
    }

    const bool complete = written == data.getSize() && ::fsync (fd) == 0;
    ::close (fd);
    if (! complete)
        ::unlink (path.toRawUTF8());
    return complete;
}

juce::String describe (Problem problem)
{
    switch (problem)
    {
        case Problem::none: return "read";
        case Problem::missing: return "is missing";
        case Problem::notPlain: return "is not a plain file (a folder, a pipe or a device)";
        case Problem::cannotOpen: return "cannot be opened";
        case Problem::tooLarge: return "is too large";
    }
    return {};
}
} // namespace PlainFile
