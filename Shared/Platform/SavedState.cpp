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

std::shared_ptr<const juce::XmlElement> SavedState::pendingRestore()
{
    const juce::ScopedLock sl (lock);
    return pendingRoot;
}

bool SavedState::mayBeBehind() const
{
    return pluginsWanted.load() != 0 || captureQueued.load() || unheardNow.load() != 0;
}

//==============================================================================
void SavedState::capture (std::uint32_t askPlugins)
{
    // Cleared before they are asked: a report that comes meanwhile is asked for next time.
    pluginsWanted.fetch_and (~askPlugins);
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
        s.capture (allPlugins);
    }));
}

void SavedState::startWatching()
{
    watch.callAfter (recheckIntervalMs, gatedHere ([] (SavedState& s) { s.recheck(); }));
}

void SavedState::recheck()
{
    catchUp (false);
    startWatching();
}

void SavedState::catchUp (bool unheardDue)
{
    // Cleared by capture() itself, just before it asks them.
    auto ask = pluginsWanted.load();

    // The plug-ins whose editors the user sees may change without a word: asked at their own
    // pace while they may, and once more when they no longer may (a window closed, its module gone).
    const auto unheard = handlers.unheard != nullptr ? handlers.unheard() : 0u;
    unheardNow = unheard;
    const auto now = juce::Time::getMillisecondCounterHiRes();
    if (unheard != 0 && (unheardDue || now - unheardAskedMs >= unheardIntervalMs))
    {
        ask |= unheard;
        unheardAskedMs = now;
    }
    ask |= unheardBefore & ~unheard;
    unheardBefore = unheard;

    std::shared_ptr<const juce::XmlElement> last;
    {
        const juce::ScopedLock sl (lock);
        last = captured;
    }
    // What lies beside the trees changed (a linked Follower let go, say): its trees come back
    // into the state, every plug-in asked.
    if (last == nullptr || handlers.differsFrom (*last))
        ask = allPlugins;
    // The plug-ins are asked at this pace at most, however often they report (a knob dragged).
    if (ask != 0)
        capture (ask);
}

//==============================================================================
void SavedState::get (juce::MemoryBlock& destination)
{
    // A restore on its way: the host reads back what it restored, with what it changed since
    // (its parameters).
    if (auto restore = pendingRestore())
    {
        handlers.encode (*restore, destination);
        return;
    }

    if (MessageThread::isCurrent())
    {
        capture (allPlugins);
        std::shared_ptr<const juce::XmlElement> now;
        {
            const juce::ScopedLock sl (lock);
            now = captured;
        }
        handlers.encode (*now, destination);
        return;
    }

    // The model belongs to the message thread, which may be busy for long: asked for what is not
    // captured yet, for a moment only, and otherwise its last capture, with the host parameters,
    // which are safe to read from here, as they are now.
    if (mayBeBehind())
    {
        auto done = std::make_shared<juce::WaitableEvent>();
        juce::MessageManager::callAsync (gatedHere ([done] (SavedState& s)
        {
            s.catchUp (true);
            done->signal();
        }));
        done->wait (askWaitMs);
        if (auto restore = pendingRestore())
        {
            handlers.encode (*restore, destination);
            return;
        }
    }

    std::shared_ptr<const juce::XmlElement> last;
    {
        const juce::ScopedLock sl (lock);
        last = captured;
    }
    if (last == nullptr)
    {
        juce::Logger::outputDebugString ("No state was captured before: it is written on the host's thread");
        last = handlers.capture (0);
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

    // Kept before anything lands, so that a host reading back meanwhile already gets this state.
    const bool here = MessageThread::isCurrent();
    std::uint64_t restore = 0;
    {
        const juce::ScopedLock sl (lock);
        restore = ++restores;
        latestRoot = root;
        pendingRoot = here ? nullptr : root;
    }
    applyAtOnceUntilLatest (restore, root);

    if (here)
    {
        {
            // One from another thread came meanwhile: it holds, and its own job does its rest.
            const juce::ScopedLock sl (lock);
            if (restore != restores)
                return;
        }
        handlers.apply (*root);
        capture (allPlugins);
        return;
    }

    juce::MessageManager::callAsync (gatedHere ([restore] (SavedState& s) { s.applyPending (restore); }));
}

void SavedState::applyAtOnceUntilLatest (std::uint64_t restore, std::shared_ptr<const juce::XmlElement> root)
{
    // Never under our lock (setting a host parameter reaches the host and our listeners): a
    // restore whose values may have landed over a later one's sets the later one's again.
    for (;;)
    {
        handlers.applyAtOnce (*root);
        const juce::ScopedLock sl (lock);
        if (restore == restores)
            return;
        restore = restores;
        root = latestRoot;
    }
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
    capture (allPlugins);

    // Until here a host reading back got the restored state itself: the model was on its way.
    const juce::ScopedLock sl (lock);
    if (restore == restores)
        pendingRoot.reset();
}
