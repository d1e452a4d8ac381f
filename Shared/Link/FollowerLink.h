// The Follower's side of the link: the client that links to one group's Leader, the course of
// the link, and every message of the Leader applied to this instance's chain in arrival order.
#pragma once

#include "Module/ModuleManager.h"
#include "Net/Broadcast.h"
#include "Net/Client.h"
#include "Net/KorvelProtocol.h"
#include "Parameter/ParameterManager.h"
#include "Platform/JobThread.h"

#include <atomic>
#include <deque>
#include <functional>

class FollowerLink : public Net::KorvelProtocol::Listener,
                     public Net::Client::Listener
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** Message thread (posted): linked or linking to a group, or not; the value at the time
            the job runs. */
        virtual void linkStateChanged (bool) {}
    };

    /** The host's thread (the message thread, or the plug-in's own until a host attaches).
        applyFullState puts a Leader's full state (its "state" element) into the chain, on the
        message thread. */
    FollowerLink (ModuleManager& modules, ParameterManager& parameters, std::function<void (const juce::XmlElement&)> applyFullState);
    ~FollowerLink() override;

    /** Message thread. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    /** Message thread. Links to group 1..15, unless already connected to it. */
    void requestGroup (int group);
    /** Any thread. Neither linked nor linking. */
    bool isUnlinked() const;

    Net::Client& getClient() { return client; }
    Net::Broadcast& getRegistry() { return registry; }
    /** Any thread. A registry read that may wait for the registry's machine-wide lock, off the
        message thread; jobs still waiting when the link goes are dropped. */
    void onRegistryThread (std::function<void()> job) { registryThread.post (std::move (job)); }
    /** Message thread, but for the two groups: any thread. */
    int getConnectedGroup() const { return connectedGroup.load(); }
    int getLastConnectedGroup() const { return lastConnectedGroup; }
    int getRequestedGroup() const { return requestedGroup.load(); }
    bool isSynced() const { return synced; }

    // The Leader's messages, from the connection on the message thread. Each is queued and
    // applied in arrival order by one job, after the connection's delivery has returned.
    void onFullState (const juce::MemoryBlock& state) override;
    void onGlobalParameter (const juce::String& parameterID, float plainValue) override;
    void onModuleParameter (int slot, int parameterIndex, float normalisedValue) override;
    void onMoveModule (int from, int to) override;
    void onRemoveModule (int slot) override;
    void onInsertModule (int slot, bool replaced, const juce::MemoryBlock& record) override;
    void onModuleState (int slot, const juce::MemoryBlock& record) override;
    void onListName (const juce::String& name) override;
    void onMacroMapping (int row, int macro, int moduleLetter, int parameterIndex) override;
    void onUnlinkAll() override;
    /** Message thread. */
    bool hasMessagesWaiting() const override { return ! inbox.empty(); }

    // The course of the link. Message thread.
    void linking (int group) override;
    void linkFailed() override;
    void linked (int group) override;
    void unlinked (bool manual, bool relinking) override;

private:
    /** Message thread. Records the group linked or linking to (-1: unlinked) and tells the
        listeners whether the Follower is linked. */
    void setLinkedGroup (int group);
    /** Message thread. Queues a received message behind those not yet applied. */
    void enqueue (std::function<void()> apply);
    /** Message thread. A message that acts at once: applied now when nothing waits before it
        (a parameter move then reaches the next block without another turn of the loop). */
    void applyInOrder (std::function<void()> apply);
    /** Message thread. Applies what waits for at most applyBudgetMs (a message begun is
        finished), and leaves the rest to a job of its own. */
    void applyQueued();
    void postApply();
    void dropQueued();
    void applyRecord (int slot, bool replaced, const juce::MemoryBlock& block);

    ModuleManager& modules;
    ParameterManager& parameters;
    std::function<void (const juce::XmlElement&)> applyFullState;

    Net::Client client;
    Net::Broadcast registry;
    juce::ListenerList<Listener> listeners;
    // Written on the message thread only; a restore from a host's thread reads them.
    std::atomic<int> connectedGroup { -1 };
    int lastConnectedGroup = -1;
    std::atomic<int> requestedGroup { -1 };
    bool synced = false;

    // Received messages waiting for the one job that applies them, each with the link it came
    // over: a message of a link that has since gone is not applied to the next one.
    struct Queued
    {
        int link;
        std::function<void()> apply;
    };
    std::deque<Queued> inbox;
    bool applyPosted = false;
    int linkCount = 0;
    // Last: it stops first, while what its jobs touch is still there.
    JobThread registryThread { "Korvel registry" };

    JUCE_DECLARE_WEAK_REFERENCEABLE (FollowerLink)
    JUCE_DECLARE_NON_COPYABLE (FollowerLink)
};
