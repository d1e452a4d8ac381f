// What keeping the saved state current costs the message thread: a Leader hosting ten lsp
// para-equalizer x32 (the heaviest states it hosts), first with nothing changing, then with a
// parameter of each moved 200 times a second from a thread of the plug-ins' own, as their
// automation or editors report them. Prints the message thread's processor time in each phase
// as a share of the time it ran, and what one save on the message thread costs.
#include "BenchSupport.h"

#include "PluginProcessor.h"
#include "Scan/Sondrak.h"

#include <cstdio>
#include <sys/resource.h>

namespace
{
using namespace KorvelBench;

constexpr int modules = 10;
constexpr int phaseMs = 10000;
constexpr int movesPerSecond = 200;
const char* const equalizer = "/usr/lib/vst/lsp-plugins/para-equalizer-x32-stereo.so";

/** The processor time this thread has used so far, in ms. */
double threadCpuMs()
{
    rusage usage {};
    if (::getrusage (RUSAGE_THREAD, &usage) != 0)
        return 0.0;
    const auto ms = [] (const timeval& t) { return (double) t.tv_sec * 1000.0 + (double) t.tv_usec / 1000.0; };
    return ms (usage.ru_utime) + ms (usage.ru_stime);
}

/** Runs the message loop for the phase; the share of it this (the message) thread was busy, in %. */
double busyShareOver (int ms)
{
    const auto cpu = threadCpuMs();
    const auto start = nowMs();
    pump (ms);
    return 100.0 * (threadCpuMs() - cpu) / (nowMs() - start);
}

int run()
{
    juce::VSTPluginFormat vst;
    juce::OwnedArray<juce::PluginDescription> found;
    vst.findAllTypesForFile (found, equalizer);
    if (found.isEmpty())
    {
        std::printf ("saves: %s is not installed\n", equalizer);
        return 0;
    }
    Sondrak::saveCachedPlugins ({ *found[0] });

    auto leader = std::make_unique<Leader::KorvelAudioProcessor>();
    leader->prepareToPlay (48000.0, 256);
    pump (200); // the plug-in cache is read on the message thread
    auto& chain = leader->getModuleManager();
    for (int i = 0; i < modules; ++i)
        if (! chain.addModule (i, found[0]->uniqueId))
        {
            std::printf ("saves: module %d could not be added\n", i + 1);
            return 1;
        }
    pump (2000);

    juce::MemoryBlock state;
    std::vector<double> saves;
    for (int i = 0; i < 20; ++i)
    {
        const auto start = nowMs();
        leader->getStateInformation (state);
        saves.push_back (nowMs() - start);
    }

    const auto idle = busyShareOver (phaseMs);

    // One thread of the plug-ins' moves a parameter of each, as reports come from their threads.
    std::vector<juce::AudioProcessorParameter*> moved;
    for (int i = 0; i < modules; ++i)
        moved.push_back (chain.getInstance (i)->getParameters()[7]);
    std::atomic<bool> stop { false };
    std::thread mover ([&]
    {
        const auto periodMs = 1000.0 / movesPerSecond;
        const auto start = nowMs();
        for (long k = 0; ! stop.load(); ++k)
        {
            while (nowMs() < start + (double) k * periodMs && ! stop.load())
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            const auto value = (float) (0.5 + 0.4 * std::sin ((double) k * 0.01));
            for (auto* p : moved)
                p->setValueNotifyingHost (value);
        }
    });
    const auto moving = busyShareOver (phaseMs);
    stop = true;
    mover.join();

    std::printf ("saves: the Leader hosting %d x %s, the message thread's processor time over %d s\n", modules,
                 juce::File (equalizer).getFileName().toRawUTF8(), phaseMs / 1000);
    std::printf ("  no change:                                  %6.2f %%\n", idle);
    std::printf ("  a parameter of each moved %d times a second: %6.2f %%   (judged: below 5 %%)\n", movesPerSecond, moving);
    std::printf ("  one save on the message thread, every plug-in asked: median %.2f ms, %d bytes\n", percentile (saves, 0.5),
                 (int) state.getSize());
    leader.reset();
    return 0;
}
} // namespace

int main()
{
    return runInOwnDataFolder (run);
}
