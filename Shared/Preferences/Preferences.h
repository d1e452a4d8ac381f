// The settings that every instance and the scanner share, in "preferences.vrel" in the data folder.
// A change is merged into the file as it is at that moment (read, changed, written under a lock
// that every process shares), so instances that change different settings keep each other's;
// each takes in the others' changes when it next reads through getOrCreate or refresh.
#pragma once

#include "Platform/DelayedCall.h"
#include "Platform/NamedLock.h"

#include <juce_data_structures/juce_data_structures.h>

#include <set>
#include <sys/types.h>
#include <time.h>

class Preferences : public juce::ValueTree::Listener
{
public:
    /** The owner's thread (the message thread, or the host's thread that constructs the owner),
        as is every other member. Reads the file, or creates it (and the data folder). Reading
        writes nothing. A change that finds the lock busy is kept and written as soon as the lock
        is free, by a retry on the message thread (every retryIntervalMs). */
    explicit Preferences (const juce::String& fileName);
    /** Writes changes that an earlier save could not (the lock was busy), waiting for the lock at
        most destroyWaitMs; what still could not be written is reported by name. Otherwise
        writes nothing. */
    ~Preferences() override;

    /** Takes in other owners' changes first; a key still missing is then set to its default. */
    juce::var getOrCreate (const juce::String& key, const juce::var& defaultValue);

    /** Takes in what other owners saved since this one last read the file; this owner's changes
        not yet written are kept. True when the tree changed. */
    bool refresh();

    /** Merges this owner's changes (every key, and every child of the root, changed since the last
        save) into the file as it is now and replaces it, under the shared lock, waiting for the
        lock at most lockWaitMs (not at all while a retry already waits for it); then the tree
        holds the file's content. False when the file is missing or not writable, or the lock is
        busy: the changes are then kept and the retry writes them once the lock is free. */
    bool save();

    /** Whether changes wait for the lock (a retry is pending). */
    bool hasUnwrittenChanges() const { return retrying; }

    juce::File getFile() const;

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeParentChanged (juce::ValueTree&) override {}
    void valueTreeRedirected (juce::ValueTree&) override {}

    /** Holders of the lock only read and write this small file, so a wait this long means a
        stuck process rather than a queue. */
    static constexpr int lockWaitMs = 1000;
    /** How often a change held up by a busy lock asks for it again (without waiting). */
    static constexpr int retryIntervalMs = 100;
    /** What the destructor waits for the lock when changes are still unwritten: long enough for
        any real holder, short enough for a host that closes a project. */
    static constexpr int destroyWaitMs = 5000;
    /** Far above a settings file with a large category table; a larger file is not ours. */
    static constexpr juce::int64 maxFileBytes = 4 * 1024 * 1024;
    /** An unreadable file up to this size is copied aside; a larger one is moved. */
    static constexpr juce::int64 maxCopiedAsideBytes = 4 * maxFileBytes;

    const juce::Identifier rootType { "preferences" };
    const juce::String fileName;
    juce::ValueTree tree;

private:
    /** What changes whenever the file is replaced or written. */
    struct Stamp
    {
        ino_t inode = 0;
        timespec modified {};
        timespec changed {};
        off_t size = -1;

        static Stamp of (const juce::File& file);
        bool operator== (const Stamp& other) const;
    };

    /** The file's tree, or an invalid tree when it is missing, unreadable or has another root. */
    juce::ValueTree read (const juce::File& file) const;
    enum class Written
    {
        done,
        lockBusy,
        failed
    };
    /** failed also for a lock that can never be taken here (a read-only folder): nothing waits
        for it; whyNotWritten then says why. */
    Written writeMerged (bool creating, int waitMs);
    /** Why the folder or the file takes no write, reported once until a write works again; the
        changes stay in memory. */
    void reportNotWritten();
    /** Message thread (the retry): writes the held-up changes once the lock is free. */
    void retryWrite();
    juce::String describePending() const;
    void takeOver (const juce::ValueTree& fromFile);
    void noteChange (juce::ValueTree& changed);
    /** Keeps the file beside itself as "<name>.unreadable": a copy of a regular file within
        maxCopiedAsideBytes; a larger one is moved there, but only under the lock (no other writer then);
        a pipe, a device or a folder holds nothing to keep and is left (reported). */
    void keepUnreadableFileAside (const juce::File& file, bool underLock);

    NamedLock lock { "Korvel.Preferences" };
    std::set<juce::String> pendingKeys;     // root properties changed since the last save
    std::set<juce::String> pendingChildren; // types of the root's children changed since then
    bool applying = false;                  // the tree is being given the file's content
    Stamp lastSeen;                         // of the file as this owner last read or wrote it
    Stamp keptAside;                        // of the unreadable file last copied aside
    bool mustCreate = false;                // the file could not be made yet: the lock was busy
    bool retrying = false;                  // changes wait for the lock; the retry is pending
    juce::String whyNotWritten;             // of the last write that failed
    juce::String reportedNotWritten;        // the reason last reported
    DelayedCall retry;                      // last: cancelled before the rest goes

    JUCE_DECLARE_NON_COPYABLE (Preferences)
};
