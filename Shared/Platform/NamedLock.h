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
        not taken. Re-entering while held is true. */
    bool enter (int timeoutMs = -1);

    /** Any thread, not necessarily the one that entered. */
    void exit();

    bool isHeld() const;

    juce::File getLockFile() const { return lockFile; }

private:
    const juce::File lockFile;
    mutable std::mutex mutex;
    int fd = -1;
    bool reportedNotPlain = false;

    JUCE_DECLARE_NON_COPYABLE (NamedLock)
};
