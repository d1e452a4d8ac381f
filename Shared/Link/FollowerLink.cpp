/*
 * Applies a Leader's messages to this instance on the message thread, in the order they arrived.
 * Each message from the connection becomes a job tagged with the current link count and waits in
 * inbox. One posted job at a time drains the inbox for up to 10 ms per turn, and a parameter move
 * skips the queue when nothing waits before it. The link callbacks keep the group fields and
 * modules.linked current, and by raising the link count they throw away whatever an earlier link
 * left queued. Until a full state has been applied (synced), every message but the full state and
 * the list name is ignored.
 */
#include "Link/FollowerLink.h"

#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"

namespace
{
// Messages waiting beyond this are applied at once rather than queued further.
constexpr size_t inboxLimit = 4096;
// The longest one turn of the message thread applies queued messages for.
constexpr double applyBudgetMs = 10.0;

// Host parameter messages for this identifier are never applied here, even once synced.
const juce::String individualBypassId ("individual_bypass");

/** A module record from the wire; an invalid tree, reported, when the block holds no XML. */
juce::ValueTree recordOf (const juce::MemoryBlock& block)
{
    auto xml = BinaryXml::decode (block);
    if (xml == nullptr)
    {
        KORVEL_REJECTED ("module record that is not XML, ignored");
        return {};
    }
    return juce::ValueTree::fromXml (*xml);
}
} // namespace

// Starts unlinked. modules.linked is cleared here, but listeners are told through a posted job,
// because this runs on the host's thread and listeners are only called on the message thread.
FollowerLink::FollowerLink (ModuleManager& moduleManager, ParameterManager& parameterManager,
                            std::function<void (const juce::XmlElement&)> fullState)
    : modules (moduleManager), parameters (parameterManager), applyFullState (std::move (fullState)), client (*this)
{
    // Made here: the jobs below may be posted from a host's thread and the message thread at once.
    juce::ignoreUnused (juce::WeakReference<FollowerLink> (this));
    modules.linked = false;
    MessageThread::post (*this, [] (FollowerLink& self) { self.listeners.call ([] (Listener& l) { l.linkStateChanged (false); }); });
    client.addListener (this);
}

FollowerLink::~FollowerLink()
{
    client.removeListener (this);
    // Weak references to this object, such as the one made in the constructor for posted jobs,
    // read null from here on.
    masterReference.clear();
}

void FollowerLink::addListener (Listener* listener) { listeners.add (listener); }
void FollowerLink::removeListener (Listener* listener) { listeners.remove (listener); }

bool FollowerLink::isUnlinked() const
{
    // Both must be noGroup: a requested group means a link is under way even before the client has
    // connected.
    return requestedGroup.load() == Net::Broadcast::noGroup && connectedGroup.load() == Net::Broadcast::noGroup;
}

void FollowerLink::requestGroup (int group)
{
    // Stored before the client is asked, so isUnlinked and a later loss in unlinked already see
    // the group asked for.
    requestedGroup = group;
    if (group != connectedGroup)
        client.link (group, -1);
}

//==============================================================================
void FollowerLink::setLinkedGroup (int group)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    modules.linked = group != Net::Broadcast::noGroup;
    // The job reads modules.linked when it runs instead of capturing it. For example, linking to
    // group 3 and then failing posts two jobs, and both report false.
    MessageThread::post (*this, [] (FollowerLink& self)
    {
        const auto linkedNow = self.modules.linked.load();
        self.listeners.call ([linkedNow] (Listener& l) { l.linkStateChanged (linkedNow); });
    });
    // requestedGroup follows each recorded group, so linkFailed and a user's own unlink leave it
    // at noGroup.
    requestedGroup = group;
}

void FollowerLink::linking (int group)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    // Messages still queued belong to the previous link and must not reach the chain once a new
    // link begins.
    dropQueued();
    setLinkedGroup (group);
}

void FollowerLink::linked (int group)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    // Only this callback writes lastConnectedGroup, so it keeps the last group after
    // connectedGroup is cleared.
    connectedGroup = group;
    lastConnectedGroup = group;
    setLinkedGroup (group);
}

void FollowerLink::linkFailed()
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    dropQueued();
    setLinkedGroup (Net::Broadcast::noGroup);
    connectedGroup = Net::Broadcast::noGroup;
    // A failed link drops the sync, so the next link's messages wait for its own full state.
    synced = false;
}

void FollowerLink::unlinked (bool manual, bool relinking)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    dropQueued();
    // Read before it is cleared, for the fallback below.
    const auto lostGroup = connectedGroup.load();
    connectedGroup = Net::Broadcast::noGroup;
    synced = false;

    if (manual)
    {
        // The user's own unlink lets go of the group; a change of group goes on to the next.
        if (! relinking)
            setLinkedGroup (Net::Broadcast::noGroup);
        return; // the modules stay and keep processing
    }

    // Lost: the group stays the one followed, so that a project saved from now on links again
    // when it is opened; what the Leader gave is gone with it, until it is back and sends its
    // state again.
    const auto group = requestedGroup.load() != Net::Broadcast::noGroup ? requestedGroup.load() : lostGroup;
    setLinkedGroup (group);
    modules.resetState();
    // With neither a requested nor a lost group there is nothing to link to again, and the
    // Follower stays unlinked.
    if (group != Net::Broadcast::noGroup)
        client.link (group, -1);
}

//==============================================================================
void FollowerLink::enqueue (std::function<void()> apply)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    // dropQueued raises linkCount, and applyQueued then skips any entry whose tag no longer
    // matches.
    inbox.push_back ({ linkCount, std::move (apply) });

    // Past 4096 waiting, this call drains for one budget itself instead of waiting for the posted
    // job; postApply covers what is left.
    if (inbox.size() > inboxLimit)
        applyQueued();
    else
        postApply();
}

void FollowerLink::postApply()
{
    // applyPosted keeps a single job pending however many messages arrive. The job clears the flag
    // before draining, so the postApply at the end of applyQueued can post the next job.
    if (applyPosted || inbox.empty())
        return;
    applyPosted = true;
    MessageThread::post (*this, [] (FollowerLink& self)
    {
        self.applyPosted = false;
        self.applyQueued();
    });
}

void FollowerLink::applyInOrder (std::function<void()> apply)
{
    KORVEL_INVARIANT (MessageThread::isCurrent());
    // Applying now while others wait would put this message ahead of them, so it queues behind
    // them instead.
    if (inbox.empty())
        apply();
    else
        enqueue (std::move (apply));
}

void FollowerLink::applyQueued()
{
    // The deadline is checked after each message, so every call applies at least one. For example,
    // if 10 ms have passed after the third message, the rest wait for the next job.
    const auto turnEnds = juce::Time::getMillisecondCounterHiRes() + applyBudgetMs;
    while (! inbox.empty())
    {
        auto next = std::move (inbox.front());
        inbox.pop_front();
        // An entry from a link that has since gone is popped but never run.
        if (next.link == linkCount)
            next.apply();
        if (juce::Time::getMillisecondCounterHiRes() >= turnEnds)
            break;
    }
    postApply();
}

void FollowerLink::dropQueued()
{
    ++linkCount;
    inbox.clear();
}

void FollowerLink::onFullState (const juce::MemoryBlock& state)
{
    enqueue ([this, state]
    {
        // Decoded only when its turn comes, after the connection's delivery has returned.
        auto element = BinaryXml::decode (state);
        if (element == nullptr)
        {
            KORVEL_REJECTED ("full state that is not XML, ignored");
            return;
        }
        applyFullState (*element);
        // Only a decoded and applied full state marks the Follower synced; the guarded messages
        // below wait for it.
        synced = true;
    });
}

void FollowerLink::onGlobalParameter (const juce::String& parameterID, float plainValue)
{
    applyInOrder ([this, parameterID, plainValue]
    {
        if (! synced || parameterID == individualBypassId)
            return;
        if (parameters.getParameter (parameterID) == nullptr)
        {
            KORVEL_REJECTED ("host parameter message for an unknown identifier, dropped");
            return;
        }
        parameters.setValue (parameterID, plainValue);
    });
}

void FollowerLink::onModuleParameter (int slot, int parameterIndex, float normalisedValue)
{
    applyInOrder ([this, slot, parameterIndex, normalisedValue]
    {
        if (! synced)
            return;
        // A null instance, or an index at or past the module's parameter count, ends the message
        // without a report.
        auto* instance = modules.getInstance (slot);
        if (instance == nullptr)
            return;
        const auto& hosted = instance->getParameters();
        if (parameterIndex >= hosted.size())
            return;
        if (auto* parameter = hosted[parameterIndex])
            parameter->setValueNotifyingHost (normalisedValue);
        else
            KORVEL_REJECTED ("plug-in parameter message for a missing parameter, dropped");
    });
}

void FollowerLink::onMoveModule (int from, int to)
{
    enqueue ([this, from, to]
    {
        // Before the sync the move is dropped silently; after it, only a refused move is reported.
        if (synced && ! modules.moveModule (from, to))
            KORVEL_REJECTED ("move of an empty slot or one outside 0..9, dropped");
    });
}

void FollowerLink::onRemoveModule (int slot)
{
    enqueue ([this, slot]
    {
        if (synced && ! modules.removeModule (slot))
            KORVEL_REJECTED ("removal of a slot outside 0..9, dropped");
    });
}

void FollowerLink::onInsertModule (int slot, bool replaced, const juce::MemoryBlock& record)
{
    enqueue ([this, slot, replaced, record] { applyRecord (slot, replaced, record); });
}

void FollowerLink::applyRecord (int slot, bool replaced, const juce::MemoryBlock& block)
{
    if (! synced)
        return;

    // A block that is not XML has already been reported by recordOf and ends here.
    const auto record = recordOf (block);
    if (! record.isValid())
        return;

    // replaced chooses between replacing the slot's module and inserting one there; a false result
    // from either is reported.
    const bool done = replaced ? modules.replaceModule (slot, record) : modules.insertModule (slot, record);
    if (! done)
        KORVEL_REJECTED ("received module could not take its slot, dropped");
}

void FollowerLink::onModuleState (int slot, const juce::MemoryBlock& record)
{
    enqueue ([this, slot, record]
    {
        if (! synced)
            return;
        // A record that is not XML has already been reported by recordOf and changes nothing.
        if (const auto tree = recordOf (record); tree.isValid())
            modules.replaceModuleState (slot, tree);
    });
}

void FollowerLink::onListName (const juce::String& name)
{
    // The list name is applied even before the first full state.
    enqueue ([this, name] { modules.setName (name); });
}

void FollowerLink::onMacroMapping (int row, int macro, int moduleLetter, int parameterIndex)
{
    // The Leader sends each row as it stands, so -1 is a field cleared, not one to keep.
    enqueue ([this, row, macro, moduleLetter, parameterIndex]
    {
        if (synced)
            modules.setMacroMapping (row, macro, moduleLetter, parameterIndex, true);
    });
}

void FollowerLink::onUnlinkAll()
{
    enqueue ([this]
    {
        // Only a synced Follower acts on the Leader's request to unlink.
        if (synced)
            client.disconnect (false);
    });
}

