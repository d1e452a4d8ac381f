// A thread of our own that runs jobs one after another, in the order they were posted: for work
// that may wait (the registry's cross-process lock, a connect), which on the message thread
// would freeze the host's and the editor's work behind it.
#pragma once

#include <chrono>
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

    /** Any thread. From now on job also runs every intervalMs on this thread, in turn with the
        posted jobs (one that is due goes first), until stop(); replaces an earlier one. For work
        that must go on while the thread that asked for it is held up (a host's message thread
        busy loading a project). An empty job ends the repetition. */
    void repeat (int intervalMs, std::function<void()> job);

    /** Any thread but its own. Waits for the job that runs; the jobs still waiting are dropped.
        Idempotent. */
    void stop();

private:
    void run();

    const char* const name;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::function<void()> repeated;
    std::chrono::milliseconds repeatInterval { 0 };
    std::chrono::steady_clock::time_point repeatDue;
    bool stopping = false;
    std::thread thread; // last: it starts once the rest is made

    JobThread (const JobThread&) = delete;
    JobThread& operator= (const JobThread&) = delete;
};
