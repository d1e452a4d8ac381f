#include "Platform/NamedLock.h"

#include "Platform/DataFolder.h"

#include <fcntl.h>
#include <sys/file.h>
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
    const int handle = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (handle < 0)
        return false;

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
