// A flood of changes as a big plug-in's LFO or randomiser makes them: a Leader in this process,
// audio at real-time pace, hosting two lsp-plugins parametric equalizers whose every parameter
// moves every 2 ms, one of the two slots reloaded every 2 s; three Followers, each in a process
// of its own with its audio running, read all along. Printed: the Followers let go (the losses
// their links saw) and the times a Leader had to drop what waited for one and send it a full
// state, the time each Follower's chain was short of its modules, the longest a job posted to a
// Follower's and to the Leader's message thread waited, the most bytes that waited in the Leader
// for one Follower, and each side's peak memory.
//   korvel_bench_flood [seconds [reload seconds]]   (60 and 2 unless told; a reload interval of 0
//       reloads nothing, which tells the link's own cost from the loading of the plug-ins)
#include "BenchSupport.h"
#include "Platform/SpawnedProcess.h"
#include "Scan/Sondrak.h"
#include "PluginProcessor.h" // the Leader's

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace
{
using KorvelBench::nowMs;
using KorvelBench::pump;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr int numFollowers = 3;
constexpr const char* equalizerFile = "/usr/lib/vst/lsp-plugins/para-equalizer-x32-stereo.so";

long statusKb (const char* field)
{
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/self/status").loadFileAsString());
    for (const auto& line : lines)
        if (line.startsWith (juce::String (field) + ":"))
            return (long) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
    return 0;
}

struct Child
{
    juce::File result;
    SpawnedProcess process;
    juce::File ready() const { return result.getSiblingFile (result.getFileName() + ".ready"); }
    juce::File stop() const { return result.getSiblingFile (result.getFileName() + ".stop"); }
};

int run (double seconds, double reloadSeconds)
{
    juce::VSTPluginFormat vst;
    juce::OwnedArray<juce::PluginDescription> found;
    vst.findAllTypesForFile (found, equalizerFile);
    if (found.isEmpty())
    {
        std::printf ("flood: %s is not installed\n", equalizerFile);
        return 1;
    }
    if (! Sondrak::saveCachedPlugins ({ *found[0] }))
        return 1;
    const auto uid = found[0]->uniqueId;

    auto leader = std::make_unique<Leader::KorvelAudioProcessor>();
    leader->setRateAndBufferSizeDetails (sampleRate, blockSize);
    leader->prepareToPlay (sampleRate, blockSize);
    auto audio = std::make_unique<KorvelBench::RealTimeAudio> (*leader, blockSize, sampleRate);
    auto& modules = leader->getModuleManager();
    if (! modules.addModule (0, uid) || ! modules.addModule (1, uid))
        return 1;
    const auto registerBy = nowMs() + 10000.0;
    while (! leader->getServer().isRegistered() && nowMs() < registerBy)
        pump (10);
    const auto group = leader->getServer().getEntry().id;
    int parameters = 0;
    for (int slot = 0; slot < 2; ++slot)
        parameters += modules.getInstance (slot)->getParameters().size();

    const auto mirror = juce::File (KORVEL_BENCH_MIRROR);
    const auto folder = juce::File (juce::String (std::getenv ("KORVEL_DATA_DIR")));
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < numFollowers; ++i)
    {
        children.push_back (std::make_unique<Child>());
        auto& c = *children.back();
        c.result = folder.getChildFile ("flood-" + juce::String (i));
        if (! c.process.start ({ mirror.getFullPathName(), "flood", folder.getFullPathName(), juce::String (group), c.result.getFullPathName(), "2" }))
            return 1;
    }
    const auto readyBy = nowMs() + 120000.0;
    for (auto& c : children)
        while (! c->ready().existsAsFile() && nowMs() < readyBy)
            pump (20);

    // The flood: every parameter of both slots every 2 ms from a thread of its own; a reload
    // on the message thread every 2 s waits for the end of a round.
    std::mutex round;
    std::atomic<bool> moving { true };
    std::atomic<long> rounds { 0 };
    std::thread mover ([&]
    {
        juce::Random random (37);
        while (moving.load())
        {
            {
                const std::lock_guard<std::mutex> held (round);
                for (int slot = 0; slot < 2; ++slot)
                    if (auto* instance = modules.getInstance (slot))
                        for (auto* parameter : instance->getParameters())
                            parameter->setValueNotifyingHost (random.nextFloat());
            }
            ++rounds;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    std::atomic<bool> beating { true };
    std::atomic<double> leaderWaitMs { 0.0 };
    std::thread heartbeat ([&]
    {
        while (beating.load())
        {
            juce::MessageManager::callAsync ([&leaderWaitMs, postedAt = nowMs()]
            {
                const auto waited = nowMs() - postedAt;
                if (waited > leaderWaitMs.load())
                    leaderWaitMs = waited;
            });
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    });

    size_t largestQueue = 0;
    int reloads = 0;
    const auto start = nowMs();
    const auto reloadMs = reloadSeconds * 1000.0;
    auto nextReload = reloadMs > 0.0 ? start + reloadMs : 1.0e300;
    while (nowMs() < start + seconds * 1000.0)
    {
        pump (5);
        largestQueue = std::max (largestQueue, leader->getServer().getLargestQueue());
        if (nowMs() >= nextReload)
        {
            const std::lock_guard<std::mutex> held (round);
            if (modules.replaceModuleByUid (reloads % 2, uid))
                ++reloads;
            nextReload += reloadMs;
        }
    }
    const auto floodMs = nowMs() - start;
    moving = false;
    mover.join();
    pump (2000);
    beating = false;
    heartbeat.join();
    const auto connections = leader->getServer().getNumConnections();
    const auto resyncs = leader->getServer().getResyncCount();

    for (auto& c : children)
        c->stop().create();
    std::printf ("flood: two para-equalizer-x32-stereo (%d parameters) moved every 2 ms for %.0f s (%.0f rounds a second), %d reloads (one every %.0f s); %d Followers in processes of their own\n",
                 parameters, floodMs / 1000.0, (double) rounds.load() * 1000.0 / floodMs, reloads, reloadSeconds, numFollowers);
    int dropped = 0;
    for (size_t i = 0; i < children.size(); ++i)
    {
        auto& c = *children[i];
        c.process.waitForExit (60000);
        const auto figures = juce::StringArray::fromTokens (c.result.loadFileAsString().trim(), " ", "");
        if (figures.size() < 4)
        {
            std::printf ("  Follower %d: no result\n", (int) i + 1);
            continue;
        }
        dropped += figures[0].getIntValue();
        std::printf ("  Follower %d: link lost %s times, %s ms without its chain, longest wait of its message thread %s ms, peak memory %.1f MB\n",
                     (int) i + 1, figures[0].toRawUTF8(), figures[1].toRawUTF8(), figures[2].toRawUTF8(), figures[3].getDoubleValue() / 1024.0);
    }
    std::printf ("  Followers dropped: %d; connections at the end: %d of %d; full states sent to one that fell behind: %d\n", dropped,
                 connections, numFollowers, resyncs);
    std::printf ("  Leader: most bytes waiting for one Follower %.1f kB, longest wait of its message thread %.1f ms, peak memory %.1f MB\n",
                 (double) largestQueue / 1024.0, leaderWaitMs.load(), (double) statusKb ("VmHWM") / 1024.0);

    audio.reset();
    leader.reset();
    pump (100);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof (argv[1]) : 60.0;
    const double reloadSeconds = argc > 2 ? std::atof (argv[2]) : 2.0;
    return KorvelBench::runInOwnDataFolder ([=] { return run (seconds > 0.0 ? seconds : 60.0, juce::jmax (0.0, reloadSeconds)); });
}
