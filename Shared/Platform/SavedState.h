// A plug-in's saved state as the host reads and restores it, from whatever thread it likes,
// while most of the model that the state describes belongs to the message thread.
#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

class SavedState
{
public:
    struct Handlers
    {
        /** Message thread. Fills a block with the current state. */
        std::function<void (juce::MemoryBlock&)> write;
        /** Any thread. The restored block's element when it is a state of this plug-in's,
            otherwise nullptr: the restore is ignored and nothing changes. */
        std::function<std::unique_ptr<juce::XmlElement> (const void*, size_t)> decode;
        /** The restoring thread, before set() returns: what the host reads back at once (its
            parameters), which must be safe to set from any thread. */
        std::function<void (const juce::XmlElement&)> applyAtOnce;
        /** Message thread, after applyAtOnce: the rest. */
        std::function<void (const juce::XmlElement&)> apply;
    };

    explicit SavedState (Handlers handlers);
    ~SavedState();

    /** Any thread. A restore whose rest has not been applied yet is what the host reads back;
        off the message thread the state is written there, waiting up to writeTimeoutMs. When
        the message thread is busy for longer (a slow load), the last state written or restored
        is given instead: the model cannot be read safely from here meanwhile. */
    void get (juce::MemoryBlock& destination);

    /** Any thread. Decodes and checks the data here and applies what lands at once; the rest
        is applied here on the message thread, otherwise kept as pending and posted there.
        Empty data or a state that is not this plug-in's changes nothing. */
    void set (const void* data, int sizeInBytes);

    /** Any thread, first thing in the owner's destructor: no posted restore or write reaches
        the owner after this, and one running on the message thread meanwhile has ended. */
    void close();

    /** Any thread. Runs work on the message thread: now when called there, otherwise posted;
        dropped once close() was called. */
    void onMessageThreadDo (std::function<void()> work);

    static constexpr int writeTimeoutMs = 2000;

private:
    /** Any thread. The restore not yet applied, if there is one. */
    bool copyPending (juce::MemoryBlock& destination);
    /** Message thread. */
    void writeOrPending (juce::MemoryBlock& destination);
    void writeHere (juce::MemoryBlock& destination);
    /** Any thread. The state the model holds from now on, for a host that cannot wait. */
    void remember (const void* data, size_t size);
    void applyPending();

    const Handlers handlers;
    juce::CriticalSection lock;
    juce::MemoryBlock pending;
    juce::MemoryBlock lastKnown; // under lock
    std::shared_ptr<const juce::XmlElement> pendingRoot;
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
    const std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    JUCE_DECLARE_WEAK_REFERENCEABLE (SavedState)
    JUCE_DECLARE_NON_COPYABLE (SavedState)
};
