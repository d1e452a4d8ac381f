/*
 * Keeps a list of preset files found under the data folder's "presets" folder, and loads and saves
 * presets through the Serializer it is given, which fills or reads an XML element stored as binary
 * XML. rescan walks the tree through listFolder and scanFolder and hands every listener the new
 * list. loadPreset and saveToFile read and replace whole files through FileReplace, then tell
 * listeners the name. currentIndex and currentName follow the last preset loaded, saved or
 * restored, and writeCurrentPresetName and restoreCurrentPresetName carry that name through an XML
 * element.
 */
#include "Preset/PresetManager.h"

#include "Platform/BinaryXml.h"
#include "Platform/DataFolder.h"
#include "Platform/FileReplace.h"
#include "Platform/Invariant.h"
#include "Platform/PlainFile.h"

#include <algorithm>

namespace
{
std::string toStd (const juce::String& s)
{
    return s.toStdString();
}
} // namespace

// The list is built at once; no listener can be registered yet, so only presets is filled.
PresetManager::PresetManager (Serializer* s, const std::string& ext, int depth)
    : serializer (s), extension (ext), depthLimit (depth), folder (DataFolder::get().getChildFile ("presets"))
{
    KORVEL_INVARIANT (serializer != nullptr);
    rescan();
}

PresetManager::~PresetManager() = default;

// Duplicates are not refused: a listener added twice is called twice and needs two removals, since
// removeListener drops only the first match.
void PresetManager::addListener (Listener* listener)
{
    listeners.push_back (listener);
}

void PresetManager::removeListener (Listener* listener)
{
    auto it = std::find (listeners.begin(), listeners.end(), listener);
    if (it != listeners.end())
        listeners.erase (it);
}

void PresetManager::rescan()
{
    // Cleared before the walk, so a file gone from disk leaves the list and every index is given
    // anew in walk order.
    presets.clear();
    scanFolder ({}, 0);
    for (auto* l : listeners)
        l->onPresetList (presets);
}

bool PresetManager::hasPresetExtension (const juce::String& fileName) const
{
    return fileName.endsWith (juce::String (extension));
}

std::vector<PresetManager::FileListEntry> PresetManager::listFolder (const juce::String& relativePath) const
{
    std::vector<FileListEntry> entries;
    // Entry names carry a leading slash, so a relative path appends straight to the folder's path:
    // the top level lists "/Pads", whose walk then lists folder + "/Pads" and names its files
    // "/Pads/Warm.preset".
    const auto listed = relativePath.isEmpty() ? folder : juce::File (folder.getFullPathName() + relativePath);
    if (! listed.isDirectory())
        return entries;

    for (const auto& child : listed.findChildFiles (juce::File::findFilesAndDirectories, false))
    {
        const auto name = child.getFileName();
        if (name == "." || name == "..")
            continue;
        // A linked folder could lead the walk round in circles.
        if (child.isDirectory() && child.isSymbolicLink())
            continue;
        // A pipe or a device named like a preset is none: it could never be read.
        if (! child.isDirectory() && ! (PlainFile::isPlain (child) && hasPresetExtension (name)))
            continue;

        // The index stays -1 here; only scanFolder numbers the presets it keeps.
        entries.push_back ({ child, toStd (relativePath + "/" + name), -1 });
    }

    // Sorted by file name with String::compare, so each folder's presets, and their indices,
    // follow that order.
    std::sort (entries.begin(), entries.end(), [] (const FileListEntry& a, const FileListEntry& b)
               { return a.file.getFileName().compare (b.file.getFileName()) < 0; });
    return entries;
}

void PresetManager::scanFolder (const juce::String& relativePath, int depth)
{
    for (auto& entry : listFolder (relativePath))
    {
        if (entry.file.isDirectory())
        {
            scanFolder (juce::String::fromUTF8 (entry.name.c_str()), depth + 1);
            continue;
        }

        // depthLimit -1 keeps presets at any depth; any other value keeps only those exactly that
        // many folders down, 0 being the presets folder itself.
        if (PlainFile::isPlain (entry.file) && hasPresetExtension (entry.file.getFileName()) && (depthLimit == -1 || depthLimit == depth))
        {
            // The index is the entry's position in presets, which loadPreset matches by full path.
            entry.index = (int) presets.size();
            presets.push_back (entry);
        }
    }
}

std::string PresetManager::presetNameFromPath (const juce::String& fullPath) const
{
    const auto separator = juce::jmax (fullPath.lastIndexOfChar ('/'), fullPath.lastIndexOfChar ('\\'));
    const auto fileName = fullPath.substring (separator + 1);
    // The extension is stored without its dot, hence the extra 1: "Warm Pad.preset" with extension
    // "preset" keeps 15 - 6 - 1 = 8 characters, "Warm Pad"; a name with nothing before the dot
    // gives an empty string.
    const auto keep = fileName.length() - (int) extension.size() - 1;
    return keep > 0 ? toStd (fileName.substring (0, keep)) : std::string();
}

bool PresetManager::loadPreset (const juce::File& file, bool findIndex)
{
    // Reset first, so a load that fails at any step leaves no current index.
    currentIndex = -1;

    int index = -1;
    // With findIndex the file must be one of the listed presets; without it the load runs with
    // index -1.
    if (findIndex)
    {
        for (const auto& entry : presets)
            if (entry.file.getFullPathName() == file.getFullPathName())
                index = entry.index;
        KORVEL_INVARIANT (index != -1);
    }

    if (serializer == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("preset manager without serializer");
        return false;
    }

    // Another instance saving this preset renames a new file over it meanwhile. Read only when
    // it is a regular file, and never past the limit.
    juce::MemoryBlock data;
    if (! FileReplace::read (file, data))
        return false;

    return applyPresetData (data, presetNameFromPath (file.getFullPathName()), index);
}

bool PresetManager::applyPresetData (const juce::MemoryBlock& data, const std::string& name, int index)
{
    auto root = BinaryXml::decode (data);
    // A file whose root is not "Preset" is refused before the serializer sees it.
    if (root == nullptr || root->getTagName() != rootTag.toString())
        return false;

    if (! serializer->deserialize (root.get()))
        return false;

    // Set only after deserialize succeeded, so a refused preset keeps the previous name.
    currentIndex = index;
    currentName = name;
    for (auto* l : listeners)
        l->onPresetLoaded (name, index);
    return true;
}

juce::String PresetManager::limitToBytes (const juce::String& text, size_t maxBytes)
{
    size_t bytes = 0;
    int characters = 0;
    // Counts whole characters until the next one would pass maxBytes: "aé€" with 3 bytes takes a
    // (1) and é (2), then € (3 more, 6 in all) stops it, giving "aé".
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++characters)
    {
        bytes += juce::CharPointer_UTF8::getBytesRequiredFor (p.getAndAdvance());
        if (bytes > maxBytes)
            break;
    }
    return text.substring (0, characters);
}

juce::File PresetManager::fileForName (const juce::String& name) const
{
    // The framework's legal file name without its cut at 128 characters: a name of the system
    // holds 255 bytes, which 128 characters of most scripts outgrow (3 bytes each, or 4).
    const auto cleaned = limitToBytes (name.removeCharacters ("\"#@,;:<>*^|?\\/").trim(), getMaxNameBytes()).trim();
    // Names that would leave the presets folder or name no file.
    if (cleaned.isEmpty() || cleaned.containsOnly (".") || cleaned.startsWithChar ('~')
        || cleaned.containsChar ('/') || cleaned.containsChar ('\\'))
        return {};

    // withFileExtension replaces what follows the last dot: "Lead v1.5" with extension "preset"
    // gives "Lead v1.preset"; only when that file already exists is the whole name kept, as "Lead
    // v1.5.preset".
    const juce::File plain (folder.getFullPathName() + "/" + cleaned);
    auto target = plain.withFileExtension (juce::String (extension));
    // Cutting the name at its last dot must not make it overwrite another preset.
    if (plain.getFileExtension().isNotEmpty() && plain.getFileExtension() != "." + juce::String (extension) && target.exists())
        target = juce::File (plain.getFullPathName() + "." + juce::String (extension));

    // A last check that the cleaned name still resolves inside the presets folder.
    if (! target.isAChildOf (folder))
        return {};
    return target;
}

bool PresetManager::savePreset (const juce::String& name)
{
    // fileForName returns a default File for a refused name.
    const auto target = fileForName (name);
    if (target == juce::File())
        return false;
    return saveToFile (target);
}

juce::File PresetManager::fileFor (const juce::File& requested) const
{
    // A file already ending in ".<extension>" is kept; "Foo.txt" or "Foo" becomes
    // "Foo.<extension>".
    return requested.getFileExtension() == "." + juce::String (extension) ? requested
                                                                          : requested.withFileExtension (juce::String (extension));
}

bool PresetManager::saveToFile (const juce::File& requested)
{
    if (serializer == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("preset manager without serializer");
        return false;
    }

    const auto file = fileFor (requested);

    juce::XmlElement root (rootTag);
    // Serializing comes before any folder is made, so a refused state touches nothing on disk.
    if (! serializer->serialize (&root))
        return false;

    // The target's own folder is made too, for a requested file in a subfolder of presets.
    if (! DataFolder::ensure() || ! DataFolder::createPrivateFolder (folder) || ! file.getParentDirectory().createDirectory())
        return false;

    // Written beside it and renamed over it (see FileReplace): at every moment the preset is
    // there whole, old or new; the temporary name is never taken for a preset by the listing.
    const auto data = BinaryXml::encode (root);
    if (FileReplace::write (file, data.getData(), data.getSize()) != FileReplace::Outcome::done)
        return false;

    // Listeners get the new list before onPresetSaved; currentIndex keeps its value.
    rescan();
    currentName = presetNameFromPath (file.getFullPathName());
    for (auto* l : listeners)
        l->onPresetSaved (currentName);
    rescan();
    return true;
}

void PresetManager::writeCurrentPresetName (juce::XmlElement& element) const
{
    element.setAttribute ("currentPresetName", juce::String::fromUTF8 (currentName.c_str()));
}

void PresetManager::restoreCurrentPresetName (const juce::XmlElement& element)
{
    // An element without the attribute leaves the current name, and an equal name sends no notice.
    if (! element.hasAttribute ("currentPresetName"))
        return;

    const auto name = toStd (element.getStringAttribute ("currentPresetName"));
    if (name == currentName)
        return;

    currentName = name;
    for (auto* l : listeners)
        l->onPresetRestored (currentName);
}
