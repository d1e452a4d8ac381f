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
    struct Handlers
    {
        /** Message thread. The whole state as the model holds it now; with true, the hosted
            plug-ins are asked for their own states first, otherwise the last ones they gave. */
        std::function<std::unique_ptr<juce::XmlElement> (bool)> capture;
        /** Any thread. A captured state with the host parameters as they are now, encoded. */
        std::function<void (const juce::XmlElement&, juce::MemoryBlock&)> encode;
        /** Message thread, cheap. Whether what the model holds beside its trees (the owner
            watches those) differs from the captured state. */
        std::function<bool (const juce::XmlElement&)> differsFrom;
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

    /** Any thread, never waits for another. A restore whose rest has not been applied yet is
        what the host reads back. Otherwise, on the message thread the model is captured now;
        on any other the last capture is given, with the host parameters as they are now. */
    void get (juce::MemoryBlock& destination);

    /** Any thread. Decodes and checks the data here and applies what lands at once; the rest
        is applied here on the message thread, otherwise kept as pending and posted there.
        A later restore takes the place of one whose rest has not run: that rest never runs.
        Empty data or a state that is not this plug-in's changes nothing. */
    void set (const void* data, int sizeInBytes);

    /** Message thread (or the constructing one, before the host attaches). What a save from
        another thread holds from now on: the model as it stands; with askPlugins, the hosted
        plug-ins' own states asked for first. */
    void capture (bool askPlugins);
    /** Any thread. A capture on the message thread, the hosted plug-ins asked, once for any
        number of calls before it runs. */
    void captureSoon();
    /** Any thread; never waits or allocates (a hosted plug-in reports from its audio thread too).
        A hosted plug-in's state changed: the next check asks them again. */
    void pluginsChanged() { pluginsWanted = true; }
    /** Message thread. Checks every recheckIntervalMs whether the hosted plug-ins reported a
        change or the model beside its trees differs from the last capture, capturing it again
        (the plug-ins asked) if so. */
    void startWatching();

    /** Any thread, first thing in the owner's destructor: no posted restore or capture reaches
        the owner after this, and one running on the message thread meanwhile has ended. */
    void close();

    /** Any thread. Runs work on the message thread: now when called there, otherwise posted;
        dropped once close() was called. */
    void onMessageThreadDo (std::function<void()> work);

    static constexpr int recheckIntervalMs = 250;

private:
    /** Any thread. The restore not yet applied, if there is one. */
    bool copyPending (juce::MemoryBlock& destination);
    void applyPending (std::uint64_t restore);
    void recheck();

    const Handlers handlers;
    juce::CriticalSection lock;
    // Under lock: the restore whose rest has not run yet, and the count of restores so far.
    juce::MemoryBlock pending;
    std::shared_ptr<const juce::XmlElement> pendingRoot;
    std::uint64_t restores = 0;
    // Under lock: the last capture. Never changed once made, so readers share it.
    std::shared_ptr<const juce::XmlElement> captured;

    std::atomic<bool> captureQueued { false }, pluginsWanted { false };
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
