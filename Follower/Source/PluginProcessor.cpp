#include "PluginProcessor.h"

#include "PluginEditor.h"
#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"

namespace
{
// Messages waiting beyond this are applied at once rather than queued further.
constexpr size_t inboxLimit = 4096;

const juce::String individualBypassId ("individual_bypass");

/** A module record from the wire; an invalid tree, reported, when the block holds no XML. */
juce::ValueTree recordOf (const juce::MemoryBlock& block)
{
    auto xml = BinaryXml::decode (block);
    if (xml == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("module record that is not XML, ignored");
        return {};
    }
    return juce::ValueTree::fromXml (*xml);
}
} // namespace

KorvelAudioProcessor::KorvelAudioProcessor()
    : ChainProcessor (false, "A"),
      client (*this)
{
    parameters.addCallbackListener (this, false);
    parameters.finalize();
    parameters.getValueTreeState().state.setProperty (lastNameId, "Not Linked", nullptr);
    parameters.addCallbackListener (moduleManager.get(), true);

    moduleManager->linked = false;
    moduleManager->postToListeners ([] (ModuleManager::Listener& l) { l.linkStateChanged (false); });

    client.addListener (this);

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
    client.removeListener (this);
    masterReference.clear();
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
bool KorvelAudioProcessor::isUnlinked() const
{
    return requestedGroup.load() == Net::Broadcast::noGroup && connectedGroup.load() == Net::Broadcast::noGroup;
}

void KorvelAudioProcessor::writeState (juce::XmlElement& root)
{
    if (requestedGroup != Net::Broadcast::noGroup)
        root.setAttribute ("id", requestedGroup.load());
    else if (connectedGroup == Net::Broadcast::noGroup)
        serialize (root.createNewChildElement (presetChildId.toString()));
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
    KORVEL_INVARIANT_FAILED ("saved group outside 1..15, ignored");
    return false;
}

void KorvelAudioProcessor::stateRejected()
{
    KORVEL_INVARIANT_FAILED ("saved state that is not a Follower's, ignored");
}

const juce::XmlElement* KorvelAudioProcessor::hostParametersOf (const juce::XmlElement& root)
{
    auto* child = root.getChildByName (presetChildId);
    return child != nullptr && isUnlinked() ? child->getChildByName (paramStateId) : nullptr;
}

void KorvelAudioProcessor::applyState (const juce::XmlElement& root)
{
    // Its own modules only while nothing links: a linked Follower keeps what its Leader gave it.
    if (auto* child = root.getChildByName (presetChildId))
        if (isUnlinked())
            restoreTrees (*child);

    if (! root.hasAttribute ("id"))
        return;

    // Only beside a "P" can a group outside 1..15 get this far.
    if (! namesAGroup (root))
    {
        KORVEL_INVARIANT_FAILED ("saved group outside 1..15, ignored");
        return;
    }
    const auto group = Net::Broadcast::sanitiseGroup (root.getIntAttribute ("id"));

    requestedGroup = group;
    if (group != connectedGroup)
        client.link (group, -1);
}

//==============================================================================
void KorvelAudioProcessor::setLinkedGroup (int group)
{
    KORVEL_INVARIANT (SavedState::onMessageThread());
    moduleManager->linked = group != Net::Broadcast::noGroup;
    moduleManager->postToListeners ([weak = juce::WeakReference<ModuleManager> (moduleManager.get())] (ModuleManager::Listener& l)
    {
        if (auto* manager = weak.get())
            l.linkStateChanged (manager->linked.load());
    });
    requestedGroup = group;
}

void KorvelAudioProcessor::linking (int group)
{
    KORVEL_INVARIANT (SavedState::onMessageThread());
    dropQueued();
    setLinkedGroup (group);
}

void KorvelAudioProcessor::linked (int group)
{
    KORVEL_INVARIANT (SavedState::onMessageThread());
    connectedGroup = group;
    lastConnectedGroup = group;
    setLinkedGroup (group);
}

void KorvelAudioProcessor::linkFailed()
{
    KORVEL_INVARIANT (SavedState::onMessageThread());
    dropQueued();
    setLinkedGroup (Net::Broadcast::noGroup);
    connectedGroup = Net::Broadcast::noGroup;
    synced = false;
}

void KorvelAudioProcessor::unlinked (bool manual, bool)
{
    KORVEL_INVARIANT (SavedState::onMessageThread());
    dropQueued();
    const auto lostGroup = connectedGroup.load();
    setLinkedGroup (Net::Broadcast::noGroup);
    connectedGroup = Net::Broadcast::noGroup;
    synced = false;

    if (manual)
        return; // the modules stay and keep processing

    // Lost: what the Leader gave is gone with it, until it is back and sends its state again.
    moduleManager->resetState();
    if (lostGroup != Net::Broadcast::noGroup)
        client.link (lostGroup, -1);
}

//==============================================================================
void KorvelAudioProcessor::enqueue (std::function<void()> apply)
{
    KORVEL_INVARIANT (SavedState::onMessageThread());
    inbox.push_back ({ linkCount, std::move (apply) });

    if (inbox.size() > inboxLimit)
    {
        applyQueued();
        return;
    }

    if (applyPosted)
        return;
    applyPosted = true;
    juce::MessageManager::callAsync ([weak = juce::WeakReference<KorvelAudioProcessor> (this)]
    {
        if (auto* self = weak.get())
        {
            self->applyPosted = false;
            self->applyQueued();
        }
    });
}

void KorvelAudioProcessor::applyQueued()
{
    while (! inbox.empty())
    {
        auto next = std::move (inbox.front());
        inbox.pop_front();
        if (next.link == linkCount)
            next.apply();
    }
}

void KorvelAudioProcessor::dropQueued()
{
    ++linkCount;
    inbox.clear();
}

void KorvelAudioProcessor::onFullState (const juce::MemoryBlock& state)
{
    enqueue ([this, state] { applyFullState (state); });
}

void KorvelAudioProcessor::applyFullState (const juce::MemoryBlock& state)
{
    KORVEL_INVARIANT (SavedState::onMessageThread());
    auto element = BinaryXml::decode (state);
    if (element == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("full state that is not XML, ignored");
        return;
    }

    if (auto* paramState = element->getChildByName (paramStateId))
    {
        // The Leader's own bypass is never mirrored, so this instance's stays as it is.
        auto tree = juce::ValueTree::fromXml (*paramState);
        for (auto child : tree)
            if (child.getProperty ("id").toString() == individualBypassId)
                child.setProperty ("value", parameters.getValue (individualBypassId), nullptr);
        parameters.replaceState (tree);
    }

    if (auto* moduleState = element->getChildByName (moduleStateId))
        moduleManager->setState (juce::ValueTree::fromXml (*moduleState));

    synced = true;
}

void KorvelAudioProcessor::onGlobalParameter (const juce::String& parameterID, float plainValue)
{
    enqueue ([this, parameterID, plainValue]
    {
        if (! synced || parameterID == individualBypassId)
            return;
        if (parameters.getParameter (parameterID) == nullptr)
        {
            KORVEL_INVARIANT_FAILED ("host parameter message for an unknown identifier, dropped");
            return;
        }
        parameters.setValue (parameterID, plainValue);
    });
}

void KorvelAudioProcessor::onModuleParameter (int slot, int parameterIndex, float normalisedValue)
{
    enqueue ([this, slot, parameterIndex, normalisedValue]
    {
        if (! synced)
            return;
        auto* instance = moduleManager->getInstance (slot);
        if (instance == nullptr)
            return;
        const auto& hosted = instance->getParameters();
        if (parameterIndex >= hosted.size())
            return;
        if (auto* parameter = hosted[parameterIndex])
            parameter->setValueNotifyingHost (normalisedValue);
        else
            KORVEL_INVARIANT_FAILED ("plug-in parameter message for a missing parameter, dropped");
    });
}

void KorvelAudioProcessor::onMoveModule (int from, int to)
{
    enqueue ([this, from, to]
    {
        if (synced && ! moduleManager->moveModule (from, to))
            KORVEL_INVARIANT_FAILED ("move of a slot outside 0..9, dropped");
    });
}

void KorvelAudioProcessor::onRemoveModule (int slot)
{
    enqueue ([this, slot]
    {
        if (synced && ! moduleManager->removeModule (slot))
            KORVEL_INVARIANT_FAILED ("removal of a slot outside 0..9, dropped");
    });
}

void KorvelAudioProcessor::onInsertModule (int slot, bool replaced, const juce::MemoryBlock& record)
{
    enqueue ([this, slot, replaced, record] { applyRecord (slot, replaced, record); });
}

void KorvelAudioProcessor::applyRecord (int slot, bool replaced, const juce::MemoryBlock& block)
{
    if (! synced)
        return;

    const auto record = recordOf (block);
    if (! record.isValid())
        return;

    const bool done = replaced ? moduleManager->replaceModule (slot, record) : moduleManager->insertModule (slot, record);
    if (! done)
        KORVEL_INVARIANT_FAILED ("received module could not take its slot, dropped");
}

void KorvelAudioProcessor::onModuleState (int slot, const juce::MemoryBlock& record)
{
    enqueue ([this, slot, record]
    {
        if (! synced)
            return;
        if (const auto tree = recordOf (record); tree.isValid())
            moduleManager->replaceModuleState (slot, tree);
    });
}

void KorvelAudioProcessor::onListName (const juce::String& name)
{
    enqueue ([this, name] { moduleManager->setName (name); });
}

void KorvelAudioProcessor::onMacroMapping (int row, int macro, int moduleLetter, int parameterIndex)
{
    // The Leader sends each row as it stands, so -1 is a field cleared, not one to keep.
    enqueue ([this, row, macro, moduleLetter, parameterIndex]
    {
        if (synced)
            moduleManager->setMacroMapping (row, macro, moduleLetter, parameterIndex, true);
    });
}

void KorvelAudioProcessor::onUnlinkAll()
{
    enqueue ([this]
    {
        if (synced)
            client.disconnect (false);
    });
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KorvelAudioProcessor();
}
