// One Follower track of the Follower benchmark, in a process of its own as in a host: started by
// korvel_bench_follower, which reads what it writes.
//   describe <data folder> <plug-in file>...   writes the known plug-ins' cache for those files
//   follow <data folder> <group> <changes> <result file> <modules>
//       a Follower linking to the group, with an audio thread at real-time pace. Once its chain
//       has that many modules it writes "<result>.ready" (that moment and the processor time used
//       until then); until "<result>.stop" appears it notes when each change of "A_in" was
//       applied; then it writes the result file: the two figures and whether its audio thread had
//       real-time priority, then per change the moments its processor used it and its message
//       thread set it (0: never). Times are the machine's monotonic clock in milliseconds (a
//       moment of 0: the chain never loaded).
//   flood <data folder> <group> <result file> <modules>
//       a Follower under the flood benchmark (korvel_bench_flood): its link's losses, the time
//       its chain was short of its modules, its message thread's longest wait and its peak memory
#include "BenchSupport.h"
#include "Platform/BinaryXml.h"
#include "Scan/Sondrak.h"
#include "PluginProcessor.h" // the Follower's

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace
{
using KorvelBench::nowMs;
using KorvelBench::pump;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

int describe (const juce::StringArray& files)
{
    juce::VSTPluginFormat vst;
    juce::Array<juce::PluginDescription> known;
    for (const auto& file : files)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        vst.findAllTypesForFile (found, file);
        if (found.isEmpty())
            return 1;
        known.add (*found[0]);
    }
    return Sondrak::saveCachedPlugins (known) ? 0 : 1;
}

// Notes when each change of "A_in" came: told deferred, on the audio thread at the start of the
// first block with the new value, this is when the Follower's processor used it; told at once,
// when the Follower's message thread set it.
struct ChangeClock : ParameterManager::CallbackListener
{
    ChangeClock (ParameterManager& p, int changes) : parameters (p), arrived ((size_t) changes, 0.0) {}

    void parameterChanged (juce::String parameterID) override
    {
        if (parameterID != id)
            return;
        // The latest arrival of a value counts: a Follower started after an earlier run holds
        // that run's last value from its first state, before the value is sent again.
        const auto k = KorvelBench::changeIndex (parameters.getValue (id));
        if (k != last && juce::isPositiveAndBelow (k, (int) arrived.size()))
            arrived[(size_t) k] = nowMs();
        last = k;
    }

    ParameterManager& parameters;
    const juce::String id { "A_in" };
    std::vector<double> arrived;
    int last = -1;
};

int follow (int group, int changes, const juce::File& result, int expectedModules)
{
    auto follower = std::make_unique<Follower::KorvelAudioProcessor>();
    follower->setRateAndBufferSizeDetails (sampleRate, blockSize);
    follower->prepareToPlay (sampleRate, blockSize);
    ChangeClock clock (follower->getParameterManager(), changes), setClock (follower->getParameterManager(), changes);
    follower->getParameterManager().addCallbackListener (&clock, false);
    follower->getParameterManager().addCallbackListener (&setClock, true);

    // As for the Leader's own load: the audio runs from before the restore.
    auto audio = std::make_unique<KorvelBench::RealTimeAudio> (*follower, blockSize, sampleRate, group);

    // The host restores the project: this track follows the group.
    juce::XmlElement state ("A");
    state.setAttribute ("id", group);
    const auto data = BinaryXml::encode (state);
    follower->setStateInformation (data.getData(), (int) data.getSize());

    const auto loaded = KorvelBench::waitForChain (follower->getModuleManager(), expectedModules, result);
    const bool realTime = audio->realTime;
    audio.reset();
    follower->getParameterManager().removeCallbackListener (&clock);
    follower->getParameterManager().removeCallbackListener (&setClock);

    juce::String text (loaded + (realTime ? " 1\n" : " 0\n"));
    for (size_t k = 0; k < clock.arrived.size(); ++k)
        text << juce::String (clock.arrived[k], 3) << " " << juce::String (setClock.arrived[k], 3) << "\n";
    follower.reset();
    pump (50);
    return result.replaceWithText (text) ? 0 : 1;
}
/** A field of /proc/self/status in kB ("VmHWM": the peak), 0 when it cannot be read. */
long statusKb (const char* field)
{
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/self/status").loadFileAsString());
    for (const auto& line : lines)
        if (line.startsWith (juce::String (field) + ":"))
            return (long) line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
    return 0;
}

struct LinkLosses : Net::Client::Listener
{
    void linking (int) override {}
    void linkFailed() override { ++count; }
    void linked (int) override {}
    void unlinked (bool, bool) override { ++count; }
    std::atomic<int> count { 0 };
};

/** A Follower under the flood benchmark: once its chain has that many modules it writes
    "<result>.ready"; until "<result>.stop" it counts its link's losses, the time its chain had
    fewer modules and the longest a job posted to its message thread waited (a job posted every
    5 ms from a thread of its own); then the result file: those, with its peak memory in kB. */
int flood (int group, const juce::File& result, int expectedModules)
{
    auto follower = std::make_unique<Follower::KorvelAudioProcessor>();
    follower->setRateAndBufferSizeDetails (sampleRate, blockSize);
    follower->prepareToPlay (sampleRate, blockSize);
    LinkLosses losses;
    follower->getClient().addListener (&losses);
    auto audio = std::make_unique<KorvelBench::RealTimeAudio> (*follower, blockSize, sampleRate, group);

    juce::XmlElement state ("A");
    state.setAttribute ("id", group);
    const auto data = BinaryXml::encode (state);
    follower->setStateInformation (data.getData(), (int) data.getSize());

    const auto give = nowMs() + 120000.0;
    auto& modules = follower->getModuleManager();
    while (modules.getNumModules() < expectedModules && nowMs() < give)
        pump (1);
    result.getSiblingFile (result.getFileName() + ".ready").replaceWithText (modules.getNumModules() >= expectedModules ? "1" : "0");

    std::atomic<bool> stop { false };
    std::atomic<double> withoutChainMs { 0.0 }, longestWaitMs { 0.0 };
    std::thread watch ([&]
    {
        auto last = nowMs();
        while (! stop.load())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            const auto now = nowMs();
            if (modules.getNumModules() < expectedModules)
                withoutChainMs = withoutChainMs.load() + (now - last);
            last = now;
        }
    });
    std::thread heartbeat ([&]
    {
        while (! stop.load())
        {
            juce::MessageManager::callAsync ([&longestWaitMs, postedAt = nowMs()]
            {
                const auto waited = nowMs() - postedAt;
                if (waited > longestWaitMs.load())
                    longestWaitMs = waited;
            });
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    });

    const auto stopFile = result.getSiblingFile (result.getFileName() + ".stop");
    while (! stopFile.existsAsFile() && nowMs() < give + 600000.0)
        pump (20);
    stop = true;
    watch.join();
    heartbeat.join();
    pump (50);
    audio.reset();
    follower->getClient().removeListener (&losses);
    const auto text = juce::String (losses.count.load()) + " " + juce::String (withoutChainMs.load(), 1) + " "
                      + juce::String (longestWaitMs.load(), 1) + " " + juce::String (statusKb ("VmHWM")) + "\n";
    follower.reset();
    pump (50);
    return result.replaceWithText (text) ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    if (args.size() < 2)
        return 2;
    ::setenv ("KORVEL_DATA_DIR", args[1].toRawUTF8(), 1);

    juce::ScopedJuceInitialiser_GUI juce;
    KorvelBench::SilentLogger silent;
    juce::Logger::setCurrentLogger (&silent);
    int code = 2;
    if (args[0] == "describe")
        code = describe (juce::StringArray (args.begin() + 2, args.size() - 2));
    else if (args[0] == "flood" && args.size() == 5)
        code = flood (args[2].getIntValue(), juce::File (args[3]), args[4].getIntValue());
    else if (args[0] == "follow" && args.size() == 6)
        code = follow (args[2].getIntValue(), args[3].getIntValue(), juce::File (args[4]), args[5].getIntValue());
    juce::Logger::setCurrentLogger (nullptr);
    return code;
}
