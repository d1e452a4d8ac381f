#include "ScreenLock.h"

#include "PluginHost.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace KorvelTest
{
namespace
{
// A hang guard, not a timing goal: other tests' windows only need to close.
constexpr int lockGuardMs = 600000;
} // namespace

std::unique_ptr<ScreenLock> ScreenLock::acquire (juce::String& error)
{
    const auto display = juce::String (std::getenv ("DISPLAY")).replaceCharacters (":/.", "___");
    const auto path = "/tmp/korvel-screen-" + juce::String ((int) ::getuid()) + "-" + display + ".lock";
    const int fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        error = "Cannot open the screen lock " + path;
        return nullptr;
    }

    std::unique_ptr<ScreenLock> lock (new ScreenLock (fd));
    if (! PluginHost::waitUntil ([fd] { return ::flock (fd, LOCK_EX | LOCK_NB) == 0; }, lockGuardMs))
    {
        error = "Another process kept the screen lock " + path;
        return nullptr;
    }
    return lock;
}

ScreenLock::~ScreenLock()
{
    ::close (fd);
}
} // namespace KorvelTest
