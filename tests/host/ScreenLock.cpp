#include "ScreenLock.h"

#include "PluginHost.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace KorvelTest
{
namespace
{
// A hang guard, not a timing goal: other tests' windows only need to close.
constexpr int lockGuardMs = 600000;

// The process's one descriptor on the lock and how many hold it: a record lock is the process's,
// and closing any descriptor of the file would let it go under another holder.
int heldDescriptor = -1;
int holders = 0;
} // namespace

std::unique_ptr<ScreenLock> ScreenLock::acquire (juce::String& error)
{
    if (holders > 0)
    {
        ++holders;
        return std::unique_ptr<ScreenLock> (new ScreenLock (heldDescriptor));
    }

    const auto display = juce::String (std::getenv ("DISPLAY")).replaceCharacters (":/.", "___");
    const auto path = "/tmp/korvel-screen-" + juce::String ((int) ::getuid()) + "-" + display + ".lock";
    const int fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        error = "Cannot open the screen lock " + path;
        return nullptr;
    }

    // A record lock belongs to this process alone: a child forked and never started as a program
    // (the framework forks for its desktop settings, and such a child can hang in a sanitizer's
    // allocator) does not hold it, where it would share a lock taken with flock.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (! PluginHost::waitUntil ([fd, &whole] { return ::fcntl (fd, F_SETLK, &whole) == 0; }, lockGuardMs))
    {
        ::close (fd);
        error = "Another process kept the screen lock " + path;
        return nullptr;
    }
    heldDescriptor = fd;
    holders = 1;
    return std::unique_ptr<ScreenLock> (new ScreenLock (fd));
}

ScreenLock::~ScreenLock()
{
    if (--holders == 0)
    {
        ::close (fd);
        heldDescriptor = -1;
    }
}
} // namespace KorvelTest
