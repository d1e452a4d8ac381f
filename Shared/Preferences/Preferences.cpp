#include "Preferences/Preferences.h"

#include "Platform/DataFolder.h"
#include "Platform/FileReplace.h"
#include "Platform/Invariant.h"
#include "Platform/JobThread.h"
#include "Platform/PlainFile.h"
#include "Platform/SafeXml.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char* const rootName = "preferences";
const char* const pendingRootName = "pendingSettings";

void report (const juce::String& what)
{
    juce::Logger::outputDebugString ("Preferences: " + what);
}

void reject (const juce::String& what)
{
    KORVEL_REJECTED (what.toRawUTF8());
}

/** The root's children of one type, in order. */
juce::Array<juce::ValueTree> childrenOfType (const juce::ValueTree& root, const juce::String& type)
{
    juce::Array<juce::ValueTree> found;
    for (const auto& child : root)
        if (child.getType().toString() == type)
            found.add (child);
    return found;
}

/** Gives root's children of that type those of source (copies), where the first of them was. */
void replaceChildren (juce::ValueTree& root, const juce::ValueTree& source, const juce::String& type)
{
    int position = -1;
    for (int i = root.getNumChildren(); --i >= 0;)
        if (root.getChild (i).getType().toString() == type)
        {
            position = i;
            root.removeChild (i, nullptr);
        }
    for (const auto& child : childrenOfType (source, type))
    {
        root.addChild (child.createCopy(), position, nullptr);
        if (position >= 0)
            ++position;
    }
}

/** A name our settings use for a key or a child's type: what an XML attribute or tag may be. */
bool isSettingName (const juce::String& name)
{
    if (name.isEmpty() || name.length() > 256 || ! (juce::CharacterFunctions::isLetter (name[0]) || name[0] == '_'))
        return false;
    return name.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.");
}

/** "<settings name>.pending-<digits>-<hex digits>", as our writer names them, nothing else. */
bool isPendingName (const juce::String& name, const juce::String& settingsName)
{
    const auto prefix = settingsName + Preferences::pendingSuffix;
    if (! name.startsWith (prefix) || name.length() > prefix.length() + 40)
        return false;
    const auto rest = name.substring (prefix.length());
    const auto process = rest.upToFirstOccurrenceOf ("-", false, false), token = rest.fromFirstOccurrenceOf ("-", false, false);
    return process.isNotEmpty() && process.containsOnly ("0123456789") && token.isNotEmpty() && token.containsOnly ("0123456789abcdef");
}

juce::String namesOf (const Preferences::Changes& changes)
{
    juce::StringArray names;
    for (const auto& [key, value] : changes.keys)
        names.add (juce::String::fromUTF8 (key.c_str()));
    for (const auto& [type, xml] : changes.children)
        names.add (juce::String::fromUTF8 (type.c_str()));
    return names.joinIntoString (", ");
}
} // namespace

//==============================================================================
void Preferences::Changes::add (const Changes& later)
{
    for (const auto& [key, value] : later.keys)
        keys[key] = value;
    for (const auto& [type, xml] : later.children)
        children[type] = xml;
    if (! later.wholeTree.empty())
        wholeTree = later.wholeTree;
    creating = creating || later.creating;
}

std::string Preferences::Changes::toText() const
{
    juce::XmlElement root (pendingRootName);
    for (const auto& [key, value] : keys)
    {
        auto* element = root.createNewChildElement ("key");
        element->setAttribute ("name", juce::String::fromUTF8 (key.c_str()));
        if (value.has_value())
            element->setAttribute ("value", juce::String::fromUTF8 (value->c_str()));
    }
    for (const auto& [type, xml] : children)
        if (auto parsed = juce::parseXML (juce::String::fromUTF8 (xml.c_str())))
            root.addChildElement (parsed.release());
    return root.toString().toStdString();
}

bool Preferences::Changes::fromXml (const juce::XmlElement& xml, Changes& changes)
{
    const auto refuse = [] (const juce::String& why)
    {
        reject ("file of pending settings refused: " + why);
        return false;
    };
    if (! xml.hasTagName (pendingRootName) || xml.getNumAttributes() != 0)
        return refuse ("another root");

    Changes read;
    for (const auto* element : xml.getChildIterator())
    {
        if (element->isTextElement())
        {
            if (element->getText().trim().isNotEmpty())
                return refuse ("text beside the changes");
            continue;
        }
        if (element->hasTagName ("key"))
        {
            const auto name = element->getStringAttribute ("name");
            const bool removed = ! element->hasAttribute ("value");
            if (! isSettingName (name) || element->getNumAttributes() != (removed ? 1 : 2) || element->getFirstChildElement() != nullptr)
                return refuse ("a key that our writer does not write");
            read.keys[name.toStdString()] = removed ? std::optional<std::string>() : element->getStringAttribute ("value").toStdString();
        }
        else if (element->hasTagName ("children"))
        {
            const auto type = element->getStringAttribute ("type");
            if (! isSettingName (type) || element->getNumAttributes() != 1)
                return refuse ("children of a type that our writer does not write");
            for (const auto* child : element->getChildIterator())
                if (! (child->isTextElement() ? child->getText().trim().isEmpty() : child->hasTagName (type)))
                    return refuse ("children that are not of their type");
            read.children[type.toStdString()] = element->toString (juce::XmlElement::TextFormat().withoutHeader()).toStdString();
        }
        else
            return refuse ("an element that our writer does not write");
    }
    changes.add (read);
    return true;
}

//==============================================================================
// The one owner per process (per plug-in library loaded) of changes held up by a busy lock. It
// outlives every Preferences, so that a project closed meanwhile neither waits nor loses them.
class Preferences::Writer
{
public:
    /** Any thread. Made with the first Preferences, gone when the plug-in library is unloaded or
        the process ends (functions' statics go in the order opposite to their making). */
    static Writer& get()
    {
        static Writer writer;
        return writer;
    }

    /** The thread that unloads the library or ends the process (often a host's message thread,
        and as often as the host loads the library): waits for no lock. What is still held up is
        kept in a file of pending changes beside the settings (replaced in one step, without the
        lock), which the next owner to take the lock, in any process, merges. */
    ~Writer()
    {
        // Its job waits for no lock. Stopped before it goes: the job uses it.
        if (thread != nullptr)
            thread->stop();
        for (auto& [path, entry] : entries)
        {
            if (entry.changes.keys.empty() && entry.changes.children.empty())
                continue; // a creation or a merge only: the next owner does it
            // One last try, the lock may have been freed since the last attempt.
            const juce::File file (juce::String::fromUTF8 (path.c_str()));
            if (writeChanges (file, *entry.lock, entry.changes, nullptr, nullptr, nullptr) == Written::done)
                continue;
            const juce::File pending (juce::String::fromUTF8 (entry.pendingFile.c_str()));
            if (entry.pendingText.size() <= (size_t) maxFileBytes
                && FileReplace::write (pending, entry.pendingText.data(), entry.pendingText.size()) == FileReplace::Outcome::done)
                report ("the settings lock stayed busy; kept for the next process in " + pending.getFileName() + ": " + entry.names);
            else
                report ("these settings could not be written, the settings lock staying busy: " + entry.names);
        }
    }

    /** Any thread. Joins the changes to those that wait for the file's lock (later ones win); an
        empty one asks for a merge of the pending files beside it. */
    void add (const juce::File& file, const Changes& changes)
    {
        const std::lock_guard<std::mutex> guard (mutex);
        const auto path = file.getFullPathName().toStdString();
        auto& entry = entries[path];
        if (entry.lock == nullptr)
        {
            entry.lock = std::make_unique<NamedLock> ("Korvel.Preferences");
            entry.pendingFile = path + pendingSuffix + std::to_string (::getpid()) + "-" + token;
        }
        entry.changes.add (changes);
        entry.pendingText = entry.changes.toText();
        entry.names = namesOf (entry.changes);
        ++entry.version;

        if (thread == nullptr)
            thread = std::make_unique<JobThread> ("Settings writer");
        if (! repeating)
        {
            thread->post ([this] { attempt(); });
            thread->repeat (retryIntervalMs, [this] { attempt(); });
        }
        repeating = true;
    }

    /** Any thread. */
    bool holds (const juce::File& file) const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return entries.count (file.getFullPathName().toStdString()) != 0;
    }

    /** Any thread. Gives settings (read from the file) the changes that wait for its lock. */
    void overlay (const juce::File& file, juce::ValueTree& settings) const
    {
        Changes waiting;
        {
            const std::lock_guard<std::mutex> guard (mutex);
            const auto found = entries.find (file.getFullPathName().toStdString());
            if (found == entries.end())
                return;
            waiting = found->second.changes;
        }
        apply (settings, waiting);
    }

private:
    Writer()
    {
        // Seeded from this object's address and the time: two libraries of one process differ.
        juce::Random random;
        char hex[17];
        std::snprintf (hex, sizeof (hex), "%016llx", (unsigned long long) random.nextInt64());
        token = hex;
    }

    /** Writer thread: every retryIntervalMs while anything waits. */
    void attempt()
    {
        struct Job
        {
            std::string path;
            Changes changes;
            NamedLock* lock;
            unsigned version;
        };
        std::vector<Job> jobs;
        {
            const std::lock_guard<std::mutex> guard (mutex);
            for (const auto& [path, entry] : entries)
                jobs.push_back ({ path, entry.changes, entry.lock.get(), entry.version });
        }

        // Only this thread removes entries: their locks stay while it uses them.
        for (const auto& job : jobs)
        {
            const auto written = writeChanges (juce::File (juce::String::fromUTF8 (job.path.c_str())), *job.lock, job.changes, nullptr, nullptr, nullptr);
            if (written == Written::lockBusy)
                continue;
            if (written == Written::failed)
                report ("the settings held up by the busy lock could not be written: " + namesOf (job.changes));

            const std::lock_guard<std::mutex> guard (mutex);
            const auto found = entries.find (job.path);
            // Changes added meanwhile go with the next attempt; a file that cannot be written takes none.
            if (found != entries.end() && (found->second.version == job.version || written == Written::failed))
                entries.erase (found);
        }

        const std::lock_guard<std::mutex> guard (mutex);
        if (entries.empty())
        {
            thread->repeat (0, nullptr);
            repeating = false;
        }
    }

    struct Entry
    {
        Changes changes;
        std::unique_ptr<NamedLock> lock;
        std::string pendingFile; // where they go if still held up when the writer goes
        std::string pendingText; // made as they change: the writer's end makes no framework objects
        juce::String names;
        unsigned version = 0;
    };

    mutable std::mutex mutex;
    std::map<std::string, Entry> entries; // per settings file
    std::string token;
    bool repeating = false;
    std::unique_ptr<JobThread> thread; // last: stopped before the rest goes
};

//==============================================================================
Preferences::Stamp Preferences::Stamp::of (const juce::File& file)
{
    struct stat info {};
    Stamp stamp;
    if (::stat (file.getFullPathName().toRawUTF8(), &info) == 0)
    {
        stamp.inode = info.st_ino;
        stamp.modified = info.st_mtim;
        stamp.changed = info.st_ctim;
        stamp.size = info.st_size;
    }
    return stamp;
}

bool Preferences::Stamp::operator== (const Stamp& other) const
{
    return inode == other.inode && size == other.size
        && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
        && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

Preferences::Preferences (const juce::String& name) : fileName (name), tree (rootType)
{
    auto& writer = Writer::get(); // made before this owner: it goes after it
    const auto file = getFile();
    if (file.existsAsFile())
    {
        // Taken over before listening: what was just read is not written back, key by key.
        lastSeen = Stamp::of (file);
        const auto parsed = read (file);
        if (parsed.isValid())
            tree.copyPropertiesAndChildrenFrom (parsed, nullptr);
        else
        {
            KORVEL_REJECTED ("unreadable settings file");
            // The next save replaces it: keep the old content where the user can find it.
            keepUnreadableFileAside (file, false);
        }
        writer.overlay (file, tree);
        tree.addListener (this);
        // Changes that an ended process could not write: merged now, or by the writer thread.
        if (! pendingFilesBeside (file).isEmpty())
            writeOrHandOver ({});
        return;
    }

    writer.overlay (file, tree);
    tree.addListener (this);

    if (! DataFolder::ensure())
    {
        KORVEL_REJECTED ("settings file cannot be created");
        return;
    }
    mustCreate = true;
    if (writeOrHandOver (collectPending()) == Written::failed)
        mustCreate = false;
}

Preferences::~Preferences()
{
    tree.removeListener (this);
    if (pendingKeys.empty() && pendingChildren.empty())
        return;

    // Only changes that an earlier save found no file for are still this owner's.
    const auto unwritten = describePending();
    if (writeOrHandOver (collectPending()) == Written::failed)
        report ("these settings could not be written, " + whyNotWritten + ": " + unwritten);
}

void Preferences::reportNotWritten()
{
    if (whyNotWritten == reportedNotWritten)
        return;
    reportedNotWritten = whyNotWritten;
    report ("the settings cannot be written, they are kept in memory only: " + whyNotWritten);
}

juce::String Preferences::describePending() const
{
    juce::StringArray names;
    for (const auto& key : pendingKeys)
        names.add (key);
    for (const auto& type : pendingChildren)
        names.add (type);
    return names.joinIntoString (", ");
}

juce::File Preferences::getFile() const
{
    return DataFolder::get().getChildFile (fileName);
}

bool Preferences::hasUnwrittenChanges() const
{
    return Writer::get().holds (getFile());
}

juce::ValueTree Preferences::read (const juce::File& file)
{
    const auto result = SafeXml::readFile (file, maxFileBytes, rootName);
    if (result.root == nullptr)
    {
        if (result.problem != SafeXml::Problem::cannotOpen)
            report ("the file " + file.getFullPathName() + " " + SafeXml::describe (result.problem));
        return {};
    }
    return juce::ValueTree::fromXml (*result.root);
}

void Preferences::keepUnreadableFileAside (const juce::File& file, bool underLock)
{
    // One per process: the owners and the writer thread see the same file.
    static std::mutex asideMutex;
    static Stamp keptAside;
    const std::lock_guard<std::mutex> guard (asideMutex);

    const auto stamp = Stamp::of (file);
    if (stamp == keptAside)
        return;

    if (! PlainFile::isPlain (file))
    {
        // Replaced as it is by the next save; a link to a device would give bytes without end.
        keptAside = stamp;
        KORVEL_REJECTED ("settings file is not a plain file (a folder, a pipe or a device): nothing kept aside");
        return;
    }

    const auto aside = file.getSiblingFile (file.getFileName() + ".unreadable").getNonexistentSibling (false);
    const bool tooLargeToCopy = file.getSize() > maxCopiedAsideBytes;
    if (! tooLargeToCopy && PlainFile::copy (file, aside, (size_t) maxCopiedAsideBytes))
        keptAside = stamp;
    // Moved instead, which only the lock's holder may do: no other writer replaces it meanwhile.
    else if (tooLargeToCopy && underLock && std::rename (file.getFullPathName().toRawUTF8(), aside.getFullPathName().toRawUTF8()) == 0)
        keptAside = stamp;
    else if (underLock || ! tooLargeToCopy)
        KORVEL_REJECTED ("unreadable settings file could not be kept aside");
}

juce::Array<juce::File> Preferences::pendingFilesBeside (const juce::File& file)
{
    struct Found
    {
        juce::File file;
        juce::int64 modified;
    };
    std::vector<Found> found;
    for (const auto& entry : juce::RangedDirectoryIterator (file.getParentDirectory(), false,
                                                            file.getFileName() + pendingSuffix + "*",
                                                            juce::File::findFilesAndDirectories))
        if (isPendingName (entry.getFile().getFileName(), file.getFileName()))
            found.push_back ({ entry.getFile(), entry.getModificationTime().toMilliseconds() });

    // The oldest first: where two processes left the same key, the later change wins.
    std::sort (found.begin(), found.end(), [] (const Found& a, const Found& b)
               { return a.modified != b.modified ? a.modified < b.modified : a.file.getFileName() < b.file.getFileName(); });
    juce::Array<juce::File> files;
    for (const auto& f : found)
        if (files.size() < maxPendingFilesPerWrite)
            files.add (f.file);
    return files;
}

juce::var Preferences::getOrCreate (const juce::String& key, const juce::var& defaultValue)
{
    refresh();
    const juce::Identifier id (key);
    if (! tree.hasProperty (id))
        tree.setProperty (id, defaultValue, nullptr);
    return tree.getProperty (id);
}

bool Preferences::refresh()
{
    const auto file = getFile();
    const auto stamp = Stamp::of (file);
    if (stamp == lastSeen)
        return false;

    // Every writer replaces the file by a rename, so this reads one whole version without the lock.
    lastSeen = stamp;
    auto fromFile = read (file);
    if (! fromFile.isValid())
        return false;
    Writer::get().overlay (file, fromFile);

    const auto before = tree.createCopy();
    takeOver (fromFile);
    return ! before.isEquivalentTo (tree);
}

bool Preferences::save()
{
    return writeOrHandOver (collectPending()) == Written::done;
}

Preferences::Changes Preferences::collectPending() const
{
    Changes changes;
    for (const auto& key : pendingKeys)
    {
        const juce::Identifier id (key);
        changes.keys[key.toStdString()] = tree.hasProperty (id) ? tree.getProperty (id).toString().toStdString() : std::optional<std::string>();
    }
    for (const auto& type : pendingChildren)
    {
        juce::XmlElement ofType ("children");
        ofType.setAttribute ("type", type);
        for (const auto& child : childrenOfType (tree, type))
            if (auto xml = child.createXml())
                ofType.addChildElement (xml.release());
        changes.children[type.toStdString()] = ofType.toString (juce::XmlElement::TextFormat().withoutHeader()).toStdString();
    }
    changes.wholeTree = tree.toXmlString().toStdString();
    changes.creating = mustCreate;
    return changes;
}

Preferences::Written Preferences::writeOrHandOver (const Changes& changes)
{
    auto& writer = Writer::get();
    const auto file = getFile();
    juce::ValueTree merged;
    Stamp stamp;
    // Behind changes that already wait, a change waits too: the file gets them in order.
    const auto written = writer.holds (file) ? Written::lockBusy : writeChanges (file, lock, changes, &merged, &stamp, &whyNotWritten);
    if (written == Written::failed)
    {
        reportNotWritten();
        return written;
    }
    reportedNotWritten = {};

    pendingKeys.clear();
    pendingChildren.clear();
    mustCreate = false;
    if (written == Written::done)
    {
        lastSeen = stamp;
        takeOver (merged);
        return written;
    }

    writer.add (file, changes);
    if (! reportedBusy)
        report ("the settings lock is busy; the change is written once it is free, by a thread of this process's own");
    reportedBusy = true;
    return written;
}

Preferences::Written Preferences::writeChanges (const juce::File& file, NamedLock& lock, const Changes& changes,
                                                juce::ValueTree* merged, Stamp* stamp, juce::String* whyNot)
{
    if (! changes.creating && (! file.existsAsFile() || ! file.hasWriteAccess()))
    {
        if (whyNot != nullptr)
            *whyNot = DataFolder::whyNotWritableFile (file);
        return Written::failed;
    }

    // Never waited for, on any thread: a busy lock is asked for again later; one that can never
    // be taken here (a read-only folder) is no busy one.
    if (! lock.enter (0))
    {
        if (! lock.isUnavailable())
            return Written::lockBusy;
        if (whyNot != nullptr)
            *whyNot = lock.describeRefusal();
        return Written::failed;
    }

    auto settings = read (file);
    if (! settings.isValid())
    {
        // Nothing of another owner's to keep: the owner's whole tree is the file's new content.
        if (file.existsAsFile())
            keepUnreadableFileAside (file, true);
        std::unique_ptr<juce::XmlElement> whole;
        if (! changes.wholeTree.empty())
            whole = juce::parseXML (juce::String::fromUTF8 (changes.wholeTree.c_str()));
        settings = whole != nullptr ? juce::ValueTree::fromXml (*whole) : juce::ValueTree();
        if (! settings.hasType (rootName))
            settings = juce::ValueTree (rootName);
    }

    // What ended processes left comes before this one's changes, which are newer.
    juce::Array<juce::File> mergedPending;
    for (const auto& pending : pendingFilesBeside (file))
    {
        const auto result = SafeXml::readFile (pending, maxFileBytes, pendingRootName);
        Changes left;
        if (result.root != nullptr && Changes::fromXml (*result.root, left))
        {
            apply (settings, left);
            mergedPending.add (pending);
            continue;
        }
        if (result.root == nullptr)
            reject ("file of pending settings " + pending.getFileName() + " refused: " + SafeXml::describe (result.problem));
        // Out of the way of every later merge, where the user can still find it.
        const auto aside = pending.getSiblingFile (pending.getFileName() + ".unreadable").getNonexistentSibling (false);
        std::rename (pending.getFullPathName().toRawUTF8(), aside.getFullPathName().toRawUTF8());
    }
    apply (settings, changes);

    // The framework's own XML text (declaration, blank line, 60-column wrap, CR LF).
    const auto text = settings.toXmlString();
    const bool written = FileReplace::write (file, text.toRawUTF8(), text.getNumBytesAsUTF8()) == FileReplace::Outcome::done;
    if (! written && whyNot != nullptr)
        *whyNot = DataFolder::describeWriteError (file, errno);
    if (written)
    {
        if (stamp != nullptr)
            *stamp = Stamp::of (file);
        for (const auto& pending : mergedPending)
            ::unlink (pending.getFullPathName().toRawUTF8());
    }
    lock.exit();

    if (written && merged != nullptr)
        *merged = settings;
    return written ? Written::done : Written::failed;
}

void Preferences::apply (juce::ValueTree& settings, const Changes& changes)
{
    for (const auto& [key, value] : changes.keys)
    {
        const juce::Identifier id (juce::String::fromUTF8 (key.c_str()));
        if (value.has_value())
            settings.setProperty (id, juce::String::fromUTF8 (value->c_str()), nullptr);
        else
            settings.removeProperty (id, nullptr);
    }
    for (const auto& [type, xml] : changes.children)
        if (const auto parsed = juce::parseXML (juce::String::fromUTF8 (xml.c_str())))
            replaceChildren (settings, juce::ValueTree::fromXml (*parsed), juce::String::fromUTF8 (type.c_str()));
}

void Preferences::takeOver (const juce::ValueTree& fromFile)
{
    const juce::ScopedValueSetter<bool> quiet (applying, true);

    for (int i = tree.getNumProperties(); --i >= 0;)
    {
        const auto id = tree.getPropertyName (i);
        if (pendingKeys.count (id.toString()) == 0 && ! fromFile.hasProperty (id))
            tree.removeProperty (id, nullptr);
    }
    for (int i = 0; i < fromFile.getNumProperties(); ++i)
    {
        const auto id = fromFile.getPropertyName (i);
        if (pendingKeys.count (id.toString()) == 0 && ! (tree.hasProperty (id) && tree.getProperty (id) == fromFile.getProperty (id)))
            tree.setProperty (id, fromFile.getProperty (id), nullptr);
    }

    std::set<juce::String> types;
    for (const auto* root : { static_cast<const juce::ValueTree*> (&tree), &fromFile })
        for (const auto& child : *root)
            types.insert (child.getType().toString());

    for (const auto& type : types)
    {
        if (pendingChildren.count (type) != 0)
            continue;
        const auto ours = childrenOfType (tree, type), theirs = childrenOfType (fromFile, type);
        bool same = ours.size() == theirs.size();
        for (int i = 0; same && i < ours.size(); ++i)
            same = ours[i].isEquivalentTo (theirs[i]);
        if (same)
            continue;
        // One child each (the browser's tables): changed in place, so whoever holds it keeps it.
        if (ours.size() == 1 && theirs.size() == 1)
            ours[0].copyPropertiesAndChildrenFrom (theirs[0], nullptr);
        else
            replaceChildren (tree, fromFile, type);
    }
}

void Preferences::noteChange (juce::ValueTree& changed)
{
    auto topLevel = changed;
    while (topLevel.isValid() && topLevel.getParent() != tree)
        topLevel = topLevel.getParent();
    if (topLevel.isValid())
        pendingChildren.insert (topLevel.getType().toString());
}

void Preferences::valueTreePropertyChanged (juce::ValueTree& changed, const juce::Identifier& property)
{
    if (applying)
        return;
    if (changed == tree)
        pendingKeys.insert (property.toString());
    else
        noteChange (changed);
    save();
}

void Preferences::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    if (applying)
        return;
    noteChange (parent == tree ? child : parent);
    save();
}

void Preferences::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    if (applying)
        return;
    if (parent == tree)
        pendingChildren.insert (child.getType().toString());
    else
        noteChange (parent);
    save();
}

void Preferences::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    if (applying)
        return;
    if (parent == tree)
        for (const auto& child : tree)
            pendingChildren.insert (child.getType().toString());
    else
        noteChange (parent);
    save();
}
