#include "Preferences/Preferences.h"

#include "Platform/DataFolder.h"
#include "Platform/Invariant.h"

Preferences::Preferences (const juce::String& name) : fileName (name), tree (rootType)
{
    const auto file = getFile();
    if (file.existsAsFile())
    {
        // Taken over before listening: what was just read is not written back, key by key.
        auto parsed = juce::ValueTree::fromXml (file.loadFileAsString());
        if (parsed.isValid() && parsed.hasType (rootType))
            tree.copyPropertiesAndChildrenFrom (parsed, nullptr);
        else
        {
            KORVEL_INVARIANT_FAILED ("unreadable settings file");
            // The next save replaces it: keep the old content where the user can find it.
            keepUnreadableFileAside (file);
        }
        tree.addListener (this);
        return;
    }

    tree.addListener (this);

    if (! DataFolder::ensure() || ! file.create())
    {
        KORVEL_INVARIANT_FAILED ("settings file cannot be created");
        return;
    }
    save();
}

Preferences::~Preferences()
{
    tree.removeListener (this);
}

juce::File Preferences::getFile() const
{
    return DataFolder::get().getChildFile (fileName);
}

void Preferences::keepUnreadableFileAside (const juce::File& file)
{
    const auto aside = file.getSiblingFile (file.getFileName() + ".unreadable").getNonexistentSibling (false);
    if (! file.copyFileTo (aside))
        KORVEL_INVARIANT_FAILED ("unreadable settings file could not be kept aside");
}

juce::var Preferences::getOrCreate (const juce::String& key, const juce::var& defaultValue)
{
    const juce::Identifier id (key);
    if (! tree.hasProperty (id))
        tree.setProperty (id, defaultValue, nullptr);
    return tree.getProperty (id);
}

bool Preferences::save()
{
    const auto file = getFile();
    if (! file.existsAsFile() || ! file.hasWriteAccess())
        return false;

    // The framework's own XML text (declaration, blank line, 60-column wrap, CR LF).
    const auto text = tree.toXmlString();
    juce::TemporaryFile temporary (file, juce::TemporaryFile::useHiddenFile);
    if (! temporary.getFile().replaceWithText (text, false, false, nullptr))
        return false;
    return temporary.overwriteTargetFileWithTemporary();
}

void Preferences::valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) { save(); }
void Preferences::valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) { save(); }
void Preferences::valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) { save(); }
void Preferences::valueTreeChildOrderChanged (juce::ValueTree&, int, int) { save(); }
