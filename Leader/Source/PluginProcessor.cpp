/*
 * Builds the Leader's processor, which owns a chain processor, a preset manager and a leader link.
 * The link serialises the whole chain whenever it needs full state. Construction finishes the
 * parameters, sets the module manager's search paths from preferences, starts saving, and then
 * posts the cache reload to the message thread. Saved state records the link's registration beside
 * a "P" child that holds the preset name and, optionally, the trees. Restoring reads them back in
 * that order: first the server, then the preset name and the trees.
 */
#include "PluginProcessor.h"

#include "PluginEditor.h"
#include "Net/Broadcast.h"
#include "Preferences/SearchPaths.h"

namespace Leader
{
KorvelAudioProcessor::KorvelAudioProcessor()
    : ChainProcessor (true, "S"),
      presetManager (this, "preset", -1),
      link (*moduleManager, parameters, [this] (juce::XmlElement& state) { serialize (&state); })
{
    parameters.finalize();
    parameters.addCallbackListener (moduleManager.get(), true);

    // Covers the three format indices that BrowserLists::formatIndexOf maps. For each, the
    // preference "pluginSearchPath-<index>" is read, created with the format's default if absent,
    // then expanded.
    for (int formatIndex : { 2, 0, 1 })
    {
        const auto folders = preferences.getOrCreate ("pluginSearchPath-" + juce::String (formatIndex),
                                                      SearchPaths::defaultFor (formatIndex));
        moduleManager->setSearchPath (formatIndex, SearchPaths::expand (folders.toString()));
    }
    startSaving();
    // The cache is read on the message thread, which a host's thread that constructs is not.
    onMessageThread ([] (ChainProcessor& self) { self.getModuleManager().reloadKnownPlugins (false); });
}

KorvelAudioProcessor::~KorvelAudioProcessor()
{
    // Posted work stops before the listener goes, so nothing queued runs against a half-destroyed
    // processor.
    stopPostedWork();
    parameters.removeCallbackListener (moduleManager.get());
}

const juce::String KorvelAudioProcessor::getName() const
{
    return "Korvel Leader";
}

juce::AudioProcessorEditor* KorvelAudioProcessor::createEditor() { return new KorvelAudioProcessorEditor (*this); }

//==============================================================================
void KorvelAudioProcessor::writeState (juce::XmlElement& root, bool withTrees)
{
    const auto entry = link.getEntryToSave();
    const bool registered = entry.id != Net::Broadcast::noGroup;
    // An unregistered link saves noGroup and an empty name, so both attributes are always present.
    root.setAttribute ("id", registered ? entry.id : Net::Broadcast::noGroup);
    root.setAttribute ("name", registered ? entry.name : juce::String());

    // The "P" child is written every time; its trees only when withTrees is set.
    auto* child = root.createNewChildElement (presetChildId.toString());
    presetManager.writeCurrentPresetName (*child);
    if (withTrees)
        serialize (child);
}

const juce::XmlElement* KorvelAudioProcessor::hostParametersOf (const juce::XmlElement& root)
{
    auto* child = root.getChildByName (presetChildId);
    return child != nullptr ? child->getChildByName (paramStateId) : nullptr;
}

void KorvelAudioProcessor::applyState (const juce::XmlElement& root)
{
    // The server starts only when both attributes exist. The group is sanitised first and the
    // start is forced.
    if (root.hasAttribute ("id") && root.hasAttribute ("name"))
        link.startServer (Net::Broadcast::sanitiseGroup (root.getIntAttribute ("id")), root.getStringAttribute ("name"), true);

    if (auto* child = root.getChildByName (presetChildId))
    {
        presetManager.restoreCurrentPresetName (*child);
        // The preset name is restored before the trees it names.
        restoreTrees (*child);
    }
}
} // namespace Leader
