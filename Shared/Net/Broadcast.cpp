/*
 * Keeps the machine-wide group registry as an XML file that is read and rewritten whole under a
 * named lock. Writing operations go through modify (lock, load for writing, change, store).
 * getEntries goes through read (lock, load, look, and store only when the purge changed
 * something). load parses the file, starts a broken or oversized one afresh, and calls purgeStale;
 * dropDeparted frees groups whose named socket has gone. reportedUnwritable is the only state kept
 * between calls: it keeps a repeated reason from being reported twice, and a successful store
 * clears it.
 */
#include "Net/Broadcast.h"

#include "Platform/DataFolder.h"
#include "Platform/FileReplace.h"
#include "Net/SocketTable.h"
#include "Platform/Invariant.h"
#include "Platform/PlainFile.h"
#include "Platform/SafeXml.h"


namespace Net
{
namespace
{
// The first four attributes are the ones every reader knows; writeEntry sets listener after them.
const juce::Identifier idAttribute ("id"), nameAttribute ("name"), portAttribute ("port"), timeAttribute ("lastUpdateTime"),
    listenerAttribute ("listener");

void report (const juce::String& what)
{
    juce::Logger::outputDebugString ("Group registry: " + what);
}

// Whole decimal numbers only: "12abc" or "" from a damaged file is not 12 or 0.
bool parseInteger (const juce::String& text, juce::int64 minimum, juce::int64 maximum, juce::int64& value)
{
    // A leading '-' is allowed once. At most 18 digits keeps the value below 10^18, inside int64,
    // so getLargeIntValue cannot overflow. For example, " 42 " gives 42, while "-", "1e3" and ""
    // all fail.
    const auto t = text.trim();
    const auto digits = t.startsWithChar ('-') ? t.substring (1) : t;
    if (digits.isEmpty() || digits.length() > 18 || ! digits.containsOnly ("0123456789"))
        return false;
    const auto v = t.getLargeIntValue();
    if (v < minimum || v > maximum)
        return false;
    value = v;
    return true;
}

int intAttribute (const juce::XmlElement& e, const juce::Identifier& name, int fallback)
{
    // A missing attribute, a non-integer, or a value outside int gives the fallback. For example,
    // "3000000000" is out of range and yields the fallback.
    juce::int64 v = fallback;
    if (! e.hasAttribute (name.toString())
        || ! parseInteger (e.getStringAttribute (name), std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v))
        return fallback;
    return (int) v;
}

struct LockHolder
{
    // The lock is released only if enter succeeded; callers must check held before touching the
    // file.
    explicit LockHolder (NamedLock& l) : lock (l), held (l.enter (Broadcast::lockTimeoutMs)) {}
    ~LockHolder()
    {
        if (held)
            lock.exit();
    }
    NamedLock& lock;
    const bool held;
};
} // namespace

// Every instance must use this same lock name for the lock to exclude writers across processes.
Broadcast::Broadcast() : lock ("TravoKorvel")
{
}

Broadcast::~Broadcast() = default;

juce::int64 Broadcast::nowSeconds()
{
    return juce::Time::currentTimeMillis() / 1000;
}

juce::File Broadcast::getFile()
{
    auto file = DataFolder::file ("broadcast");
    // If creation fails, the file still does not exist, and load for writing reports it as
    // unwritable.
    if (! file.existsAsFile())
        file.create();
    return file;
}

juce::String Broadcast::toText (const juce::XmlElement& root)
{
    return root.toString();
}

//==============================================================================
Broadcast::Entry Broadcast::readEntry (const juce::XmlElement& child)
{
    Entry e;
    // A missing or malformed id or port falls back to noGroup or 0, which makes the entry invalid.
    e.id = intAttribute (child, idAttribute, noGroup);
    e.name = child.getStringAttribute (nameAttribute);
    e.port = intAttribute (child, portAttribute, 0);
    juce::int64 listener = 0;
    // Only a positive value is accepted; 0, a negative number or garbage leaves listener at 0
    // (unknown).
    if (parseInteger (child.getStringAttribute (listenerAttribute), 1, std::numeric_limits<juce::int64>::max(), listener))
        e.listener = (juce::uint64) listener;
    return e;
}

void Broadcast::readEntries (const juce::XmlElement& root, juce::Array<Entry>& entries)
{
    for (auto* child : root.getChildIterator())
    {
        const auto e = readEntry (*child);
        // Invalid entries are still added, only reported. On a root that came through load, the
        // purge has already removed them.
        if (! e.isValid())
            report ("an invalid entry was read");
        entries.add (e);
    }
}

bool Broadcast::leaderIsAlive (const Entry& entry, const SocketTable& table)
{
    // An entry that names no socket can never be matched, so it never counts as alive.
    if (entry.listener == 0)
        return false;
    const auto listeners = table.listenersOn (entry.port);
    return std::any_of (listeners.begin(), listeners.end(),
                        [&] (const SocketTable::Row& r) { return r.inode == entry.listener && r.uid == SocketTable::ownUser(); });
}

void Broadcast::purgeStale (juce::XmlElement& root, juce::int64 now)
{
    // doomed children are removed outright; aged ones are removed only if their Leader is not
    // alive. Removal waits until after the loop so the child iterator stays valid.
    juce::Array<juce::XmlElement*> doomed, aged;
    for (auto* child : root.getChildIterator())
    {
        const auto e = readEntry (*child);
        if (! e.isValid())
        {
            doomed.add (child);
            continue;
        }

        juce::int64 written = 0;
        // The bounds are half of int64, so the subtractions below cannot overflow. A missing or
        // malformed time reads as 0, which makes the entry stale at once.
        if (! parseInteger (child->getStringAttribute (timeAttribute, "0"), std::numeric_limits<juce::int64>::min() / 2,
                            std::numeric_limits<juce::int64>::max() / 2, written))
            written = 0;
        // With now=1000, written=994 gives an age of 6, so it is stale. written=1070 is 70 s
        // ahead, past futureSeconds, so it is treated as garbage.
        if (now - written >= staleSeconds || written - now > futureSeconds)
            (e.listener != 0 ? aged : doomed).add (child);
    }

    // The age says only that no refresh came lately (a Leader's process held up, a clock that
    // jumped): an entry whose Leader still listens keeps its group. Where the table cannot be
    // read, the age decides, as it does for an entry that names no socket.
    if (! aged.isEmpty())
    {
        // The socket table is read once, and only when some aged entry names a socket.
        SocketTable table;
        const bool known = table.readListeners();
        for (auto* child : aged)
            if (! known || ! leaderIsAlive (readEntry (*child), table))
                doomed.add (child);
    }

    for (auto* child : doomed)
        root.removeChildElement (child, true);
}

void Broadcast::dropDeparted (juce::XmlElement& root, int group, int ownPort)
{
    juce::Array<juce::XmlElement*> named;
    for (auto* child : root.getChildIterator())
    {
        const auto e = readEntry (*child);
        // The caller's own port is excluded, as are entries that name no socket; noGroup matches
        // entries of every group.
        if (e.listener != 0 && (group == noGroup || e.id == group) && e.port != ownPort)
            named.add (child);
    }

    SocketTable table;
    // Unlike purgeStale, an unreadable table drops nothing here.
    if (named.isEmpty() || ! table.readListeners())
        return;

    for (auto* child : named)
    {
        const auto e = readEntry (*child);
        const auto listeners = table.listenersOn (e.port);
        // Any socket with that inode on the port counts as still listening; the user is not
        // checked here.
        if (std::none_of (listeners.begin(), listeners.end(), [&] (const SocketTable::Row& r) { return r.inode == e.listener; }))
        {
            report ("group " + juce::String (e.id) + " is free again: its Leader no longer listens on port " + juce::String (e.port));
            root.removeChildElement (child, true);
        }
    }
}

bool Broadcast::writeEntry (juce::XmlElement& root, const Entry& entry, juce::int64 now)
{
    if (! entry.isValid())
        KORVEL_INVARIANT_FAILED ("an invalid registry entry is written");

    juce::XmlElement* target = nullptr;
    for (auto* child : root.getChildIterator())
    {
        if (! child->hasAttribute (idAttribute.toString()))
        {
            report ("an entry without id was skipped");
            continue;
        }
        // A malformed id reads as noGroup. A valid entry's id is never noGroup, so such a child
        // never matches.
        if (intAttribute (*child, idAttribute, noGroup) == entry.id)
        {
            target = child;
            break;
        }
    }

    // A new child goes at the end. An existing child with the same port is refreshed in place.
    if (target == nullptr)
        target = root.createNewChildElement ("entry");
    else if (intAttribute (*target, portAttribute, 0) != entry.port)
        return false; // another Leader holds this group now: its entry is not ours to rewrite

    // An existing child keeps the order of its attributes: setAttribute replaces in place.
    target->setAttribute (idAttribute, entry.id);
    target->setAttribute (nameAttribute, entry.name);
    target->setAttribute (portAttribute, entry.port);
    target->setAttribute (timeAttribute, juce::String (now));
    // After the four that every reader knows, so that their order stays as it was.
    if (entry.listener != 0)
        target->setAttribute (listenerAttribute, juce::String ((juce::int64) entry.listener));
    return true;
}

//==============================================================================
void Broadcast::reportUnwritable (const juce::String& why)
{
    // The same reason twice in a row is reported once; a different reason is reported and replaces
    // it.
    if (why == reportedUnwritable)
        return;
    reportedUnwritable = why;
    report ("the registry cannot be written, this Leader can have no group: " + why);
}

std::unique_ptr<juce::XmlElement> Broadcast::load (juce::int64 now, bool forWriting, bool* changed)
{
    if (changed != nullptr)
        *changed = false;
    const auto file = getFile();
    // getFile has already tried to create the file, so a file that is missing here could not be
    // made.
    if (forWriting && (! file.existsAsFile() || ! file.hasWriteAccess()))
    {
        reportUnwritable (DataFolder::whyNotWritableFile (file));
        return nullptr;
    }
    // With no form of the file present, an empty root is returned: nothing to purge, and changed
    // stays false.
    if (! forWriting && ! PlainFile::existsInAnyForm (file))
        return std::make_unique<juce::XmlElement> ("broadcast");

    std::unique_ptr<juce::XmlElement> root;
    juce::MemoryBlock data;
    // tooLarge and notPlain fall through with root still null, so they are started afresh. Any
    // other problem fails the load.
    const auto problem = PlainFile::read (file, data, (size_t) maxFileBytes);
    if (problem == PlainFile::Problem::tooLarge)
        report ("the file is too big to be a registry; it is started afresh");
    else if (problem == PlainFile::Problem::notPlain)
        report ("the file " + PlainFile::describe (problem) + "; it is started afresh");
    else if (problem != PlainFile::Problem::none)
    {
        report ("the file cannot be read");
        return nullptr;
    }
    else
        root = SafeXml::parse (data.getData(), data.getSize(), nullptr).root;

    // An empty file and an empty registry read alike; anything else unreadable is started afresh.
    if (root == nullptr)
    {
        root = std::make_unique<juce::XmlElement> ("broadcast");
        if (changed != nullptr)
            *changed = problem != PlainFile::Problem::none || data.getSize() > 0;
    }

    // Comparing child counts is how a purge that dropped entries is detected.
    const auto before = root->getNumChildElements();
    purgeStale (*root, now);
    if (changed != nullptr && root->getNumChildElements() != before)
        *changed = true;
    return root;
}

bool Broadcast::store (const juce::XmlElement& root)
{
    const auto file = getFile();
    const auto text = toText (root);

    // No reader ever sees half a registry; under the lock one writer at a time.
    if (FileReplace::write (file, text.toRawUTF8(), text.getNumBytesAsUTF8()) == FileReplace::Outcome::done)
    {
        // Clearing the reason lets the next failure be reported again, and getUnwritableReason
        // returns empty.
        reportedUnwritable = {};
        return true;
    }

    reportUnwritable (DataFolder::describeWriteError (file, errno));
    return false;
}

bool Broadcast::modify (const std::function<bool (juce::XmlElement&, juce::int64)>& change)
{
    // The lock is held across the whole load, change and store.
    const LockHolder held (lock);
    if (! held.held)
    {
        // A lock that can never be taken counts as unwritable. A merely busy or timed-out lock is
        // only reported.
        if (lock.isUnavailable())
            reportUnwritable (lock.describeRefusal());
        else
            report ("the lock is not available");
        return false;
    }

    const auto now = nowSeconds();
    auto root = load (now, true);
    // When change returns false, nothing is stored and modify still returns true. For example,
    // allocateGroup finding no free group gets true here, sees entry.id still noGroup, and reports
    // full.
    return root != nullptr && (! change (*root, now) || store (*root));
}

//==============================================================================
bool Broadcast::registerEntry (const Entry& entry, bool checkUnique, Outcome* outcome)
{
    // Sets the outcome when asked, and returns true only for done.
    const auto finish = [&] (Outcome o)
    {
        if (outcome != nullptr)
            *outcome = o;
        return o == Outcome::done;
    };

    if (! entry.isValid())
    {
        KORVEL_INVARIANT_FAILED ("registration of an invalid entry");
        return finish (Outcome::unavailable);
    }

    bool taken = false;
    const bool stored = modify ([&] (juce::XmlElement& root, juce::int64 now)
    {
        // The group is freed only if its Leader's named socket is gone; this caller's own port is
        // never dropped.
        dropDeparted (root, entry.id, entry.port);
        if (checkUnique)
        {
            juce::Array<Entry> entries;
            readEntries (root, entries);
            // Any entry of the group counts, including an earlier one from this same port.
            taken = std::any_of (entries.begin(), entries.end(), [&] (const Entry& e) { return e.id == entry.id; });
        }
        if (! taken)
            taken = ! writeEntry (root, entry, now);
        return true; // stored in every case: the purge reaches the file as well
    });

    // stored is false when the lock, the file or the write failed.
    if (! stored)
        return finish (Outcome::unavailable);
    return finish (taken ? Outcome::taken : Outcome::done);
}

Broadcast::Entry Broadcast::allocateGroup (int port, Outcome* outcome, juce::uint64 listener)
{
    // The outcome is preset to unavailable, so every early return reports it.
    if (outcome != nullptr)
        *outcome = Outcome::unavailable;
    if (port < 1 || port > 65535)
    {
        KORVEL_INVARIANT_FAILED ("a group asked for without a port");
        return {};
    }

    Entry entry;
    const bool ok = modify ([&] (juce::XmlElement& root, juce::int64 now)
    {
        // noGroup drops departed Leaders of every group, except those on this port.
        dropDeparted (root, noGroup, port);
        juce::Array<Entry> entries;
        readEntries (root, entries);
        // The lowest free group is taken; for example, with groups 1, 2 and 4 held, 3 is chosen.
        for (int group = 1; group <= numGroups; ++group)
        {
            if (std::any_of (entries.begin(), entries.end(), [group] (const Entry& e) { return e.id == group; }))
                continue;
            entry = { group, "Korvel " + juce::String (group), port, listener };
            // The return value can be ignored: the group is free, so writeEntry appends a new
            // child.
            writeEntry (root, entry, now);
            return true;
        }
        return false;
    });

    if (! ok)
        return {};
    // An entry still at its default means no group was free.
    if (entry.id == noGroup)
    {
        report ("all " + juce::String (numGroups) + " groups are taken");
        if (outcome != nullptr)
            *outcome = Outcome::full;
        return {};
    }
    if (outcome != nullptr)
        *outcome = Outcome::done;
    return entry;
}

bool Broadcast::removeEntry (int id, int port)
{
    return modify ([&] (juce::XmlElement& root, juce::int64)
    {
        for (auto* child : root.getChildIterator())
        {
            if (! child->hasAttribute (idAttribute.toString()))
            {
                report ("an entry without id was skipped");
                continue;
            }
            // A port below 1 matches any port. Only the first match is removed, and the file is
            // stored even when nothing matched.
            if (intAttribute (*child, idAttribute, noGroup) == id && (port < 1 || intAttribute (*child, portAttribute, 0) == port))
            {
                root.removeChildElement (child, true);
                break;
            }
        }
        return true;
    });
}

bool Broadcast::read (const std::function<void (const juce::XmlElement&)>& look)
{
    const LockHolder held (lock);
    // A lock that can never be taken here (a read-only folder without its lock file) guards no
    // writer of ours: the file is read as it stands, a whole version, as every writer replaces it.
    if (! held.held && ! lock.isUnavailable())
    {
        report ("the lock is not available");
        return false;
    }

    bool changed = false;
    // Loaded not for writing, so a read-only file still gives its entries.
    auto root = load (nowSeconds(), false, &changed);
    if (root == nullptr)
        return false;
    look (*root);
    // Rewritten (and synced to the disk) only when the purge changed it: every Follower reads
    // twice a second while it waits for its Leader, and every other process waits for the lock
    // meanwhile. One that may only be read is left as it is: what was read holds all the same.
    const auto file = getFile();
    // The file is stored only when the purge changed it, the lock is held and the file is
    // writable; otherwise the read counts as a success.
    return ! changed || ! held.held || ! file.hasWriteAccess() || store (*root);
}

juce::Array<Broadcast::Entry> Broadcast::getEntries()
{
    juce::Array<Entry> entries;
    // read's result is ignored: on failure look never runs and the array stays empty.
    read ([&] (const juce::XmlElement& root) { readEntries (root, entries); });
    return entries;
}
} // namespace Net
