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
    {
        const juce::ScopedLock sl (gate->lock);
        gate->open = false;
        masterReference.clear();
    }
    watch.cancel();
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

std::function<void()> SavedState::gatedHere (std::function<void (SavedState&)> work)
{
    return gated (gate, [weak = self, work = std::move (work)]
    {
        if (auto* owner = weak.get())
            work (*owner);
    });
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

//==============================================================================
void SavedState::capture (bool askPlugins)
{
    if (askPlugins)
        pluginsWanted = false;
    std::shared_ptr<const juce::XmlElement> now (handlers.capture (askPlugins));

    const juce::ScopedLock sl (lock);
    captured = std::move (now);
}

void SavedState::captureSoon()
{
    if (captureQueued.exchange (true))
        return;

    juce::MessageManager::callAsync (gatedHere ([] (SavedState& s)
    {
        s.captureQueued = false;
        s.capture (true);
    }));
}

void SavedState::startWatching()
{
    watch.callAfter (recheckIntervalMs, gatedHere ([] (SavedState& s) { s.recheck(); }));
}

void SavedState::recheck()
{
    std::shared_ptr<const juce::XmlElement> last;
    {
        const juce::ScopedLock sl (lock);
        last = captured;
    }
    // The plug-ins are asked at this pace at most, however often they report (a knob dragged).
    if (pluginsWanted.load() || last == nullptr || handlers.differsFrom (*last))
        capture (true);
    startWatching();
}

//==============================================================================
void SavedState::get (juce::MemoryBlock& destination)
{
    if (copyPending (destination))
        return;

    if (MessageThread::isCurrent())
    {
        capture (true);
        std::shared_ptr<const juce::XmlElement> now;
        {
            const juce::ScopedLock sl (lock);
            now = captured;
        }
        handlers.encode (*now, destination);
        return;
    }

    // The model belongs to the message thread, which may be busy for long: its last capture,
    // with the host parameters, which are safe to read from here, as they are now.
    std::shared_ptr<const juce::XmlElement> last;
    {
        const juce::ScopedLock sl (lock);
        last = captured;
    }
    if (last == nullptr)
    {
        juce::Logger::outputDebugString ("No state was captured before: it is written on the host's thread");
        last = handlers.capture (false);
    }
    handlers.encode (*last, destination);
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
            ++restores;
            pendingRoot.reset();
            pending.reset();
        }
        handlers.applyAtOnce (*root);
        handlers.apply (*root);
        capture (true);
        return;
    }

    // Kept before anything lands, so that a host reading back meanwhile already gets this state.
    std::uint64_t restore = 0;
    {
        const juce::ScopedLock sl (lock);
        restore = ++restores;
        pending.replaceAll (data, (size_t) sizeInBytes);
        pendingRoot = root;
    }
    handlers.applyAtOnce (*root);

    juce::MessageManager::callAsync (gatedHere ([restore] (SavedState& s) { s.applyPending (restore); }));
}

void SavedState::applyPending (std::uint64_t restore)
{
    std::shared_ptr<const juce::XmlElement> root;
    {
        const juce::ScopedLock sl (lock);
        // A later restore took its place: that one's own job follows.
        if (restore != restores || pendingRoot == nullptr)
            return;
        root = pendingRoot;
    }
    handlers.apply (*root);
    capture (true);

    // Until here a host reading back got the restored state itself: the model was on its way.
    const juce::ScopedLock sl (lock);
    if (restore == restores)
    {
        pendingRoot.reset();
        pending.reset();
    }
}
