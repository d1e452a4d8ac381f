// A lock shared by every process of the user, and by every instance inside one process:
// flock() on "<data folder>/<name>.lock".
#pragma once

#include <juce_core/juce_core.h>

class NamedLock
{
public:
    explicit NamedLock (const juce::String& name);
    ~NamedLock();

    /** Any thread. Takes the lock, waiting at most timeoutMs (-1: no limit, 0: not at all).
        A lock file that cannot be opened, or is not a regular file (reported once), is a lock
        not taken, at once: nothing waits for a lock that can never be taken. One that exists
        but may only be read (a read-only folder) is locked all the same. Re-entering while held
        is true. */
    bool enter (int timeoutMs = -1);

    /** Why the last enter() that failed did. */
    enum class Refusal
    {
        none,
        busy,      // another holder has it
        readOnly,  // the lock file cannot be made: the folder is on a read-only file system
        permission,// the lock file cannot be made or opened: no permission
        notPlain,  // a folder, a pipe or a device is in its place
        other      // the system refused it otherwise (see the text)
    };
    /** Any thread. busy until some enter() failed. */
    Refusal getRefusal() const;
    /** Any thread. Whether the lock can never be taken here as things are (not busy). */
    bool isUnavailable() const;
    /** Any thread. The refusal in words, naming the folder or the file: "the folder /x is
        read-only", "no permission to write in the folder /x", ... Empty when busy or none. */
    juce::String describeRefusal() const;

    /** Any thread, not necessarily the one that entered. */
    void exit();

    bool isHeld() const;

    juce::File getLockFile() const { return lockFile; }

private:
    const juce::File lockFile;
    mutable std::mutex mutex;
    int fd = -1;
    bool reportedNotPlain = false;
    Refusal refusal = Refusal::none;
    int refusalError = 0;

    JUCE_DECLARE_NON_COPYABLE (NamedLock)
};
