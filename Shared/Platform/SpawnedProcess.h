// A child program started from an argument list, never through a shell, with its standard
// streams on /dev/null: a child that prints a lot can never stall on a pipe nobody reads.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <sys/types.h>
#include <vector>

/*  Every member is called on the one thread that owns the object (the thread that started the
    child). The child is signalled only while it has not been reaped, so a process id that the
    system may have handed to another process is never used.
*/
class SpawnedProcess
{
public:
    SpawnedProcess() = default;

    /** Kills and reaps a child that is still running. */
    ~SpawnedProcess();

    /** Starts arguments[0] (a path, not looked up in PATH) with the other entries as its
        arguments, the environment of this process, an empty signal mask, default signal
        handling and no file descriptors but its three standard ones. False when it could not be
        started (missing, not executable, not a program); getStartError() then says why. */
    bool start (const juce::StringArray& arguments);

    /** Waits at most timeoutMs (negative: no limit) for the child to end and reaps it. True when
        it has ended. shouldStop is asked every few milliseconds; when it returns true the wait
        ends early with false and the child is left running for the caller to kill. */
    bool waitForExit (int timeoutMs, const std::function<bool()>& shouldStop = {});

    /** Sleeps until one of these children ends (at once when one has ended already) or timeoutMs
        passes, whichever comes first; reaps none of them: waitForExit (0) tells and reaps. All of
        them belong to the calling thread. */
    static void waitForAny (const std::vector<SpawnedProcess*>& children, int timeoutMs);

    /** Ends the child with SIGKILL and reaps it. Does nothing when it has already ended. */
    void kill();

    /** Started and not yet seen to end. */
    bool isRunning() const { return pid > 0 && ! ended; }

    /** After the end: whether it called exit() (rather than being ended by a signal), and with
        what. An end not seen through waitpid (the host reaps children itself) gives false. */
    bool exitedNormally() const;
    int getExitCode() const;

    juce::String getStartError() const { return startError; }
    pid_t getProcessId() const { return pid; }

private:
    /** True when the child has ended; reaps it. */
    bool reapIfEnded();

    pid_t pid = -1;
    int pidFd = -1; // -1 when the kernel offers no process descriptors: fall back to waitpid polling
    bool ended = false;
    bool statusKnown = false;
    int status = 0;
    juce::String startError;

    JUCE_DECLARE_NON_COPYABLE (SpawnedProcess)
};
