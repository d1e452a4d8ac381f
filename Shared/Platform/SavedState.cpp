#include "Platform/SavedState.h"

#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"

#include <memory>

SavedState::SavedState (std::function<void (juce::MemoryBlock&)> writer, std::function<void (const void*, size_t)> applier)
    : write (std::move (writer)), apply (std::move (applier))
{
}

SavedState::~SavedState()
{
    masterReference.clear();
}

bool SavedState::onMessageThread()
{
    return MessageThread::isCurrent();
}

bool SavedState::copyPending (juce::MemoryBlock& destination)
{
    const juce::ScopedLock sl (lock);
    if (hasPending)
        destination = pending;
    return hasPending;
}

void SavedState::writeOrPending (juce::MemoryBlock& destination)
{
    if (! copyPending (destination))
        write (destination);
}

void SavedState::get (juce::MemoryBlock& destination)
{
    if (copyPending (destination))
        return;

    if (onMessageThread())
    {
        write (destination);
        return;
    }

    // The model belongs to the message thread: have it written there and wait for it.
    struct Request
    {
        juce::MemoryBlock state;
        juce::WaitableEvent done;
    };
    auto request = std::make_shared<Request>();
    const bool posted = juce::MessageManager::callAsync ([weak = juce::WeakReference<SavedState> (this), request]
    {
        if (auto* self = weak.get())
            self->writeOrPending (request->state);
        request->done.signal();
    });

    if (posted && request->done.wait (writeTimeoutMs))
    {
        destination = request->state;
        return;
    }

    KORVEL_INVARIANT_FAILED ("state written off the message thread: the message thread did not answer");
    write (destination);
}

void SavedState::set (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;

    if (onMessageThread())
    {
        {
            const juce::ScopedLock sl (lock);
            hasPending = false;
            pending.reset();
        }
        apply (data, (size_t) sizeInBytes);
        return;
    }

    {
        const juce::ScopedLock sl (lock);
        pending.replaceAll (data, (size_t) sizeInBytes);
        hasPending = true;
    }

    juce::MessageManager::callAsync ([weak = juce::WeakReference<SavedState> (this)]
    {
        if (auto* self = weak.get())
            self->applyPending();
    });
}

void SavedState::applyPending()
{
    juce::MemoryBlock state;
    {
        const juce::ScopedLock sl (lock);
        if (! hasPending)
            return; // a later restore on the message thread, or an earlier job, took it
        state.swapWith (pending);
        hasPending = false;
    }
    apply (state.getData(), state.getSize());
}
