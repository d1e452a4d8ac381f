// A thread of our own that runs jobs one after another, in the order they were posted: for work
// that may wait (the registry's cross-process lock, a connect), which on the message thread
// would freeze the host's and the editor's work behind it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class JobThread
{
public:
    explicit JobThread (const char* name);
    /** Any thread but its own. Same as stop(). */
    ~JobThread();

    /** Any thread. Runs job after every job posted before it; dropped once stop() was called. */
    void post (std::function<void()> job);

    /** Any thread but its own. Waits for the job that runs; the jobs still waiting are dropped.
        Idempotent. */
    void stop();

private:
    void run();

    const char* const name;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread; // last: it starts once the rest is made

    JobThread (const JobThread&) = delete;
    JobThread& operator= (const JobThread&) = delete;
};
