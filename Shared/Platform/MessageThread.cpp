/*
 * Answers through JUCE's MessageManager which thread is calling, and never creates a
 * MessageManager where none exists yet.
 */
#include "Platform/MessageThread.h"

#include <juce_events/juce_events.h>

bool MessageThread::isCurrent()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && (mm->isThisTheMessageThread() || mm->currentThreadHasLockedMessageManager());
}

bool MessageThread::runsTheLoop()
{
    return juce::MessageManager::existsAndIsCurrentThread();
}
