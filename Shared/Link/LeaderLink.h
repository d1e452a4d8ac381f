// The Leader's side of the link: its server and registry entry, the group it takes, the retry
// of a failed start, and every change of the chain turned into a message to its Followers.
#pragma once

#include "Module/ModuleManager.h"
#include "Net/Server.h"
#include "Parameter/ParameterManager.h"
#include "Platform/CoalescedChanges.h"
#include "Platform/DelayedCall.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class LeaderLink : public ParameterManager::CallbackListener,
                   public Net::Server::Listener,
                   public ModuleManager::Listener
{
public:
    /** Each event on the message thread, from a job of its own. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** The server could not start: its text and " Retrying...". */
        virtual void serverError (juce::String) {}
        /** The group asked for is held by another Leader: a group choice or a saved state's
            group was refused, or another Leader took the group while this one's entry had
            expired. Its text; groupChanged follows with the group held instead. */
        virtual void groupError (juce::String) {}
        virtual void serverStarted() {}
        /** The registered group, -1 for none. */
        virtual void groupChanged (int) {}
    };

    /** Retries a failed server start every 5000 ms until a start succeeds or it is cancelled. */
    class Retry : public juce::Timer
    {
    public:
        ~Retry() override;
        /** Message thread. */
        void timerCallback() override;
        /** Message thread: the editor's "Cancel". No more retries; the group shown becomes none. */
        void cancel();

        juce::CriticalSection lock;
        std::function<void()> retryCallback, cancelCallback;

    private:
        /** Stops the timer and calls one of the two callbacks, outside the lock. */
        void stopAndCall (std::function<void()> Retry::*which);
    };

    /** The host's thread (the message thread, or the plug-in's own until a host attaches).
        serialize writes the chain's trees into a full state's element (message thread). Starts
        the server startUpDelayMs later unless a start is under way by then. */
    LeaderLink (ModuleManager& modules, ParameterManager& parameters, std::function<void (juce::XmlElement&)> serialize);
    ~LeaderLink() override;

    /** Message thread. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    /** Message thread. Starts the server (always with force, otherwise only when it is not
        registered) and enters the Leader in the registry: in that group with that name when
        both are given, otherwise in the lowest free group. The registry work runs on the
        server's registry thread; serverStarted and groupChanged follow, or serverError, and a
        failed start is retried every 5000 ms. A group that another live Leader holds is not
        waited for: groupError says so, and the Leader takes the lowest free group. */
    void startServer (int group, const juce::String& name, bool force);
    /** Message thread: the editor's group menu (1..15). groupChanged follows with the group
        now held, after a groupError when the group was refused. */
    void setGroup (int group);
    /** Message thread. The full state to one connection, or to all with -1. */
    void sendFullState (int connectionIndex);
    /** Message thread. The group and name a saved state keeps: the registered entry, or the one
        a restore asked for until the Leader has registered (while its start is under way, and
        through the retries after a failed start), so that a save meanwhile loses nothing. */
    Net::Broadcast::Entry getEntryToSave() const;

    Net::Server& getServer() { return server; }
    Retry& getRetry() { return retry; }
    /** Message thread. A server start asked for has not finished yet (its outcome not handled). */
    bool isStarting() const { return startInProgress; }

    /** Immediate parameter listener: the thread that changed it (the audio thread, a host's or
        the message thread). Marks it for the server's thread, which sends GlobalParameter at
        once; never waits or allocates. */
    void parameterChanged (juce::String parameterID) override;
    /** The changes are numbered: the host parameters in their order, then each slot's hosted
        parameters (slot * coalescedPluginParameters + index). */
    int getNumChangeItems() const override { return changedParameters.getSize() + changedPluginParameters.getSize(); }
    /** Under the server's connection lock: the host parameters marked and the hosted ones
        reported since the last call. */
    int collectChanges (int* items, int maxCount) override;
    /** Under the server's connection lock: a host parameter's GlobalParameter with its value
        now, or a hosted parameter's ModuleParameter with the last value reported. */
    void writeChange (int item, Net::Server::ChangeWriter& writer) override;
    bool hasChanges() const override { return changedParameters.hasMarked() || changedPluginParameters.hasMarked(); }
    /** Message thread: a Follower that fell far behind reads again; it gets the full state. */
    void resyncNeeded (int connectionIndex) override;
    /** Message thread: reports sent uncoalesced were lost. Every loaded slot's whole state goes
        out again (as the editor's sync does), on the same connections. */
    void messagesLost() override;
    /** Message thread. */
    void connectionAdded (int connectionIndex) override;
    /** Message thread. */
    void groupTaken (juce::String text, int group) override;

    // The module manager's events that the Followers must hear of. Message thread, except
    // pluginParameterChanged: the reporting plug-in's thread (the audio thread too), which it
    // must not hold up: it keeps the value and marks the parameter for the server's thread,
    // never waiting, allocating or writing a report.
    void nameChanged (juce::String name) override;
    void unlinkFollowersRequested() override;
    void stateRestored() override;
    void pluginParameterChanged (int slot, int parameterIndex, float value) override;
    void moduleMoved (int from, int to) override;
    void moduleRemoved (int index) override;
    void moduleInserted (int index, bool replaced, juce::ValueTree record) override;
    void moduleSyncRequested (int index, juce::ValueTree record) override;
    void macroMappingChanged (int row, int macro, int moduleLetter, int parameterIndex) override;

    // Hosted parameters per slot whose reports are coalesced: each keeps its last value and is
    // sent once however often it moved. Reports of parameters beyond (plug-ins with thousands)
    // go out one frame each; a burst of them that the server cannot hold is sent again whole.
    static constexpr int coalescedPluginParameters = 2048;

    static constexpr int startUpDelayMs = 500;
    static constexpr int retryIntervalMs = 5000;

private:
    /** Any thread. The event reaches every listener later, on the message thread. */
    void post (std::function<void (Listener&)> event);
    struct StartOutcome
    {
        int request = 0, group = -1, id = -1;
        juce::String name, error;
        juce::String refused; // the group asked for was held: the lowest free one was taken
        bool started = false;
        bool skipped = false; // it was registered already
    };
    /** Registry thread: the start, whose outcome goes to startFinished. */
    static void startOnRegistryThread (Net::Server& server, juce::WeakReference<LeaderLink> link, int request, int group,
                                       juce::String name, bool force);
    /** Message thread. */
    void startFinished (const StartOutcome& outcome);

    ModuleManager& modules;
    ParameterManager& parameters;
    std::function<void (juce::XmlElement&)> serialize;

    // Read by the server's thread until the server has gone.
    CoalescedChanges changedParameters;
    // Item slot * coalescedPluginParameters + parameter index; its value written before its mark.
    CoalescedChanges changedPluginParameters;
    std::unique_ptr<std::atomic<float>[]> pluginValues;
    Net::Server server;
    Retry retry;
    DelayedCall startUp;
    juce::ListenerList<Listener> listeners;
    juce::String listName;
    bool startInProgress = false;
    // Every start and group choice is numbered in the order asked (the registry thread runs
    // them in that order). The group and name a restore's start asked for (port 0) stay until a
    // start at or after requestedAt has registered.
    int lastStartRequest = 0;
    int requestedAt = 0;
    Net::Broadcast::Entry requestedEntry;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LeaderLink)
    JUCE_DECLARE_NON_COPYABLE (LeaderLink)
};
