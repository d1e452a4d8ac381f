/*
 * Runs posted jobs in order on one std::thread, plus at most one repeated job, with all state
 * under one mutex and condition variable. run takes a repeated job that is due before any posted
 * one, else the oldest posted job, else sleeps until it is woken or the repetition falls due. Each
 * job runs outside the lock. stop sets stopping, drops the waiting jobs and joins the thread.
 */
#include "Platform/JobThread.h"

#include <pthread.h>

JobThread::JobThread (const char* threadName) : name (threadName), thread ([this] { run(); })
{
}

JobThread::~JobThread()
{
    stop();
}

void JobThread::post (std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> sl (lock);
        if (stopping)
            return;
        jobs.push_back (std::move (job));
    }
    wake.notify_one();
}

void JobThread::repeat (int intervalMs, std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> sl (lock);
        if (stopping)
            return;
        repeated = std::move (job);
        // Zero or a negative interval becomes 1 ms, so the repeated job still waits between runs
        // instead of running back to back.
        repeatInterval = std::chrono::milliseconds (intervalMs > 0 ? intervalMs : 1);
        repeatDue = std::chrono::steady_clock::now() + repeatInterval;
    }
    wake.notify_one();
}

void JobThread::stop()
{
    std::function<void()> doomed;
    {
        const std::lock_guard<std::mutex> sl (lock);
        stopping = true;
        jobs.clear();
        // Moved out and destroyed only when stop returns, outside the lock, so whatever the job
        // captured is not released while the mutex is held.
        doomed = std::move (repeated);
        repeated = nullptr;
    }
    wake.notify_one();
    if (thread.joinable())
        thread.join();
}

void JobThread::run()
{
    // Linux keeps at most 15 characters; the name shows in a debugger and in top.
    char shortName[16] = {};
    for (size_t i = 0; i + 1 < sizeof (shortName) && name[i] != 0; ++i)
        shortName[i] = name[i];
    ::pthread_setname_np (::pthread_self(), shortName);

    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> sl (lock);
            for (;;)
            {
                if (stopping)
                    return;
                const auto now = std::chrono::steady_clock::now();
                if (repeated && now >= repeatDue)
                {
                    // From now, not from when it was due: a thread held up runs it once, not in a burst.
                    repeatDue = now + repeatInterval;
                    job = repeated;
                    break;
                }
                if (! jobs.empty())
                {
                    job = std::move (jobs.front());
                    jobs.pop_front();
                    break;
                }
                // Wakes at repeatDue or on notify; a spurious wakeup just goes round the loop and
                // checks again.
                if (repeated)
                    wake.wait_until (sl, repeatDue);
                else
                    wake.wait (sl);
            }
        }
        job();
        // Whatever the job captured goes here, not under the lock.
        job = nullptr;
    }
}
