// A plug-in's saved state as the host reads and restores it, from whatever thread it likes,
// while most of the model that the state describes belongs to the message thread.
#pragma once

#include "Platform/DelayedCall.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class SavedState
{
public:
    /** Hosted plug-ins are named by bit: bit i for the plug-in of slot i. */
    static constexpr std::uint32_t allPlugins = ~std::uint32_t (0);

    struct Handlers
    {
        /** Message thread. The whole state as the model holds it now; the hosted plug-ins named
            are asked for their own states first, the others give the last ones they gave. */
        std::function<std::unique_ptr<juce::XmlElement> (std::uint32_t)> capture;
        /** Any thread. A captured state with the host parameters as they are now, encoded. */
        std::function<void (const juce::XmlElement&, juce::MemoryBlock&)> encode;
        /** Message thread, cheap. Whether what the model holds beside its trees (the owner
            watches those) differs from the captured state. */
        std::function<bool (const juce::XmlElement&)> differsFrom;
        /** Message thread, cheap. The hosted plug-ins that may change without a word now: those
            whose own editors the user sees. */
        std::function<std::uint32_t()> unheard;
        /** Any thread. The restored block's element when it is a state of this plug-in's,
            otherwise nullptr: the restore is ignored and nothing changes. */
        std::function<std::unique_ptr<juce::XmlElement> (const void*, size_t)> decode;
        /** The restoring thread, before set() returns: what the host reads back at once (its
            parameters), which must be safe to set from any thread. */
        std::function<void (const juce::XmlElement&)> applyAtOnce;
        /** Message thread, after applyAtOnce: the rest, which sets no host parameter. */
        std::function<void (const juce::XmlElement&)> apply;
    };

    explicit SavedState (Handlers handlers);
    ~SavedState();

    /** Any thread; from another than the message thread it waits askWaitMs at most. A restore
        whose rest has not been applied yet is what the host reads back, with the host
        parameters as they are now. Otherwise, on the message thread the model is captured now,
        every hosted plug-in asked; on any other, when a change is not captured yet, the message
        thread is asked to capture it, and the last capture is given, with the host parameters
        as they are now. */
    void get (juce::MemoryBlock& destination);

    /** Any thread. Decodes and checks the data here and applies what lands at once; the rest
        is applied here on the message thread, otherwise kept as pending and posted there.
        A later restore takes the place of one whose rest has not run: that rest never runs.
        Of restores on several threads at once, the one that came last holds, whole.
        Empty data or a state that is not this plug-in's changes nothing. */
    void set (const void* data, int sizeInBytes);

    /** Message thread (or the constructing one, before the host attaches). What a save from
        another thread holds from now on: the model as it stands, the hosted plug-ins named
        asked first. */
    void capture (std::uint32_t askPlugins);
    /** Any thread. A capture on the message thread, every hosted plug-in asked, once for any
        number of calls before it runs. */
    void captureSoon();
    /** Any thread; never waits or allocates (a hosted plug-in reports from its audio thread too).
        Those hosted plug-ins' states changed: the next check asks them again. */
    void pluginsChanged (std::uint32_t plugins) { pluginsWanted.fetch_or (plugins); }
    /** Message thread. Checks every recheckIntervalMs whether hosted plug-ins reported a change,
        the model beside its trees differs from the last capture, or a plug-in that may change
        unheard is due (every unheardIntervalMs while it may, and once when it no longer may),
        capturing it again if so, asking only those plug-ins (every one when what lies beside
        the trees changed). */
    void startWatching();

    /** Any thread, first thing in the owner's destructor: no posted restore or capture reaches
        the owner after this, and one running on the message thread meanwhile has ended. */
    void close();

    /** Any thread. Runs work on the message thread: now when called there, otherwise posted;
        dropped once close() was called. */
    void onMessageThreadDo (std::function<void()> work);

    static constexpr int recheckIntervalMs = 250, unheardIntervalMs = 500;
    /** The longest a save from another thread waits for the message thread's capture: well
        inside what a host's thread can wait, and all that a free message thread needs. */
    static constexpr int askWaitMs = 10;

private:
    /** Any thread. The restore not yet applied, if there is one. */
    std::shared_ptr<const juce::XmlElement> pendingRestore();
    /** The restoring thread: the host parameters of this restore, then of each later one that
        came meanwhile, until the last applied is the latest. */
    void applyAtOnceUntilLatest (std::uint64_t restore, std::shared_ptr<const juce::XmlElement> root);
    void applyPending (std::uint64_t restore);
    /** Message thread. Captures what a check finds due; with due, the plug-ins that may change
        unheard are asked whatever their pace. */
    void catchUp (bool unheardDue);
    void recheck();
    /** Any thread. Whether a change may not be in the last capture. */
    bool mayBeBehind() const;

    const Handlers handlers;
    juce::CriticalSection lock;
    // Under lock: the latest restore and its count; pendingRoot while its rest has not run yet.
    std::shared_ptr<const juce::XmlElement> latestRoot, pendingRoot;
    std::uint64_t restores = 0;
    // Under lock: the last capture. Never changed once made, so readers share it.
    std::shared_ptr<const juce::XmlElement> captured;

    std::atomic<bool> captureQueued { false };
    std::atomic<std::uint32_t> pluginsWanted { 0 }, unheardNow { 0 };
    // Message thread: the plug-ins that could change unheard at the last check, and when those
    // were last asked.
    std::uint32_t unheardBefore = 0;
    double unheardAskedMs = 0.0;
    DelayedCall watch;

    // Made in the constructor: the jobs posted from a host's thread only ever copy it.
    juce::WeakReference<SavedState> self;

    // Held by every posted job while it runs and by close(): a host that deletes the plug-in
    // from its own thread waits for a restore in progress rather than pull the model from under it.
    struct Gate
    {
        juce::CriticalSection lock;
        bool open = true;
    };
    /** A job that runs only while the gate is open, holding it. */
    static std::function<void()> gated (std::shared_ptr<Gate> gate, std::function<void()> work);
    /** The same for a job on this object. */
    std::function<void()> gatedHere (std::function<void (SavedState&)> work);
    const std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    JUCE_DECLARE_WEAK_REFERENCEABLE (SavedState)
    JUCE_DECLARE_NON_COPYABLE (SavedState)
};
