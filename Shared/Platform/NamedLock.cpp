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
    const auto path = lockFile.getFullPathName().toRawUTF8();
    struct stat info {};
    const bool notPlain = ::stat (path, &info) == 0 && ! S_ISREG (info.st_mode);
    int handle = notPlain ? -1 : ::open (path, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    int openError = errno;
    // flock() asks for no write access: a lock file that is there but may only be read (a
    // read-only mount of the folder) still excludes every other holder of it.
    if (handle < 0 && (openError == EROFS || openError == EACCES || openError == EPERM))
    {
        handle = ::open (path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (handle < 0 && errno != ENOENT)
            openError = errno;
    }
    if (notPlain || (handle >= 0 && (::fstat (handle, &info) != 0 || ! S_ISREG (info.st_mode))))
    {
        if (handle >= 0)
            ::close (handle);
        if (! reportedNotPlain)
            KORVEL_REJECTED (("the lock file is not a plain file, the lock is never taken: " + lockFile.getFullPathName()).toRawUTF8());
        reportedNotPlain = true;
        refusal = Refusal::notPlain;
        return false;
    }
    if (handle < 0)
    {
        if (openError == EISDIR && ! reportedNotPlain)
            KORVEL_REJECTED (("the lock file is a folder, the lock is never taken: " + lockFile.getFullPathName()).toRawUTF8());
        reportedNotPlain = reportedNotPlain || openError == EISDIR;
        refusalError = openError;
        refusal = openError == EISDIR ? Refusal::notPlain
                : openError == EROFS ? Refusal::readOnly
                : openError == EACCES || openError == EPERM ? Refusal::permission
                : Refusal::other;
        return false;
    }

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);
    for (;;)
    {
        if (::flock (handle, LOCK_EX | LOCK_NB) == 0)
        {
            fd = handle;
            refusal = Refusal::none;
            return true;
        }

        if (errno != EWOULDBLOCK && errno != EINTR)
            break;

        if (timeoutMs == 0 || (timeoutMs > 0 && juce::Time::getMillisecondCounter() >= deadline))
            break;

        juce::Thread::sleep (2);
    }

    ::close (handle);
    refusal = Refusal::busy;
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

NamedLock::Refusal NamedLock::getRefusal() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return refusal == Refusal::none && fd < 0 ? Refusal::busy : refusal;
}

bool NamedLock::isUnavailable() const
{
    const auto r = getRefusal();
    return r != Refusal::none && r != Refusal::busy;
}

juce::String NamedLock::describeRefusal() const
{
    Refusal r;
    int error;
    {
        std::lock_guard<std::mutex> guard (mutex);
        r = refusal;
        error = refusalError;
    }
    switch (r)
    {
        case Refusal::none:
        case Refusal::busy: return {};
        case Refusal::readOnly:
        case Refusal::permission:
        case Refusal::other: return DataFolder::describeWriteError (lockFile, error);
        case Refusal::notPlain: return "the lock file " + lockFile.getFullPathName() + " is not a plain file";
    }
    return {};
}
