#include "Platform/NamedLock.h"

#include "Platform/DataFolder.h"
#include "Platform/Invariant.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

NamedLock::NamedLock (const juce::String& name)
    : lockFile (DataFolder::get().getChildFile (name + ".lock"))
{
}

NamedLock::~NamedLock()
{
    exit();
}

bool NamedLock::enter (int timeoutMs)
{
    std::lock_guard<std::mutex> guard (mutex);
    if (fd >= 0)
        return true;

    DataFolder::ensure();
    // A description of our own per attempt: flock excludes other descriptions in this process too.
    // Only a regular file is a lock: a pipe's open would wait for a peer, and a device is shared
    // with every user of the machine.
    // A device is not even opened; what the path holds is looked at again on the descriptor.
    struct stat info {};
    const bool notPlain = ::stat (lockFile.getFullPathName().toRawUTF8(), &info) == 0 && ! S_ISREG (info.st_mode);
    const int handle = notPlain ? -1 : ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    const int openError = errno;
    if (notPlain || (handle >= 0 && (::fstat (handle, &info) != 0 || ! S_ISREG (info.st_mode))))
    {
        if (handle >= 0)
            ::close (handle);
        if (! reportedNotPlain)
            KORVEL_REJECTED (("the lock file is not a plain file, the lock is never taken: " + lockFile.getFullPathName()).toRawUTF8());
        reportedNotPlain = true;
        return false;
    }
    if (handle < 0)
    {
        if (openError == EISDIR && ! reportedNotPlain)
            KORVEL_REJECTED (("the lock file is a folder, the lock is never taken: " + lockFile.getFullPathName()).toRawUTF8());
        reportedNotPlain = reportedNotPlain || openError == EISDIR;
        return false;
    }

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);
    for (;;)
    {
        if (::flock (handle, LOCK_EX | LOCK_NB) == 0)
        {
            fd = handle;
            return true;
        }

        if (errno != EWOULDBLOCK && errno != EINTR)
            break;

        if (timeoutMs == 0 || (timeoutMs > 0 && juce::Time::getMillisecondCounter() >= deadline))
            break;

        juce::Thread::sleep (2);
    }

    ::close (handle);
    return false;
}

void NamedLock::exit()
{
    std::lock_guard<std::mutex> guard (mutex);
    if (fd < 0)
        return;

    ::flock (fd, LOCK_UN);
    ::close (fd);
    fd = -1;
}

bool NamedLock::isHeld() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return fd >= 0;
}
