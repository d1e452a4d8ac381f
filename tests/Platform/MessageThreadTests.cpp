// Which thread a caller is on, as every message-thread check of the engine asks it.
#include "host/PluginHost.h"

#include "Platform/MessageThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using KorvelTest::PluginHost;

TEST (MessageThread, theMessageThreadIsCurrentAndRunsTheLoop)
{
    EXPECT_TRUE (MessageThread::isCurrent());
    EXPECT_TRUE (MessageThread::runsTheLoop());
}

TEST (MessageThread, anotherThreadIsNeitherUnlessItHoldsTheLock)
{
    std::atomic<int> plain { -1 }, plainLoop { -1 }, locked { -1 }, lockedLoop { -1 }, afterLock { -1 };
    std::atomic<bool> done { false };

    std::thread other ([&]
    {
        plain = MessageThread::isCurrent() ? 1 : 0;
        plainLoop = MessageThread::runsTheLoop() ? 1 : 0;
        {
            // Granted once the message thread, dispatching below, gets to it.
            const juce::MessageManagerLock lock;
            if (lock.lockWasGained())
            {
                locked = MessageThread::isCurrent() ? 1 : 0;
                lockedLoop = MessageThread::runsTheLoop() ? 1 : 0;
            }
        }
        afterLock = MessageThread::isCurrent() ? 1 : 0;
        done = true;
    });

    const bool finished = PluginHost::waitUntil ([&] { return done.load(); }, 10000);
    other.join();
    ASSERT_TRUE (finished);

    EXPECT_EQ (plain.load(), 0);
    EXPECT_EQ (plainLoop.load(), 0);
    EXPECT_EQ (locked.load(), 1);
    EXPECT_EQ (lockedLoop.load(), 0); // holding the lock is no licence to dispatch
    EXPECT_EQ (afterLock.load(), 0);
}
