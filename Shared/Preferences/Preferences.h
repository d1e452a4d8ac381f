// The settings that every instance and the scanner share, in "preferences.vrel" in the data folder.
// A change is merged into the file as it is at that moment (read, changed, written under a lock
// that every process shares), so instances that change different settings keep each other's;
// each takes in the others' changes when it next reads through getOrCreate or refresh.
#pragma once

#include "Platform/NamedLock.h"

#include <juce_data_structures/juce_data_structures.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <time.h>

class Preferences : public juce::ValueTree::Listener
{
public:
    /** The owner's thread (the message thread, or the host's thread that constructs the owner),
        as is every other member unless it says otherwise. Reads the file without the lock (every
        writer replaces it in one step), or creates it (and the data folder). Reading writes
        nothing, unless changes that an ended process left beside the file wait to be merged.
        Never waits for the lock: a write that finds it busy is handed to this process's
        writer thread, which retries every retryIntervalMs until the lock is free. */
    explicit Preferences (const juce::String& fileName);
    /** Writes nothing that an earlier save did not: changes held up by the busy lock stay with
        the process's writer thread, which outlives every owner. Never waits for the lock. */
    ~Preferences() override;

    /** Takes in other owners' changes first; a key still missing is then set to its default. */
    juce::var getOrCreate (const juce::String& key, const juce::var& defaultValue);

    /** Takes in what other owners saved since this one last read the file, and what other owners
        of this process handed to the writer thread; this owner's changes not yet written are
        kept. True when the tree changed. */
    bool refresh();

    /** Merges this owner's changes (every key, and every child of the root, changed since the last
        save) and the changes that ended processes left beside the file into the file as it is now
        and replaces it, under the shared lock, if the lock is free at once; then the tree holds
        the file's content. False when the file is missing or not writable (the changes are kept
        for the next save), or when they wait for the lock: they are then the writer thread's,
        which also takes every later change of this process to the file, in order. */
    bool save();

    /** Any thread. Whether changes of this process to the file wait for the lock. */
    bool hasUnwrittenChanges() const;

    juce::File getFile() const;

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeParentChanged (juce::ValueTree&) override {}
    void valueTreeRedirected (juce::ValueTree&) override {}

    /** How often the writer thread asks for a busy lock again. It never waits for it: its end
        (when the plug-in library is unloaded, which a host may do on its message thread each
        time the last instance goes) waits for nothing but a write. */
    static constexpr int retryIntervalMs = 50;
    /** Far above a settings file with a large category table; a larger file is not ours. */
    static constexpr juce::int64 maxFileBytes = 4 * 1024 * 1024;
    /** An unreadable file up to this size is copied aside; a larger one is moved. */
    static constexpr juce::int64 maxCopiedAsideBytes = 4 * maxFileBytes;
    /** Files of changes left by ended processes that one write merges (the oldest first); more
        wait for the next write. */
    static constexpr int maxPendingFilesPerWrite = 32;
    /** What follows the file's name in the name of a file of changes that a process left when
        it ended (or its plug-in library was unloaded) while the lock was busy:
        "<name>.pending-<process id>-<random hex>". */
    static constexpr const char* pendingSuffix = ".pending-";

    const juce::Identifier rootType { "preferences" };
    const juce::String fileName;
    juce::ValueTree tree;

    /** What an owner changed, as text: what the writer thread and a file of pending changes
        hold. */
    struct Changes
    {
        std::map<std::string, std::optional<std::string>> keys; // a value, or none: removed
        std::map<std::string, std::string> children;            // per type, the XML of those children
        std::string wholeTree;                                  // the owner's tree, for a file found unreadable
        bool creating = false;                                  // the file may be made

        /** Later changes win, key by key and type by type. */
        void add (const Changes& later);
        /** The content of a file of pending changes. */
        std::string toText() const;
        /** Outside input: false (with a report) for anything our writer does not produce. */
        static bool fromXml (const juce::XmlElement& xml, Changes& changes);
    };

private:
    class Writer;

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

    enum class Written
    {
        done,
        lockBusy,
        failed
    };

    /** Any thread. The file's tree, or an invalid tree when it is missing, unreadable or has
        another root. */
    static juce::ValueTree read (const juce::File& file);
    /** Any thread. Takes the lock if it is free at once (never waits for it), merges the pending
        files beside the file and then the changes into the file as it is, replaces it and frees
        the lock; merged receives the content written and stamp what the file then is. failed
        also for a lock that can never be taken here (a read-only folder): whyNot then says why. */
    static Written writeChanges (const juce::File& file, NamedLock& lock, const Changes& changes,
                                 juce::ValueTree* merged, Stamp* stamp, juce::String* whyNot);
    /** Any thread. Gives settings the changes. */
    static void apply (juce::ValueTree& settings, const Changes& changes);
    /** Any thread. The files of pending changes beside the file, the oldest first. */
    static juce::Array<juce::File> pendingFilesBeside (const juce::File& file);
    /** Keeps the file beside itself as "<name>.unreadable": a copy of a regular file within
        maxCopiedAsideBytes; a larger one is moved there, but only under the lock (no other writer
        then); a pipe, a device or a folder holds nothing to keep and is left (reported). Any
        thread: one file is kept aside once per process. */
    static void keepUnreadableFileAside (const juce::File& file, bool underLock);

    Changes collectPending() const;
    Written writeOrHandOver (const Changes& changes);
    /** Why the folder or the file takes no write, reported once until a write works again; the
        changes stay in memory. */
    void reportNotWritten();
    juce::String describePending() const;
    void takeOver (const juce::ValueTree& fromFile);
    void noteChange (juce::ValueTree& changed);

    NamedLock lock { "Korvel.Preferences" };
    std::set<juce::String> pendingKeys;     // root properties changed since the last save
    std::set<juce::String> pendingChildren; // types of the root's children changed since then
    bool applying = false;                  // the tree is being given the file's content
    Stamp lastSeen;                         // of the file as this owner last read or wrote it
    bool mustCreate = false;                // the file could not be made yet: the lock was busy
    bool reportedBusy = false;              // the busy lock was reported once for this owner
    juce::String whyNotWritten;             // of the last write that failed
    juce::String reportedNotWritten;        // the reason last reported

    JUCE_DECLARE_NON_COPYABLE (Preferences)
};
