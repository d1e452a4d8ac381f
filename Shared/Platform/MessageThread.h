// Which thread is the caller on: in a Linux plug-in the message thread is JUCE's own thread
// while the host calls from threads of its own, so code bound to it checks rather than assumes.
#pragma once

#include <juce_events/juce_events.h>

namespace MessageThread
{
/** Any thread. True on the message thread, and on a thread that holds the message manager's
    lock: either may touch what belongs to the message thread. False before JUCE is initialised. */
bool isCurrent();

/** Any thread. True only on the thread that runs the message loop: the one that may dispatch
    messages itself, which a thread merely holding the lock must not. */
bool runsTheLoop();

/** Any thread. Runs event (owner) later on the message thread, and not at all once owner has
    gone: the job holds only a weak reference. Owner is weak-referenceable. */
template <typename Owner, typename Event>
void post (Owner& owner, Event event)
{
    juce::MessageManager::callAsync ([weak = juce::WeakReference<Owner> (&owner), event = std::move (event)]
    {
        if (auto* self = weak.get())
            event (*self);
    });
}
} // namespace MessageThread
