// The registry of Leaders shared by every instance on the machine: the file "broadcast" in the
// data folder, one "entry" per Leader with its group, name, port and last refresh.
#pragma once

#include "Platform/NamedLock.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace Net
{
class SocketTable;

/*  Every operation is a whole read-modify-write under the machine-wide lock "TravoKorvel" and
    first drops entries that are invalid or 5 s old, so a Leader that vanished expires by itself;
    a read that drops nothing leaves the file as it was. An entry whose Leader is alive (the
    listening socket it names is there, a socket of this user) is never dropped for its age: a
    Leader whose refresh came late still holds its group.
*/
class Broadcast
{
public:
    static constexpr int noGroup = -1;
    static constexpr int numGroups = 15;
    static constexpr juce::int64 staleSeconds = 5;
    // Refreshes come every second: an entry this far ahead of the clock is garbage, not a
    // Leader, and would otherwise never expire.
    static constexpr juce::int64 futureSeconds = 60;
    // A process that hangs while holding the lock must not freeze every other host's message
    // thread: past this an operation fails as if the file could not be written.
    static constexpr int lockTimeoutMs = 2000;
    // Far above 15 entries; anything bigger is not a registry.
    static constexpr juce::int64 maxFileBytes = 256 * 1024;
    // A name from a saved state may be of any length; in the file it must not push the registry
    // past maxFileBytes, where every process would take it for broken.
    static constexpr int maxNameLength = 128;

    struct Entry
    {
        int id = noGroup;
        juce::String name;
        int port = 0;
        // The inode of the Leader's listening socket, 0 when unknown (an entry written by hand or
        // by an instance that did not name it). An entry that names it is its Leader's as long as
        // that socket listens: once it does not, the Leader has gone and its group is free.
        // Neither part of validity nor of equality: a reader that ignores it loses nothing.
        juce::uint64 listener = 0;

        bool isValid() const { return id != noGroup && name.isNotEmpty() && port >= 1 && port <= 65535; }
        bool operator== (const Entry& other) const { return id == other.id && name == other.name && port == other.port; }
    };

    enum class Outcome
    {
        done,
        taken,      // another Leader's fresh entry holds the group
        full,       // all 15 groups are held
        unavailable // the file could not be read, written or locked
    };

    Broadcast();
    virtual ~Broadcast();

    /** This object's thread. Why the last operation found the registry unwritable (the folder
        and the reason), empty when its last write worked or none failed so. */
    juce::String getUnwritableReason() const { return reportedUnwritable; }

    /** Any thread. "broadcast" in the data folder, created empty when missing. */
    static juce::File getFile();

    /** Any thread; this object one thread at a time. Each operation below waits for the lock
        (up to lockTimeoutMs). Writes the entry (refreshing its time). With checkUnique, an entry of
        the same group already in the file makes it fail; without, an entry of the same group
        with another port (another Leader's) is left alone and it fails as well. An entry whose
        Leader has gone (its named listening socket no longer listens) holds no group here: it is
        dropped and the group taken. */
    bool registerEntry (const Entry& entry, bool checkUnique, Outcome* outcome = nullptr);
    /** Takes the lowest group 1..15 that no entry holds, as "Korvel " + group (with the
        listener's inode, when given); the empty entry when none is free or the file is
        unavailable. */
    Entry allocateGroup (int port, Outcome* outcome = nullptr, juce::uint64 listener = 0);
    /** Removes the first entry of that group (and that port, when port >= 1:
        a Leader removes only its own entry). */
    bool removeEntry (int id, int port = 0);
    /** The fresh entries, in file order; empty when the file is unavailable. The file is
        rewritten only when something was dropped from it. A registry that may only be read (a
        read-only data folder) is read as it is; where its lock can never be taken, without it
        (it is only ever replaced whole). */
    juce::Array<Entry> getEntries();

    // The steps of the operations above, on a parsed root; no lock of their own.
    /** False when the entry's group is held by another port (nothing written then). */
    static bool writeEntry (juce::XmlElement& root, const Entry& entry, juce::int64 nowSeconds);
    static void readEntries (const juce::XmlElement& root, juce::Array<Entry>& entries);
    /** Drops the invalid entries, and those 5 s old (or far ahead of the clock) unless their
        Leader is alive. The socket table is read only when such an entry names a socket. */
    static void purgeStale (juce::XmlElement& root, juce::int64 nowSeconds);
    /** Drops the entries of that group (noGroup: of every group) that name a listening socket
        which the system's socket table does not show listening on their port; entries of ownPort
        are the caller's and left alone. The table is read only when there is an entry to look
        at; with a table that cannot be read nothing is dropped. */
    static void dropDeparted (juce::XmlElement& root, int group, int ownPort = 0);
    static Entry readEntry (const juce::XmlElement& child);
    /** Whether the entry's Leader is alive: the socket it names listens on its port, for
        127.0.0.1, and is a socket of this user (so its process runs). False for an entry that
        names no socket. The table holds the listening sockets (SocketTable::readListeners). */
    static bool leaderIsAlive (const Entry& entry, const SocketTable& listeners);
    /** The file's text for a root: the framework's XML text format, CR LF, wrapped at 60. */
    static juce::String toText (const juce::XmlElement& root);

    /** Whole seconds since 1970 UTC. */
    static juce::int64 nowSeconds();

    /** A Leader's name as it may go into the file: its first maxNameLength characters. */
    static juce::String limitName (const juce::String& name) { return name.substring (0, maxNameLength); }

    /** A group id from outside (a saved state): 1..15 stay, anything else is no group. */
    static int sanitiseGroup (int group) { return group >= 1 && group <= numGroups ? group : noGroup; }

private:
    /** The parsed, purged file; nullptr when it cannot be read, or written when forWriting.
        changed, when given, tells whether the purge dropped an entry or a broken file was
        started afresh. */
    std::unique_ptr<juce::XmlElement> load (juce::int64 now, bool forWriting, bool* changed = nullptr);
    /** Why the registry cannot be written, reported once until a write works again: a Leader
        retrying every few seconds says it once. */
    void reportUnwritable (const juce::String& why);
    bool store (const juce::XmlElement& root);
    /** Under the lock: the file as read now (purged) goes to change, and is stored again when
        change returns true. False when the lock, the file or the write failed. */
    bool modify (const std::function<bool (juce::XmlElement& root, juce::int64 now)>& change);
    /** Under the lock: the file as read now (purged) goes to look; it is stored again only when
        reading changed it. False when the lock, the file or the write failed. */
    bool read (const std::function<void (const juce::XmlElement& root)>& look);

    NamedLock lock;
    juce::String reportedUnwritable;

    JUCE_DECLARE_NON_COPYABLE (Broadcast)
};
} // namespace Net
