#include "Platform/FileReplace.h"

#include "Platform/PlainFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileReplace
{
namespace
{
bool writeAll (int fd, const void* data, size_t size)
{
    size_t written = 0;
    while (written < size)
    {
        const auto n = ::write (fd, static_cast<const char*> (data) + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        written += (size_t) n;
    }
    return true;
}
} // namespace

Outcome write (const juce::File& target, const void* data, size_t size)
{
    // A folder in the way is never replaced: rename(2) would refuse it anyway, after the write.
    struct stat inTheWay {};
    if (::lstat (target.getFullPathName().toRawUTF8(), &inTheWay) == 0 && S_ISDIR (inTheWay.st_mode))
    {
        errno = EISDIR;
        return Outcome::notRenamed;
    }

    const auto temporary = target.getSiblingFile ("." + target.getFileName() + "." + juce::String ((int) ::getpid()) + ".tmp");
    const auto temporaryPath = temporary.getFullPathName().toRawUTF8();
    // Made new, never opened through whatever was left at that name (a pipe would block the
    // open, a link would lead the bytes elsewhere).
    ::unlink (temporaryPath);
    const int fd = ::open (temporaryPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return Outcome::notWritten; // errno from the open

    // fsync: the data is on the disk before the name points at it.
    const bool written = writeAll (fd, data, size) && ::fsync (fd) == 0;
    int error = written ? 0 : errno;
    if (::close (fd) != 0 && written)
        error = errno;
    if (error != 0 || ! written)
    {
        ::unlink (temporaryPath);
        errno = error != 0 ? error : EIO;
        return Outcome::notWritten;
    }
    // rename() replaces the target in one step; a pipe or a link there is replaced itself.
    if (std::rename (temporaryPath, target.getFullPathName().toRawUTF8()) != 0)
    {
        error = errno;
        ::unlink (temporaryPath);
        errno = error;
        return Outcome::notRenamed;
    }
    return Outcome::done;
}

bool read (const juce::File& file, juce::MemoryBlock& destination, size_t maxBytes)
{
    return PlainFile::read (file, destination, maxBytes) == PlainFile::Problem::none;
}
} // namespace FileReplace
