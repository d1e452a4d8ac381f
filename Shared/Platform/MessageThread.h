// Which thread is the caller on: in a Linux plug-in the message thread is JUCE's own thread
// while the host calls from threads of its own, so code bound to it checks rather than assumes.
#pragma once

namespace MessageThread
{
/** Any thread. True on the message thread, and on a thread that holds the message manager's
    lock: either may touch what belongs to the message thread. False before JUCE is initialised. */
bool isCurrent();

/** Any thread. True only on the thread that runs the message loop: the one that may dispatch
    messages itself, which a thread merely holding the lock must not. */
bool runsTheLoop();
} // namespace MessageThread
