#include "Platform/SavedState.h"

#include "Platform/MessageThread.h"

SavedState::SavedState (Handlers h) : handlers (std::move (h))
{
    self = this;
}

SavedState::~SavedState()
{
    close();
}

void SavedState::close()
{
    const juce::ScopedLock sl (gate->lock);
    gate->open = false;
    masterReference.clear();
}

std::function<void()> SavedState::gated (std::shared_ptr<Gate> gate, std::function<void()> work)
{
    return [gate = std::move (gate), work = std::move (work)]
    {
        const juce::ScopedLock sl (gate->lock);
        if (gate->open)
            work();
    };
}

void SavedState::onMessageThreadDo (std::function<void()> work)
{
    if (MessageThread::isCurrent())
    {
        work();
        return;
    }
    juce::MessageManager::callAsync (gated (gate, std::move (work)));
}

bool SavedState::copyPending (juce::MemoryBlock& destination)
{
    const juce::ScopedLock sl (lock);
    if (pendingRoot != nullptr)
        destination = pending;
    return pendingRoot != nullptr;
}

void SavedState::writeOrPending (juce::MemoryBlock& destination)
{
    if (! copyPending (destination))
        writeHere (destination);
}

void SavedState::writeHere (juce::MemoryBlock& destination)
{
    handlers.write (destination);
    remember (destination.getData(), destination.getSize());
}

void SavedState::remember (const void* data, size_t size)
{
    const juce::ScopedLock sl (lock);
    lastKnown.replaceAll (data, size);
}

void SavedState::get (juce::MemoryBlock& destination)
{
    if (copyPending (destination))
        return;

    if (MessageThread::isCurrent())
    {
        writeHere (destination);
        return;
    }

    // The model belongs to the message thread: have it written there and wait for it.
    struct Request
    {
        juce::MemoryBlock state;
        juce::WaitableEvent done;
    };
    auto request = std::make_shared<Request>();
    const bool posted = juce::MessageManager::callAsync ([gate = gate, weak = self, request]
    {
        {
            const juce::ScopedLock sl (gate->lock);
            if (auto* owner = weak.get(); owner != nullptr && gate->open)
                owner->writeOrPending (request->state);
        }
        request->done.signal();
    });

    if (posted && request->done.wait (writeTimeoutMs))
    {
        destination = request->state;
        return;
    }

    {
        const juce::ScopedLock sl (lock);
        if (! lastKnown.isEmpty())
        {
            juce::Logger::outputDebugString ("The message thread is busy: the host gets the state last written or restored");
            destination = lastKnown;
            return;
        }
    }
    juce::Logger::outputDebugString ("The message thread is busy and no state was written before: it is written on the host's thread");
    handlers.write (destination);
}

void SavedState::set (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;

    std::shared_ptr<const juce::XmlElement> root (handlers.decode (data, (size_t) sizeInBytes));
    if (root == nullptr)
        return;

    if (MessageThread::isCurrent())
    {
        {
            const juce::ScopedLock sl (lock);
            pendingRoot.reset();
            pending.reset();
        }
        handlers.applyAtOnce (*root);
        handlers.apply (*root);
        remember (data, (size_t) sizeInBytes);
        return;
    }

    // Kept before anything lands, so that a host reading back meanwhile already gets this state.
    {
        const juce::ScopedLock sl (lock);
        pending.replaceAll (data, (size_t) sizeInBytes);
        pendingRoot = root;
    }
    handlers.applyAtOnce (*root);

    juce::MessageManager::callAsync (gated (gate, [weak = self]
    {
        if (auto* owner = weak.get())
            owner->applyPending();
    }));
}

void SavedState::applyPending()
{
    std::shared_ptr<const juce::XmlElement> root;
    {
        const juce::ScopedLock sl (lock);
        if (pendingRoot == nullptr)
            return; // a later restore on the message thread, or an earlier job, took it
        root = std::move (pendingRoot);
        lastKnown.swapWith (pending);
        pending.reset();
    }
    handlers.apply (*root);
}
