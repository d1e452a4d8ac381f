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

void JobThread::stop()
{
    {
        const std::lock_guard<std::mutex> sl (lock);
        stopping = true;
        jobs.clear();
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
            wake.wait (sl, [this] { return stopping || ! jobs.empty(); });
            if (stopping)
                return;
            job = std::move (jobs.front());
            jobs.pop_front();
        }
        job();
        // Whatever the job captured goes here, not under the lock.
        job = nullptr;
    }
}
