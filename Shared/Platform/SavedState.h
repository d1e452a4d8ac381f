// A plug-in's saved state as the host reads and restores it, from whatever thread it likes,
// while the model that the state describes belongs to the message thread.
#pragma once

#include <juce_events/juce_events.h>

#include <functional>

class SavedState
{
public:
    /** write: fills a block with the current state; apply: restores one. Both are only ever
        called on the message thread. */
    SavedState (std::function<void (juce::MemoryBlock&)> write, std::function<void (const void*, size_t)> apply);
    ~SavedState();

    /** Any thread. A restore that has not been applied yet is what the host reads back; off
        the message thread the state is written there (waiting up to writeTimeoutMs, then
        written on this thread with a report). */
    void get (juce::MemoryBlock& destination);

    /** Any thread. On the message thread the state is applied at once; from another thread it
        is kept as pending and applied on the message thread. Empty data changes nothing. */
    void set (const void* data, int sizeInBytes);

    /** Any thread. */
    static bool onMessageThread();

    static constexpr int writeTimeoutMs = 2000;

private:
    /** Message thread. */
    /** Any thread. The restore not yet applied, if there is one. */
    bool copyPending (juce::MemoryBlock& destination);
    void writeOrPending (juce::MemoryBlock& destination);
    void applyPending();

    std::function<void (juce::MemoryBlock&)> write;
    std::function<void (const void*, size_t)> apply;
    juce::CriticalSection lock;
    juce::MemoryBlock pending;
    bool hasPending = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SavedState)
    JUCE_DECLARE_NON_COPYABLE (SavedState)
};
