#include "PluginProcessor.h"

#include "PluginEditor.h"
#include "Net/Broadcast.h"
#include "Net/KorvelProtocol.h"
#include "Platform/Invariant.h"
#include "Preferences/SearchPaths.h"

KorvelAudioProcessor::KorvelAudioProcessor()
    : ChainProcessor (true, "S"),
      presetManager (this, "preset", -1),
      server (*this)
{
    moduleManager->addListener (this);

    parameters.addCallbackListener (this, false);
    parameters.finalize();
    parameters.addCallbackListener (moduleManager.get(), true);

    for (int formatIndex : { 2, 0, 1 })
    {
        const auto folders = preferences.getOrCreate ("pluginSearchPath-" + juce::String (formatIndex),
                                                      SearchPaths::defaultFor (formatIndex));
        moduleManager->setSearchPath (formatIndex, SearchPaths::expand (folders.toString()));
    }
    // The cache is read on the message thread, which a host's thread that constructs is not.
    onMessageThread ([] (ChainProcessor& self) { self.getModuleManager().reloadKnownPlugins (false); });

    juce::Timer::callAfterDelay (startUpDelayMs, [weak = juce::WeakReference<KorvelAudioProcessor> (this)]
    {
        if (auto* self = weak.get(); self != nullptr && ! self->startInProgress)
            self->startServer (Net::Broadcast::noGroup, {}, false);
    });
}

KorvelAudioProcessor::~KorvelAudioProcessor()
{
    stopPostedWork();
    parameters.removeCallbackListener (this);
    parameters.removeCallbackListener (moduleManager.get());
    moduleManager->removeListener (this);
    masterReference.clear();
}

const juce::String KorvelAudioProcessor::getName() const
{
    return "Korvel Leader";
}

juce::AudioProcessorEditor* KorvelAudioProcessor::createEditor() { return new KorvelAudioProcessorEditor (*this); }

//==============================================================================
void KorvelAudioProcessor::writeState (juce::XmlElement& root)
{
    const auto entry = server.getEntry();
    root.setAttribute ("id", entry.isValid() ? entry.id : Net::Broadcast::noGroup);
    root.setAttribute ("name", entry.isValid() ? entry.name : juce::String());

    auto* child = root.createNewChildElement (presetChildId.toString());
    presetManager.writeCurrentPresetName (*child);
    serialize (child);
}

const juce::XmlElement* KorvelAudioProcessor::hostParametersOf (const juce::XmlElement& root)
{
    auto* child = root.getChildByName (presetChildId);
    return child != nullptr ? child->getChildByName (paramStateId) : nullptr;
}

void KorvelAudioProcessor::applyState (const juce::XmlElement& root)
{
    if (root.hasAttribute ("id") && root.hasAttribute ("name"))
        startServer (Net::Broadcast::sanitiseGroup (root.getIntAttribute ("id")), root.getStringAttribute ("name"), true);

    if (auto* child = root.getChildByName (presetChildId))
    {
        presetManager.restoreCurrentPresetName (*child);
        restoreTrees (*child);
    }
}

//==============================================================================
void KorvelAudioProcessor::parameterChanged (juce::String parameterID)
{
    // The audio thread: the server only queues it, into room made beforehand.
    if (! server.hasConnections())
        return;

    // Levels and units sit on exact thousandths, so the Follower gets the very value used here.
    const auto value = parameters.getValue (parameterID);

    juce::uint8 payload[Net::Server::maxAnyThreadPayload];
    if (const auto size = Net::KorvelProtocol::writeGlobalParameter (payload, sizeof (payload), parameterID, value))
        server.sendFromAnyThread (payload, size);
}

void KorvelAudioProcessor::pluginParameterChanged (int slot, int parameterIndex, float value)
{
    if (! server.hasConnections())
        return;

    juce::uint8 payload[Net::KorvelProtocol::moduleParameterSize];
    if (const auto size = Net::KorvelProtocol::writeModuleParameter (payload, sizeof (payload), slot, parameterIndex, value,
                                                                     juce::Time::getMillisecondCounterHiRes()))
        server.sendFromAnyThread (payload, size);
}

void KorvelAudioProcessor::connectionAdded (int connectionIndex)
{
    sendFullState (connectionIndex);
}

void KorvelAudioProcessor::sendFullState (int connectionIndex)
{
    KORVEL_INVARIANT (SavedState::onMessageThread());
    if (! server.hasConnections())
        return;

    moduleManager->storePluginStates();

    juce::XmlElement state ("state");
    serialize (&state);

    server.send (Net::KorvelProtocol::encodeFullState (state), connectionIndex);
}

void KorvelAudioProcessor::stateRestored()
{
    sendFullState (-1);
}

void KorvelAudioProcessor::nameChanged (juce::String name)
{
    listName = name;
    if (server.isRegistered())
        server.setName (name);
    server.send (Net::KorvelProtocol::encodeListName (name));
}

void KorvelAudioProcessor::unlinkFollowersRequested()
{
    server.send (Net::KorvelProtocol::encodeUnlinkAll());
}

void KorvelAudioProcessor::moduleMoved (int from, int to)
{
    server.send (Net::KorvelProtocol::encodeMoveModule (from, to));
}

void KorvelAudioProcessor::moduleRemoved (int index)
{
    server.send (Net::KorvelProtocol::encodeRemoveModule (index));
}

void KorvelAudioProcessor::moduleInserted (int index, bool replaced, juce::ValueTree record)
{
    startServer (Net::Broadcast::noGroup, {}, false);
    if (auto xml = record.createXml())
        server.send (Net::KorvelProtocol::encodeInsertModule (index, replaced, *xml));
}

void KorvelAudioProcessor::moduleSyncRequested (int index, juce::ValueTree record)
{
    if (auto xml = record.createXml())
        server.send (Net::KorvelProtocol::encodeModuleState (index, *xml));
}

void KorvelAudioProcessor::macroMappingChanged (int row, int macro, int moduleLetter, int parameterIndex)
{
    server.send (Net::KorvelProtocol::encodeMacroMapping (row, macro, moduleLetter, parameterIndex));
}

//==============================================================================
KorvelAudioProcessor::Retry::~Retry()
{
    stopTimer();
}

void KorvelAudioProcessor::Retry::timerCallback()
{
    stopAndCall (&Retry::retryCallback);
}

void KorvelAudioProcessor::Retry::cancel()
{
    stopAndCall (&Retry::cancelCallback);
}

void KorvelAudioProcessor::Retry::stopAndCall (std::function<void()> Retry::*which)
{
    std::function<void()> callback;
    {
        const juce::ScopedLock sl (lock);
        callback = this->*which;
        stopTimer();
    }
    if (callback)
        callback();
}

bool KorvelAudioProcessor::startServer (int group, const juce::String& name, bool force)
{
    KORVEL_INVARIANT (SavedState::onMessageThread());
    startInProgress = true;

    if (force || ! server.isRegistered())
    {
        if (! server.start (group, name))
        {
            const juce::WeakReference<KorvelAudioProcessor> weak (this);
            {
                const juce::ScopedLock sl (retry.lock);
                retry.retryCallback = [weak, group, name]
                {
                    if (auto* self = weak.get())
                        self->startServer (group, name, false);
                };
                retry.cancelCallback = [weak]
                {
                    if (auto* self = weak.get())
                    {
                        self->startInProgress = false;
                        self->moduleManager->notifyGroupChanged (Net::Broadcast::noGroup);
                    }
                };
                retry.startTimer (retryIntervalMs);
            }

            const auto text = server.getLastError() + " " + "Retrying...";
            moduleManager->postToListeners ([text] (ModuleManager::Listener& l) { l.serverError (text); });
            return false;
        }

        // Started: a retry still pending for an earlier request has nothing left to do.
        retry.stopTimer();
        moduleManager->postToListeners ([] (ModuleManager::Listener& l) { l.serverStarted(); });
        moduleManager->notifyGroupChanged (server.getEntry().id);
    }

    startInProgress = false;
    return true;
}

bool KorvelAudioProcessor::setGroup (int group)
{
    KORVEL_INVARIANT (SavedState::onMessageThread());
    if (Net::Broadcast::sanitiseGroup (group) == Net::Broadcast::noGroup)
    {
        KORVEL_INVARIANT_FAILED ("a group outside 1..15 was chosen");
        return false;
    }

    if (server.isRegistered())
    {
        const bool changed = server.changeGroup (group);
        if (! changed)
        {
            const auto text = server.getLastError();
            moduleManager->postToListeners ([text] (ModuleManager::Listener& l) { l.groupError (text); });
        }
        moduleManager->notifyGroupChanged (server.getEntry().id);
        return changed;
    }

    requestedGroup = group;
    return startServer (requestedGroup, listName, false);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KorvelAudioProcessor();
}
