// What every benchmark needs around its measurement: a data folder of its own, so the user's
// settings, cache and registry are untouched, JUCE's message loop without its log lines, and the
// clock and figures the timing benchmarks share.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace juce
{
// The framework's own step of its message loop: dispatches one event, asleep in its poll until one comes.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace KorvelBench
{
/** The monotonic clock in milliseconds: the same in every process of the machine, so a child's
    times compare with its parent's. */
inline double nowMs()
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** The processor time this process has used so far (every thread, user and system), in ms. */
inline double cpuMs()
{
    rusage usage {};
    if (::getrusage (RUSAGE_SELF, &usage) != 0)
        return 0.0;
    const auto ms = [] (const timeval& t) { return (double) t.tv_sec * 1000.0 + (double) t.tv_usec / 1000.0; };
    return ms (usage.ru_utime) + ms (usage.ru_stime);
}

/** Runs the message loop for that long as a host's runs it: asleep until an event comes.
    runDispatchLoopUntil looks for one only every millisecond, which would add up to a millisecond
    to every message a benchmark times. */
inline void pump (int ms)
{
    struct Deadline : juce::Timer
    {
        bool due = false;
        void timerCallback() override
        {
            due = true;
            stopTimer();
        }
    } deadline;
    deadline.startTimer (juce::jmax (1, ms));
    while (! deadline.due)
        juce::dispatchNextMessageOnSystemQueue (false);
}

/** Runs the message loop until the monotonic clock reaches that moment (ms). */
inline void pumpUntil (double momentMs)
{
    while (nowMs() < momentMs)
        pump (juce::jmax (1, (int) (momentMs - nowMs())));
}

inline double blockPeriodMs (int blockSize, double sampleRate) { return 1000.0 * blockSize / sampleRate; }

/** The p-th quantile (0..1) by nearest rank; 0 for no values. */
inline double percentile (std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    return v[(size_t) std::min ((double) v.size() - 1, p * (double) (v.size() - 1) + 0.5)];
}

/** How late this machine wakes a sleeping thread on another processor, as one of our threads
    wakes the next (a message's every hop pays this once): a thread on each other processor sleeps
    on an eventfd, and this one, on the first, wakes them in turn every 2 ms, so each has slept
    for a while, as a Follower's threads between two changes. The delays, in ms. */
inline std::vector<double> wakeDelays (int wakes)
{
    const int processors = (int) std::thread::hardware_concurrency();
    std::vector<double> delays;
    if (processors < 2)
        return delays;
    struct Sleeper
    {
        int fd = ::eventfd (0, EFD_CLOEXEC);
        std::atomic<double> writtenAt { 0.0 };
        std::vector<double> delays;
        std::thread thread;
    };
    const auto pin = [] (int processor)
    {
        cpu_set_t set;
        CPU_ZERO (&set);
        CPU_SET (processor, &set);
        ::pthread_setaffinity_np (::pthread_self(), sizeof (set), &set);
    };
    std::vector<std::unique_ptr<Sleeper>> sleepers;
    const int each = wakes / (processors - 1);
    for (int p = 1; p < processors; ++p)
    {
        sleepers.push_back (std::make_unique<Sleeper>());
        auto& s = *sleepers.back();
        s.thread = std::thread ([&s, p, each, pin]
        {
            pin (p);
            for (int i = 0; i < each; ++i)
            {
                pollfd fd { s.fd, POLLIN, 0 };
                if (::poll (&fd, 1, 2000) <= 0)
                    break;
                const auto woke = nowMs();
                eventfd_t count;
                ::eventfd_read (s.fd, &count);
                s.delays.push_back (woke - s.writtenAt.load());
            }
        });
    }
    cpu_set_t before;
    ::pthread_getaffinity_np (::pthread_self(), sizeof (before), &before);
    pin (0);
    for (int i = 0; i < each; ++i)
        for (auto& s : sleepers)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
            s->writtenAt = nowMs();
            ::eventfd_write (s->fd, 1);
        }
    ::pthread_setaffinity_np (::pthread_self(), sizeof (before), &before);
    for (auto& s : sleepers)
    {
        s->thread.join();
        ::close (s->fd);
        delays.insert (delays.end(), s->delays.begin(), s->delays.end());
    }
    return delays;
}

// The k-th change moves "A_in" to -90 + 0.02 k dB; the value that arrives tells which change it was.
inline float changeValue (int k) { return -90.0f + 0.02f * (float) k; }
inline int changeIndex (float value) { return (int) std::lround ((value + 90.0) / 0.02); }

/** The host's audio thread: calls processBlock at real-time pace on quiet noise until it goes,
    at real-time priority where the system grants it, as a DAW's audio thread runs. */
class RealTimeAudio
{
public:
    /** Told on the audio thread how long each block took, in ms; it must not wait or allocate. */
    using BlockTimer = std::function<void (double blockMs)>;

    RealTimeAudio (juce::AudioProcessor& processor, int blockSize, double sampleRate, int seed = 1, BlockTimer blockTimer = {})
        : onBlock (std::move (blockTimer)),
          thread ([this, &processor, blockSize, sampleRate, seed] { run (processor, blockSize, sampleRate, seed); })
    {
    }

    ~RealTimeAudio()
    {
        stop = true;
        thread.join();
    }

private:
    void run (juce::AudioProcessor& processor, int blockSize, double sampleRate, int seed)
    {
        sched_param param {};
        param.sched_priority = 70;
        realTime = ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param) == 0;

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        juce::Random random (seed);
        const auto start = std::chrono::steady_clock::now();
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (blockSize / sampleRate));
        for (long i = 0; ! stop.load(); ++i)
        {
            std::this_thread::sleep_until (start + i * period);
            for (int c = 0; c < 2; ++c)
                for (int s = 0; s < blockSize; ++s)
                    buffer.setSample (c, s, (random.nextFloat() - 0.5f) * 0.2f);
            const auto t0 = onBlock ? nowMs() : 0.0;
            processor.processBlock (buffer, midi);
            if (onBlock)
                onBlock (nowMs() - t0);
        }
    }

public:
    /** Whether the thread got real-time priority. */
    std::atomic<bool> realTime { false };

private:
    const BlockTimer onBlock;
    std::atomic<bool> stop { false };
    std::thread thread;
};

/** A timed child's part: waits (at most two minutes) until the chain has that many modules,
    writes "<result>.ready" with that moment and the processor time used until then ("0 0" when it
    never got them), then keeps its process running, audio and all, until "<result>.stop" appears,
    so that every process started at once runs until the last has its chain. Returns the line. */
template <typename Modules>
juce::String waitForChain (const Modules& modules, int expected, const juce::File& result)
{
    const auto give = nowMs() + 120000.0;
    while (modules.getNumModules() < expected && nowMs() < give)
        pump (1);
    const bool loaded = modules.getNumModules() >= expected;
    const auto line = loaded ? juce::String (nowMs(), 3) + " " + juce::String (cpuMs(), 1) : juce::String ("0 0");
    result.getSiblingFile (result.getFileName() + ".ready").replaceWithText (line);

    const auto stop = result.getSiblingFile (result.getFileName() + ".stop");
    while (! stop.existsAsFile() && nowMs() < give + 120000.0)
        pump (20); // the stop is not timed
    return line;
}

// JUCE's VST2 host logs every instance it creates; that would bury the figures.
struct SilentLogger : juce::Logger
{
    void logMessage (const juce::String&) override {}
};

/** The folder runInOwnDataFolder made; its data folder is "data" inside it. */
inline juce::File& benchRoot()
{
    static juce::File root;
    return root;
}

/** Points KORVEL_DATA_DIR at a fresh sub-folder of the benchmark's own folder (one per run, so no
    run meets another's registry entries) and returns it. */
inline juce::File useDataFolder (const juce::String& name)
{
    auto folder = benchRoot().getChildFile (name);
    folder.deleteRecursively();
    folder.createDirectory();
    ::setenv ("KORVEL_DATA_DIR", folder.getFullPathName().toRawUTF8(), 1);
    return folder;
}

/** Runs the benchmark with KORVEL_DATA_DIR set to a fresh temporary folder (removed afterwards),
    JUCE initialised and its logger silenced; returns the benchmark's result, 2 when no folder
    could be made. */
inline int runInOwnDataFolder (const std::function<int()>& benchmark)
{
    char pattern[] = "/tmp/korvel-bench-XXXXXX";
    const char* root = ::mkdtemp (pattern);
    if (root == nullptr)
        return 2;
    benchRoot() = juce::File (juce::String::fromUTF8 (root));
    useDataFolder ("data");

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        SilentLogger silent;
        juce::Logger::setCurrentLogger (&silent);
        result = benchmark();
        pump (100);
        juce::Logger::setCurrentLogger (nullptr);
    }
    benchRoot().deleteRecursively();
    return result;
}
} // namespace KorvelBench
