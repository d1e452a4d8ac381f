#include "Link/LeaderLink.h"

#include "Net/Broadcast.h"
#include "Net/KorvelProtocol.h"
#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"

LeaderLink::LeaderLink (ModuleManager& moduleManager, ParameterManager& parameterManager, std::function<void (juce::XmlElement&)> serializer)
    : modules (moduleManager), parameters (parameterManager), serialize (std::move (serializer)), server (*this)
{
    modules.addListener (this);
    parameters.addCallbackListener (this, false);

    juce::Timer::callAfterDelay (startUpDelayMs, [weak = juce::WeakReference<LeaderLink> (this)]
    {
        if (auto* self = weak.get(); self != nullptr && ! self->startInProgress)
            self->startServer (Net::Broadcast::noGroup, {}, false);
    });
}

LeaderLink::~LeaderLink()
{
    parameters.removeCallbackListener (this);
    modules.removeListener (this);
    masterReference.clear();
}

void LeaderLink::addListener (Listener* listener) { listeners.add (listener); }
void LeaderLink::removeListener (Listener* listener) { listeners.remove (listener); }

void LeaderLink::post (std::function<void (Listener&)> event)
{
    MessageThread::post (*this, [event = std::move (event)] (LeaderLink& self) { self.listeners.call (event); });
}

//==============================================================================
void LeaderLink::parameterChanged (juce::String parameterID)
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

void LeaderLink::pluginParameterChanged (int slot, int parameterIndex, float value)
{
    if (! server.hasConnections())
        return;

    juce::uint8 payload[Net::KorvelProtocol::moduleParameterSize];
    if (const auto size = Net::KorvelProtocol::writeModuleParameter (payload, sizeof (payload), slot, parameterIndex, value,
                                                                     juce::Time::getMillisecondCounterHiRes()))
        server.sendFromAnyThread (payload, size);
}

void LeaderLink::connectionAdded (int connectionIndex)
{
    sendFullState (connectionIndex);
}

void LeaderLink::sendFullState (int connectionIndex)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    if (! server.hasConnections())
        return;

    modules.storePluginStates();

    juce::XmlElement state ("state");
    serialize (state);

    server.send (Net::KorvelProtocol::encodeFullState (state), connectionIndex);
}

void LeaderLink::stateRestored()
{
    sendFullState (-1);
}

void LeaderLink::nameChanged (juce::String name)
{
    listName = name;
    if (server.isRegistered())
        server.setName (name);
    server.send (Net::KorvelProtocol::encodeListName (name));
}

void LeaderLink::unlinkFollowersRequested()
{
    server.send (Net::KorvelProtocol::encodeUnlinkAll());
}

void LeaderLink::moduleMoved (int from, int to)
{
    server.send (Net::KorvelProtocol::encodeMoveModule (from, to));
}

void LeaderLink::moduleRemoved (int index)
{
    server.send (Net::KorvelProtocol::encodeRemoveModule (index));
}

void LeaderLink::moduleInserted (int index, bool replaced, juce::ValueTree record)
{
    startServer (Net::Broadcast::noGroup, {}, false);
    if (auto xml = record.createXml())
        server.send (Net::KorvelProtocol::encodeInsertModule (index, replaced, *xml));
}

void LeaderLink::moduleSyncRequested (int index, juce::ValueTree record)
{
    if (auto xml = record.createXml())
        server.send (Net::KorvelProtocol::encodeModuleState (index, *xml));
}

void LeaderLink::macroMappingChanged (int row, int macro, int moduleLetter, int parameterIndex)
{
    server.send (Net::KorvelProtocol::encodeMacroMapping (row, macro, moduleLetter, parameterIndex));
}

//==============================================================================
LeaderLink::Retry::~Retry()
{
    stopTimer();
}

void LeaderLink::Retry::timerCallback()
{
    stopAndCall (&Retry::retryCallback);
}

void LeaderLink::Retry::cancel()
{
    stopAndCall (&Retry::cancelCallback);
}

void LeaderLink::Retry::stopAndCall (std::function<void()> Retry::*which)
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

bool LeaderLink::startServer (int group, const juce::String& name, bool force)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    startInProgress = true;

    if (force || ! server.isRegistered())
    {
        if (! server.start (group, name))
        {
            const juce::WeakReference<LeaderLink> weak (this);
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
                        self->post ([] (Listener& l) { l.groupChanged (Net::Broadcast::noGroup); });
                    }
                };
                retry.startTimer (retryIntervalMs);
            }

            const auto text = server.getLastError() + " " + "Retrying...";
            post ([text] (Listener& l) { l.serverError (text); });
            return false;
        }

        // Started: a retry still pending for an earlier request has nothing left to do.
        retry.stopTimer();
        const auto id = server.getEntry().id;
        post ([] (Listener& l) { l.serverStarted(); });
        post ([id] (Listener& l) { l.groupChanged (id); });
    }

    startInProgress = false;
    return true;
}

bool LeaderLink::setGroup (int group)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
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
            post ([text] (Listener& l) { l.groupError (text); });
        }
        const auto id = server.getEntry().id;
        post ([id] (Listener& l) { l.groupChanged (id); });
        return changed;
    }

    requestedGroup = group;
    return startServer (requestedGroup, listName, false);
}
