// The Follower's side of mirroring: a Leader in this process and 1, 4 and 16 Follower clients,
// each with its own connection, reader thread and decoder. Measures the time from a host
// parameter change on the Leader to its decoded message at every Follower (median and 99th
// percentile of the slowest Follower per change), and the time from a Follower's link request to
// its decoded full state. Prints figures only.
#include "Net/Client.h"
#include "PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr int numChanges = 400;
constexpr double changeIntervalMs = 7.0;

double nowMs() { return std::chrono::duration<double, std::milli> (Clock::now().time_since_epoch()).count(); }
void pump (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }
double periodMs() { return 1000.0 * blockSize / sampleRate; }
float valueOf (int k) { return -90.0f + 0.02f * (float) k; }
int indexOf (float value) { return (int) std::lround ((value + 90.0) / 0.02); }

double percentile (std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    return v[(size_t) std::min ((double) v.size() - 1, p * (double) (v.size() - 1) + 0.5)];
}

// A Follower's protocol reader that notes when its full state and each change of "A_in" arrived.
struct TimingFollower : Net::KorvelProtocol::Listener
{
    explicit TimingFollower (int changes) : arrived ((size_t) changes, 0.0) {}

    void onFullState (const juce::MemoryBlock&) override
    {
        if (fullStateAt == 0.0)
            fullStateAt = nowMs();
    }
    void onGlobalParameter (const juce::String& id, float value) override
    {
        if (id != "A_in")
            return;
        const auto k = indexOf (value);
        if (k >= 0 && k < (int) arrived.size() && arrived[(size_t) k] == 0.0)
            arrived[(size_t) k] = nowMs();
    }
    void onModuleParameter (int, int, float) override {}
    void onMacroMapping (int, int, int, int) override {}

    std::vector<double> arrived;
    double fullStateAt = 0.0;
    Net::Client client { *this };
};

struct SilentLogger : juce::Logger
{
    void logMessage (const juce::String&) override {}
};

void run (int followers, int serial)
{
    const auto folder = juce::File (juce::String::fromUTF8 (std::getenv ("KORVEL_BENCH_ROOT"))).getChildFile ("run-" + juce::String (serial));
    ::setenv ("KORVEL_DATA_DIR", folder.getFullPathName().toRawUTF8(), 1);

    auto leader = std::make_unique<KorvelAudioProcessor>();
    leader->prepareToPlay (sampleRate, blockSize);
    auto& server = leader->getServer();
    for (int i = 0; i < 300 && ! server.isRegistered(); ++i)
        pump (10);
    const auto group = server.getEntry().id;
    if (group < 1)
    {
        std::printf ("  the Leader did not register\n");
        return;
    }

    std::vector<std::unique_ptr<TimingFollower>> mirrors;
    std::vector<double> linkStart;
    for (int i = 0; i < followers; ++i)
    {
        mirrors.push_back (std::make_unique<TimingFollower> (numChanges));
        linkStart.push_back (nowMs());
        mirrors.back()->client.link (group, -1);
    }
    for (int i = 0; i < 500; ++i)
    {
        pump (5);
        if (std::all_of (mirrors.begin(), mirrors.end(), [] (auto& m) { return m->fullStateAt > 0.0; }))
            break;
    }
    std::vector<double> startToFull;
    for (size_t i = 0; i < mirrors.size(); ++i)
        if (mirrors[i]->fullStateAt > 0.0)
            startToFull.push_back (mirrors[i]->fullStateAt - linkStart[i]);

    // The host's audio thread at real-time pace.
    std::atomic<bool> stop { false };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto start = Clock::now();
        const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSize / sampleRate));
        for (long i = 0; ! stop.load(); ++i)
        {
            std::this_thread::sleep_until (start + i * period);
            buffer.clear();
            leader->processBlock (buffer, midi);
        }
    });

    pump (300);
    std::vector<double> sentAt ((size_t) numChanges, 0.0);
    auto& pm = leader->getParameterManager();
    for (int k = 0; k < numChanges; ++k)
    {
        const auto next = nowMs() + changeIntervalMs;
        sentAt[(size_t) k] = nowMs();
        pm.setValue ("A_in", valueOf (k));
        while (nowMs() < next)
            pump (1);
    }
    pump (300);
    stop = true;
    audio.join();

    // Per change, the last Follower to have it.
    std::vector<double> latencies;
    int missing = 0;
    for (int k = 0; k < numChanges; ++k)
    {
        double last = 0.0;
        bool all = true;
        for (auto& m : mirrors)
        {
            const auto at = m->arrived[(size_t) k];
            all = all && at > 0.0;
            last = std::max (last, at);
        }
        if (all)
            latencies.push_back (last - sentAt[(size_t) k]);
        else
            ++missing;
    }

    std::printf ("  %2d Follower(s): change to every Follower median %.2f ms, p99 %.2f ms (target one block + 2 ms = %.2f ms);"
                 " %d of %d changes not seen by all\n",
                 followers, percentile (latencies, 0.5), percentile (latencies, 0.99), periodMs() + 2.0, missing, numChanges);
    std::printf ("                  link request to decoded full state: median %.2f ms, slowest %.2f ms\n",
                 percentile (startToFull, 0.5), percentile (startToFull, 1.0));

    mirrors.clear();
    leader.reset();
    pump (100);
}
} // namespace

int main()
{
    char pattern[] = "/tmp/korvel-followerbench-XXXXXX";
    const char* root = ::mkdtemp (pattern);
    if (root == nullptr)
        return 2;
    ::setenv ("KORVEL_BENCH_ROOT", root, 1);
    {
        juce::ScopedJuceInitialiser_GUI juce;
        SilentLogger silent;
        juce::Logger::setCurrentLogger (&silent);
        std::printf ("Follower mirroring, %d changes of a host parameter every %.0f ms, blocks of %d at %.0f Hz\n",
                     numChanges, changeIntervalMs, blockSize, sampleRate);
        int serial = 0;
        for (int n : { 1, 4, 16 })
            run (n, serial++);
        pump (100);
        juce::Logger::setCurrentLogger (nullptr);
    }
    juce::File (root).deleteRecursively();
    return 0;
}
