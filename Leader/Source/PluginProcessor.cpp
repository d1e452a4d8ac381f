#include "PluginProcessor.h"

#include "PluginEditor.h"
#include "Net/Broadcast.h"
#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"
#include "Preferences/SearchPaths.h"

KorvelAudioProcessor::KorvelAudioProcessor()
    : ChainProcessor (true),
      presetManager (this, "preset", -1),
      link (*moduleManager, parameters, [this] (juce::XmlElement& state) { serialize (&state); })
{
    parameters.finalize();
    parameters.addCallbackListener (moduleManager.get(), true);

    for (int formatIndex : { 2, 0, 1 })
    {
        const auto folders = preferences.getOrCreate ("pluginSearchPath-" + juce::String (formatIndex),
                                                      SearchPaths::defaultFor (formatIndex));
        moduleManager->setSearchPath (formatIndex, SearchPaths::expand (folders.toString()));
    }
    moduleManager->reloadKnownPlugins (false);
}

KorvelAudioProcessor::~KorvelAudioProcessor()
{
    parameters.removeCallbackListener (moduleManager.get());
    masterReference.clear();
}

const juce::String KorvelAudioProcessor::getName() const
{
    return "Korvel Leader";
}

juce::AudioProcessorEditor* KorvelAudioProcessor::createEditor() { return new KorvelAudioProcessorEditor (*this); }

//==============================================================================
void KorvelAudioProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    savedState.get (destination);
}

void KorvelAudioProcessor::writeState (juce::MemoryBlock& destination)
{
    moduleManager->storePluginStates();

    juce::XmlElement root (stateRootId);
    const auto entry = link.getServer().getEntry();
    root.setAttribute ("id", entry.isValid() ? entry.id : Net::Broadcast::noGroup);
    root.setAttribute ("name", entry.isValid() ? entry.name : juce::String());

    auto* child = root.createNewChildElement (presetChildId.toString());
    presetManager.writeCurrentPresetName (*child);
    serialize (child);

    BinaryXml::encodeInto (root, destination);
}

void KorvelAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    savedState.set (data, sizeInBytes);
}

void KorvelAudioProcessor::applyState (const void* data, size_t size)
{
    auto root = BinaryXml::decode (data, size);
    if (root == nullptr || ! root->hasTagName (stateRootId.toString()))
        return;

    if (root->hasAttribute ("id") && root->hasAttribute ("name"))
        link.startServer (Net::Broadcast::sanitiseGroup (root->getIntAttribute ("id")), root->getStringAttribute ("name"), true);

    if (auto* child = root->getChildByName (presetChildId))
    {
        presetManager.restoreCurrentPresetName (*child);
        deserialize (child);
    }
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KorvelAudioProcessor();
}
