/*
 * Starts a child program with posix_spawn and follows it until it has been reaped. start records
 * the pid and, where the kernel offers one, a process descriptor. reapIfEnded, waitForExit and
 * kill collect the end through waitpid, record the status, set ended and close the descriptor.
 * waitForAny only sleeps and leaves the reaping to waitForExit. Signals go through the descriptor
 * when possible, and by pid only before the child is reaped.
 */
#include "Platform/SpawnedProcess.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
// Gives -1 when the build has no pidfd_open or the call fails; callers then fall back to polling
// waitpid.
int openProcessDescriptor (pid_t pid)
{
   #ifdef SYS_pidfd_open
    // Close-on-exec by definition. Lets the wait sleep until the very moment the child ends,
    // and a signal sent through it can never reach another process.
    return (int) ::syscall (SYS_pidfd_open, pid, 0);
   #else
    juce::ignoreUnused (pid);
    return -1;
   #endif
}

// False when unsupported or when sending fails, so kill falls back to signalling by pid.
bool signalThroughDescriptor (int pidFd, int signal)
{
   #ifdef SYS_pidfd_send_signal
    return ::syscall (SYS_pidfd_send_signal, pidFd, signal, nullptr, 0) == 0;
   #else
    juce::ignoreUnused (pidFd, signal);
    return false;
   #endif
}
} // namespace

SpawnedProcess::~SpawnedProcess()
{
    kill();
}

bool SpawnedProcess::start (const juce::StringArray& arguments)
{
    // Restarting the same object kills and reaps any earlier child first, so its pid and
    // descriptor are not lost.
    kill();
    pid = -1;
    ended = statusKnown = false;
    status = 0;
    startError.clear();

    if (arguments.isEmpty() || arguments[0].isEmpty())
    {
        startError = "no program given";
        return false;
    }

    // argv points into these strings, so texts must stay alive across the posix_spawn call.
    std::vector<std::string> texts;
    for (const auto& argument : arguments)
        texts.emplace_back (argument.toStdString());

    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back (text.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    // The host's sockets, locks and files are none of the child's business.
    posix_spawn_file_actions_addclosefrom_np (&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    // Without these flags the child would inherit the host's blocked signals and ignored
    // dispositions.
    sigset_t none, all;
    sigemptyset (&none);
    sigfillset (&all);
    posix_spawnattr_setsigmask (&attributes, &none);
    posix_spawnattr_setsigdefault (&attributes, &all);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = -1;
    // posix_spawn returns an error number instead of setting errno, which is why strerror takes
    // result.
    const int result = ::posix_spawn (&child, argv[0], &actions, &attributes, argv.data(), environ);

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);

    if (result != 0)
    {
        startError = juce::String::fromUTF8 (std::strerror (result));
        return false;
    }

    pid = child;
    // May be -1; every wait then polls waitpid instead.
    pidFd = openProcessDescriptor (pid);
    return true;
}

bool SpawnedProcess::reapIfEnded()
{
    if (pid <= 0 || ended)
        return ended;

    for (;;)
    {
        int childStatus = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, which ends up in the return
        // false below.
        const auto reaped = ::waitpid (pid, &childStatus, WNOHANG);

        if (reaped == pid)
        {
            statusKnown = true;
            status = childStatus;
            break;
        }

        if (reaped < 0 && errno == EINTR)
            continue;

        // ECHILD: the host reaps its children itself (SIGCHLD ignored); the child has gone.
        if (reaped < 0)
            break;

        return false;
    }

    // Once ended is set, later calls return at the first check and the pid is never signalled
    // again.
    ended = true;
    if (pidFd >= 0)
    {
        ::close (pidFd);
        pidFd = -1;
    }
    return true;
}

bool SpawnedProcess::waitForExit (int timeoutMs, const std::function<bool()>& shouldStop)
{
    if (pid <= 0)
        return false;

    const auto startMs = juce::Time::getMillisecondCounterHiRes();

    for (;;)
    {
        if (reapIfEnded())
            return true;

        if (shouldStop && shouldStop())
            return false;

        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - startMs;
        if (timeoutMs >= 0 && elapsed >= timeoutMs)
            return false;

        // Short slices while someone may ask to stop, so that a stop is noticed promptly.
        int slice = shouldStop ? 10 : 1000;
        if (timeoutMs >= 0)
            slice = juce::jmin (slice, juce::jmax (1, (int) std::ceil (timeoutMs - elapsed)));

        // The descriptor becomes readable when the child ends, so poll returns before the slice is
        // over.
        if (pidFd >= 0)
        {
            pollfd descriptor { pidFd, POLLIN, 0 };
            ::poll (&descriptor, 1, slice);
        }
        else
        {
            juce::Thread::sleep (juce::jmin (slice, 2));
        }
    }
}

void SpawnedProcess::waitForAny (const std::vector<SpawnedProcess*>& children, int timeoutMs)
{
    std::vector<pollfd> descriptors;
    bool polling = false; // a child without a process descriptor is looked at again shortly
    for (auto* child : children)
    {
        if (child == nullptr || ! child->isRunning())
            continue;
        if (child->pidFd >= 0)
            descriptors.push_back ({ child->pidFd, POLLIN, 0 });
        else
            polling = true;
    }

    // Every one of them has ended and been reaped, or none was started: nothing to wait for.
    if (descriptors.empty() && ! polling)
        return;

    // Example: timeoutMs 500 with one child lacking a descriptor gives a 2 ms slice. A negative
    // timeoutMs becomes 0, so the call returns at once.
    const int slice = polling ? juce::jmin (juce::jmax (0, timeoutMs), 2) : juce::jmax (0, timeoutMs);
    if (descriptors.empty())
        juce::Thread::sleep (slice);
    else
        ::poll (descriptors.data(), (nfds_t) descriptors.size(), slice);
}

void SpawnedProcess::kill()
{
    // reapIfEnded runs first, so a child that has already ended is reaped without being signalled.
    if (! isRunning() || reapIfEnded())
        return;

    if (pidFd < 0 || ! signalThroughDescriptor (pidFd, SIGKILL))
        ::kill (pid, SIGKILL); // not reaped yet, so the id is still this child's

    for (;;)
    {
        int childStatus = 0;
        // Blocking wait: SIGKILL cannot be caught, so this returns once the child dies; ECHILD
        // leaves the status unknown.
        const auto reaped = ::waitpid (pid, &childStatus, 0);

        if (reaped < 0 && errno == EINTR)
            continue;

        if (reaped == pid)
        {
            statusKnown = true;
            status = childStatus;
        }
        break;
    }

    ended = true;
    if (pidFd >= 0)
    {
        ::close (pidFd);
        pidFd = -1;
    }
}

bool SpawnedProcess::exitedNormally() const
{
    // An end reaped elsewhere leaves statusKnown false, so this gives false.
    return ended && statusKnown && WIFEXITED (status);
}

int SpawnedProcess::getExitCode() const
{
    // -1 both for a death by signal and for an unknown status.
    return exitedNormally() ? WEXITSTATUS (status) : -1;
}
