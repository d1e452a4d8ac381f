#include "Preferences/Preferences.h"

#include "Platform/DataFolder.h"
#include "Platform/FileReplace.h"
#include "Platform/Invariant.h"
#include "Platform/PlainFile.h"
#include "Platform/SafeXml.h"

#include <cstdio>
#include <sys/stat.h>

namespace
{
void report (const juce::String& what)
{
    juce::Logger::outputDebugString ("Preferences: " + what);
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
} // namespace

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
        tree.addListener (this);
        return;
    }

    tree.addListener (this);

    if (! DataFolder::ensure())
    {
        KORVEL_REJECTED ("settings file cannot be created");
        return;
    }
    const auto created = writeMerged (true, lockWaitMs);
    if (created == Written::lockBusy)
    {
        // Made with the first write that gets the lock, this owner's settings with it.
        report ("the settings lock is busy; the file is created once it is free");
        mustCreate = true;
        retrying = true;
        retry.callAfter (retryIntervalMs, [this] { retryWrite(); });
    }
    else if (created == Written::failed)
        reportNotWritten();
}

Preferences::~Preferences()
{
    retry.cancel();
    tree.removeListener (this);
    if (pendingKeys.empty() && pendingChildren.empty())
        return;

    // A host closing a project waits here only when a change found the lock busy.
    const auto unwritten = describePending();
    const auto written = writeMerged (mustCreate, destroyWaitMs);
    if (written == Written::lockBusy)
        report ("these settings could not be written, the settings lock staying busy: " + unwritten);
    else if (written == Written::failed)
        report ("these settings could not be written, " + whyNotWritten + ": " + unwritten);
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

juce::ValueTree Preferences::read (const juce::File& file) const
{
    const auto result = SafeXml::readFile (file, maxFileBytes, rootType.toString().toRawUTF8());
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
    const auto fromFile = read (file);
    if (! fromFile.isValid())
        return false;

    const auto before = tree.createCopy();
    takeOver (fromFile);
    return ! before.isEquivalentTo (tree);
}

bool Preferences::save()
{
    // While the retry waits for the lock, a change only joins the ones waiting with it: the
    // owner's thread does not wait a second per change for a lock that is known to be busy.
    const auto written = writeMerged (mustCreate, retrying ? 0 : lockWaitMs);
    if (written == Written::lockBusy && ! retrying)
    {
        report ("the settings lock is busy; the change is written once it is free");
        retrying = true;
        retry.callAfter (retryIntervalMs, [this] { retryWrite(); });
    }
    else if (written == Written::failed)
        reportNotWritten();
    return written == Written::done;
}

void Preferences::reportNotWritten()
{
    if (whyNotWritten == reportedNotWritten)
        return;
    reportedNotWritten = whyNotWritten;
    report ("the settings cannot be written, they are kept in memory only: " + whyNotWritten);
}

void Preferences::retryWrite()
{
    if (! retrying)
        return;
    const auto written = writeMerged (mustCreate, 0);
    if (written == Written::lockBusy)
    {
        retry.callAfter (retryIntervalMs, [this] { retryWrite(); });
        return;
    }
    retrying = false;
    if (written == Written::failed)
        report ("the settings held up by the busy lock could not be written, " + whyNotWritten + ": " + describePending());
}

Preferences::Written Preferences::writeMerged (bool creating, int waitMs)
{
    const auto file = getFile();
    if (! creating && (! file.existsAsFile() || ! file.hasWriteAccess()))
    {
        whyNotWritten = DataFolder::whyNotWritableFile (file);
        return Written::failed;
    }

    if (! lock.enter (waitMs))
    {
        if (! lock.isUnavailable())
            return Written::lockBusy;
        whyNotWritten = lock.describeRefusal();
        return Written::failed;
    }

    auto merged = read (file);
    if (! merged.isValid())
    {
        // Nothing of another owner's to keep: this owner's whole tree is the file's new content.
        if (file.existsAsFile())
            keepUnreadableFileAside (file, true);
        merged = tree.createCopy();
    }
    else
    {
        for (const auto& key : pendingKeys)
        {
            const juce::Identifier id (key);
            if (tree.hasProperty (id))
                merged.setProperty (id, tree.getProperty (id), nullptr);
            else
                merged.removeProperty (id, nullptr);
        }
        for (const auto& type : pendingChildren)
            replaceChildren (merged, tree, type);
    }

    // The framework's own XML text (declaration, blank line, 60-column wrap, CR LF).
    const auto text = merged.toXmlString();
    const bool written = FileReplace::write (file, text.toRawUTF8(), text.getNumBytesAsUTF8()) == FileReplace::Outcome::done;
    if (! written)
        whyNotWritten = DataFolder::describeWriteError (file, errno);
    if (written)
    {
        reportedNotWritten = {};
        lastSeen = Stamp::of (file);
        pendingKeys.clear();
        pendingChildren.clear();
        mustCreate = false;
        retrying = false;
    }
    lock.exit();

    if (written)
        takeOver (merged);
    return written ? Written::done : Written::failed;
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
