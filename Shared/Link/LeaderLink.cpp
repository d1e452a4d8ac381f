/*
 * Publishes this instance's chain as a Leader: a server that Followers connect to, registered
 * under a group and a list name in a machine-wide registry. Host parameter changes and plug-in
 * parameter moves only mark items. The server later collects those marks and asks writeChange for
 * each, which writes the value current at that moment. Module edits, names and macro mappings go
 * out as whole messages, and each new or resyncing connection gets a full state. Registration runs
 * on the registry thread. Its outcome returns through callAsync to startFinished, which either
 * settles the request or arms retry.
 */
#include "Link/LeaderLink.h"

#include "Net/Broadcast.h"
#include "Net/KorvelProtocol.h"
#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"

LeaderLink::LeaderLink (ModuleManager& moduleManager, ParameterManager& parameterManager, std::function<void (juce::XmlElement&)> serializer)
    : modules (moduleManager), parameters (parameterManager), serialize (std::move (serializer)), server (*this)
{
    // Made here: the framework makes a weak reference's shared pointer on first use without a
    // lock, and jobs are posted from several threads at once.
    juce::ignoreUnused (juce::WeakReference<LeaderLink> (this));
    // One mark per host parameter, indexed as in getParameterIDs.
    const auto numParameters = parameters.getParameterIDs().size();
    KORVEL_INVARIANT (numParameters > 0);
    changedParameters.allocate (numParameters, false);

    // Plug-in items are laid out slot by slot as slot * coalescedPluginParameters + index. Each
    // has one latest value in pluginValues, zeroed before any mark can exist.
    constexpr int pluginItems = ModuleManager::numSlots * coalescedPluginParameters;
    changedPluginParameters.allocate (pluginItems, false);
    pluginValues.reset (new std::atomic<float>[(size_t) pluginItems]);
    for (int i = 0; i < pluginItems; ++i)
        pluginValues[(size_t) i].store (0.0f, std::memory_order_relaxed);

    modules.addListener (this);
    parameters.addCallbackListener (this, true);

    // The delayed start is unnamed and ungrouped. It is skipped if a start was asked for in the
    // meantime, for example through setGroup.
    startUp.callAfter (startUpDelayMs, [this]
    {
        if (! startInProgress)
            startServer (Net::Broadcast::noGroup, {}, false);
    });
}

LeaderLink::~LeaderLink()
{
    // Cancelled first, so the delayed start cannot run against a link that is being taken apart.
    startUp.cancel();
    parameters.removeCallbackListener (this);
    modules.removeListener (this);
    // From here, weak references read null, so start outcomes and retries still on their way to
    // the message thread find no object.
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
    // A Follower that connects later gets the values in its full state.
    if (server.hasConnections() && changedParameters.mark (parameters.indexOf (parameterID)))
        server.changesWaiting();
}

int LeaderLink::collectChanges (int* items, int maxCount)
{
    // Host marks fill items first, and plug-in marks take the room left, shifted past the host
    // range. With 40 host parameters, for example, plug-in item 5 is reported as 45.
    const auto hostCount = changedParameters.collect (items, maxCount);
    const auto pluginCount = changedPluginParameters.collect (items + hostCount, maxCount - hostCount);
    for (int i = 0; i < pluginCount; ++i)
        items[hostCount + i] += changedParameters.getSize();
    return hostCount + pluginCount;
}

void LeaderLink::writeChange (int item, Net::Server::ChangeWriter& writer)
{
    const auto& ids = parameters.getParameterIDs();
    // The reverse of collectChanges: items below the host count are host parameters.
    if (juce::isPositiveAndBelow (item, changedParameters.getSize()))
    {
        const auto& parameterID = ids.getReference (item);
        // Levels and units sit on exact thousandths, so the Follower gets the very value used here.
        const auto value = parameters.getValue (parameterID);
        // Nothing is written when the encoder returns 0.
        juce::uint8 payload[Net::Server::maxAnyThreadPayload];
        if (const auto size = Net::KorvelProtocol::writeGlobalParameter (payload, sizeof (payload), parameterID, value))
            writer.write (payload, size);
        return;
    }

    // With 4 parameters per slot, for example, plug-in item 5 goes out as slot 1, parameter 1,
    // stamped with the current time.
    const auto pluginItem = item - changedParameters.getSize();
    if (! juce::isPositiveAndBelow (pluginItem, changedPluginParameters.getSize()))
        return;
    // Relaxed: collect's exchange of the mark has ordered the value's write before this.
    const auto value = pluginValues[(size_t) pluginItem].load (std::memory_order_relaxed);
    juce::uint8 payload[Net::KorvelProtocol::moduleParameterSize];
    if (const auto size = Net::KorvelProtocol::writeModuleParameter (payload, sizeof (payload), pluginItem / coalescedPluginParameters,
                                                                     pluginItem % coalescedPluginParameters, value,
                                                                     juce::Time::getMillisecondCounterHiRes()))
        writer.write (payload, size);
}

void LeaderLink::resyncNeeded (int connectionIndex)
{
    sendFullState (connectionIndex);
}

void LeaderLink::pluginParameterChanged (int slot, int parameterIndex, float value)
{
    // Without a connection nothing is kept; a Follower that connects later takes the plug-in's
    // settings from the full state.
    if (! server.hasConnections())
        return;

    // The slot as the report found it: a move or a removal is sent after every change marked
    // before it (the server writes them first), so the Follower applies each in the right slot.
    if (juce::isPositiveAndBelow (slot, ModuleManager::numSlots) && juce::isPositiveAndBelow (parameterIndex, coalescedPluginParameters))
    {
        // Only the latest value per item is kept. It is stored before the mark so that collect,
        // and then writeChange, read it.
        const auto item = slot * coalescedPluginParameters + parameterIndex;
        pluginValues[(size_t) item].store (value, std::memory_order_relaxed);
        if (changedPluginParameters.mark (item))
            server.changesWaiting();
        return;
    }

    // A slot or index outside the coalesced range is sent at once as its own message, from
    // whatever thread reported it.
    juce::uint8 payload[Net::KorvelProtocol::moduleParameterSize];
    if (const auto size = Net::KorvelProtocol::writeModuleParameter (payload, sizeof (payload), slot, parameterIndex, value,
                                                                     juce::Time::getMillisecondCounterHiRes()))
        server.sendFromAnyThread (payload, size);
}

void LeaderLink::messagesLost()
{
    // Lost messages are made good through syncModules rather than a whole full state.
    if (server.hasConnections())
        modules.syncModules();
}

void LeaderLink::connectionAdded (int connectionIndex)
{
    sendFullState (connectionIndex);
}

void LeaderLink::groupTaken (juce::String text, int group)
{
    // The error is posted before the group, so listeners see the refusal before the group actually
    // taken.
    post ([text] (Listener& l) { l.groupError (text); });
    post ([group] (Listener& l) { l.groupChanged (group); });
}

void LeaderLink::sendFullState (int connectionIndex)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    if (! server.hasConnections())
        return;

    // Plug-in states are stored into the modules first, so serialize sees them freshly stored.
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
    // Kept for setGroup, which registers under this name when no registration exists yet.
    listName = name;
    // The registry entry is renamed only when the server is already registered; Followers get the
    // name either way.
    server.onRegistryThread ([&s = server, name]
    {
        if (s.isRegistered())
            s.setName (name);
    });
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
    // Makes sure a server exists once a module is added. Because the start is neither forced nor
    // named, it does nothing when already registered and leaves requestedEntry alone.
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
        // The callback is copied and the timer stopped under the lock, then called after the lock
        // is released, so the callback never runs with it held.
        callback = this->*which;
        stopTimer();
    }
    if (callback)
        callback();
}

void LeaderLink::startServer (int group, const juce::String& name, bool force)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    // Set at once so the constructor's delayed start does not add a second, unnamed start.
    startInProgress = true;

    // A start that only makes sure of a registration leaves the one asked for before alone.
    const bool named = Net::Broadcast::sanitiseGroup (group) != Net::Broadcast::noGroup && name.isNotEmpty();
    // Every start gets a rising number, and startFinished compares it with requestedAt, so an
    // older start's outcome cannot clear a newer request.
    const int request = ++lastStartRequest;
    if (force || named)
    {
        // A forced or named start becomes the request to save. With a group and name, it stays in
        // requestedEntry until a start at least this recent succeeds.
        requestedAt = request;
        requestedEntry = {};
        if (named)
            requestedEntry = { group, Net::Broadcast::limitName (name), 0 };
    }

    // Only a weak reference is carried, since the job may finish after this object is gone.
    server.onRegistryThread ([&s = server, weak = juce::WeakReference<LeaderLink> (this), request, group, name, force]
    {
        startOnRegistryThread (s, weak, request, group, name, force);
    });
}

void LeaderLink::setGroup (int group)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    // A group that sanitiseGroup turns into noGroup is refused before anything changes.
    if (Net::Broadcast::sanitiseGroup (group) == Net::Broadcast::noGroup)
    {
        KORVEL_INVARIANT_FAILED ("a group outside 1..15 was chosen");
        return;
    }

    startInProgress = true;
    const auto request = ++lastStartRequest;
    requestedAt = request;
    // With requestedEntry cleared, a save takes the server's own entry.
    requestedEntry = {};

    // Registered or not is decided there: a start still waiting on that thread comes first.
    server.onRegistryThread ([&s = server, weak = juce::WeakReference<LeaderLink> (this), request, group, name = listName]
    {
        if (! s.isRegistered())
        {
            startOnRegistryThread (s, weak, request, group, name, false);
            return;
        }

        // Already registered: the group changes in place, and on failure the error is read at
        // once, on this thread.
        const bool changed = s.changeGroup (group);
        const auto error = changed ? juce::String() : s.getLastError();
        const auto id = s.getEntry().id;
        juce::MessageManager::callAsync ([weak, changed, error, id]
        {
            auto* self = weak.get();
            if (self == nullptr)
                return;
            if (! changed)
                self->post ([error] (Listener& l) { l.groupError (error); });
            // groupChanged goes out either way, carrying the entry's id after the attempt, so a
            // failed change shows the group still held.
            self->post ([id] (Listener& l) { l.groupChanged (id); });
        });
    });
}

void LeaderLink::startOnRegistryThread (Net::Server& server, juce::WeakReference<LeaderLink> link, int request, int group,
                                        juce::String name, bool force)
{
    StartOutcome outcome;
    outcome.request = request;
    outcome.group = group;
    outcome.name = name;
    // A start that is not forced is skipped when the server is already registered, and then counts
    // as started.
    outcome.skipped = ! force && server.isRegistered();
    // refused may be filled even on success; startFinished reports it as a group error.
    outcome.started = outcome.skipped || server.start (group, name, &outcome.refused);
    if (! outcome.started)
        outcome.error = server.getLastError();
    outcome.id = server.getEntry().id;

    juce::MessageManager::callAsync ([link, outcome]
    {
        if (auto* self = link.get())
            self->startFinished (outcome);
    });
}

void LeaderLink::startFinished (const StartOutcome& outcome)
{
    if (outcome.started)
    {
        // Registered now, in the group asked for or in another: that is what a save keeps.
        if (outcome.request >= requestedAt)
            requestedEntry = {};
        // A retry still pending for an earlier request has nothing left to do.
        retry.stopTimer();
        startInProgress = false;
        // A skipped start changed nothing, so listeners are not told again.
        if (! outcome.skipped)
        {
            if (outcome.refused.isNotEmpty())
                post ([text = outcome.refused] (Listener& l) { l.groupError (text); });
            post ([] (Listener& l) { l.serverStarted(); });
            post ([id = outcome.id] (Listener& l) { l.groupChanged (id); });
        }
        return;
    }

    // Failure: after retryIntervalMs the retry repeats the same group and name, unforced, while
    // cancel ends the attempt and reports no group. Both callbacks hold only a weak reference.
    const juce::WeakReference<LeaderLink> weak (this);
    {
        // Set under retry.lock, the same lock stopAndCall takes to copy them.
        const juce::ScopedLock sl (retry.lock);
        retry.retryCallback = [weak, group = outcome.group, name = outcome.name]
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

    // Listeners get the server's last error with " Retrying..." appended.
    const auto text = outcome.error + " " + "Retrying...";
    post ([text] (Listener& l) { l.serverError (text); });
}

Net::Broadcast::Entry LeaderLink::getEntryToSave() const
{
    // A named request not yet settled wins over whatever the server is registered under, so a save
    // made during a retry keeps the group and name asked for.
    return requestedEntry.id != Net::Broadcast::noGroup ? requestedEntry : server.getEntry();
}
