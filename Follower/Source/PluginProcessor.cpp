#include "PluginProcessor.h"

#include "PluginEditor.h"
#include "Platform/Invariant.h"

namespace Follower
{
KorvelAudioProcessor::KorvelAudioProcessor()
    : ChainProcessor (false, "A"),
      link (*moduleManager, parameters, [this] (const juce::XmlElement& state) { applyFullState (state); })
{
    parameters.addCallbackListener (this, false);
    parameters.finalize();
    parameters.getValueTreeState().state.setProperty (lastNameId, "Not Linked", nullptr);
    parameters.addCallbackListener (moduleManager.get(), true);

    startSaving();
    // No search paths: a Follower only loads what the cache (written by any scan) knows. It is
    // read on the message thread, which a host's thread that constructs is not: last, so that
    // nothing here touches the module manager while it runs.
    onMessageThread ([] (ChainProcessor& self) { self.getModuleManager().reloadKnownPlugins (false); });
}

KorvelAudioProcessor::~KorvelAudioProcessor()
{
    stopPostedWork();
    parameters.removeCallbackListener (this);
    parameters.removeCallbackListener (moduleManager.get());
}

const juce::String KorvelAudioProcessor::getName() const
{
    return "Korvel Follower";
}

juce::AudioProcessorEditor* KorvelAudioProcessor::createEditor() { return new KorvelAudioProcessorEditor (*this); }

void KorvelAudioProcessor::parameterChanged (juce::String)
{
}

//==============================================================================
void KorvelAudioProcessor::writeState (juce::XmlElement& root, bool withTrees)
{
    if (link.getRequestedGroup() != Net::Broadcast::noGroup)
    {
        root.setAttribute ("id", link.getRequestedGroup());
    }
    else if (link.getConnectedGroup() == Net::Broadcast::noGroup)
    {
        auto* child = root.createNewChildElement (presetChildId.toString());
        if (withTrees)
            serialize (child);
    }
}

namespace
{
bool namesAGroup (const juce::XmlElement& root)
{
    return Net::Broadcast::sanitiseGroup (root.getIntAttribute ("id", Net::Broadcast::noGroup)) != Net::Broadcast::noGroup;
}
} // namespace

bool KorvelAudioProcessor::isRestorable (const juce::XmlElement& root)
{
    if (root.getChildByName (presetChildId) != nullptr || ! root.hasAttribute ("id") || namesAGroup (root))
        return true;
    KORVEL_REJECTED ("saved group outside 1..15, ignored");
    return false;
}

void KorvelAudioProcessor::stateRejected()
{
    KORVEL_REJECTED ("saved state that is not a Follower's, ignored");
}

const juce::XmlElement* KorvelAudioProcessor::hostParametersOf (const juce::XmlElement& root)
{
    auto* child = root.getChildByName (presetChildId);
    return child != nullptr && link.isUnlinked() ? child->getChildByName (paramStateId) : nullptr;
}

void KorvelAudioProcessor::applyState (const juce::XmlElement& root)
{
    // Its own modules only while nothing links: a linked Follower keeps what its Leader gave it.
    if (auto* child = root.getChildByName (presetChildId))
        if (link.isUnlinked())
            restoreTrees (*child);

    if (! root.hasAttribute ("id"))
        return;

    // Only beside a "P" can a group outside 1..15 get this far.
    if (! namesAGroup (root))
    {
        KORVEL_REJECTED ("saved group outside 1..15, ignored");
        return;
    }
    link.requestGroup (Net::Broadcast::sanitiseGroup (root.getIntAttribute ("id")));
}

//==============================================================================
void KorvelAudioProcessor::applyFullState (const juce::XmlElement& state)
{
    if (auto* paramState = state.getChildByName (paramStateId))
    {
        // The Leader's own bypass is never mirrored, so this instance's stays as it is.
        static const juce::String individualBypassId ("individual_bypass");
        auto tree = juce::ValueTree::fromXml (*paramState);
        for (auto child : tree)
            if (child.getProperty ("id").toString() == individualBypassId)
                child.setProperty ("value", parameters.getValue (individualBypassId), nullptr);
        parameters.replaceState (tree);
    }

    if (auto* moduleState = state.getChildByName (moduleStateId))
        moduleManager->setState (juce::ValueTree::fromXml (*moduleState));
}
} // namespace Follower
