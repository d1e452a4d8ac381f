// Mirroring as users meet it: a Leader in this process hosting ten real plug-ins, and 1, 4 and 16
// Follower tracks each in a process of its own (korvel_bench_follower_mirror). Measures the time
// from a host parameter change on the Leader to the first block of every Follower's processor
// that uses it (median and 99th percentile of the slowest Follower per change), and the time from
// a Follower's creation to its fully mirrored chain against the time the Leader itself takes to
// load that chain from its saved state, both in fresh processes started the same way with their
// audio running at real-time priority. Prints figures only.
//   korvel_bench_follower                      the benchmark
//   korvel_bench_follower leader-load <data folder> <state file> <result file> <modules>
//       (used by the benchmark) a fresh Leader restoring the state; writes the milliseconds from
//       its creation until its chain has the modules
#include "BenchSupport.h"
#include "Platform/SpawnedProcess.h"
#include "Scan/Sondrak.h"
#include "PluginProcessor.h" // the Leader's

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <memory>

namespace
{
using KorvelBench::nowMs;
using KorvelBench::percentile;
using KorvelBench::pump;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr int numChanges = 400;
constexpr double changeIntervalMs = 7.0; // not a multiple of the block, so changes land at every phase

const char* const chain[] = {
    "comp-delay-stereo", "compressor-stereo", "para-equalizer-x16-stereo", "graph-equalizer-x16-stereo", "gate-stereo",
    "limiter-stereo", "expander-stereo", "dyna-processor-stereo", "slap-delay-stereo", "loud-comp-stereo",
};
constexpr int chainLength = (int) (sizeof (chain) / sizeof (chain[0]));

juce::File chainFile (int i) { return juce::File ("/usr/lib/vst/lsp-plugins").getChildFile (juce::String (chain[i]) + ".so"); }

juce::String selfPath() { return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(); }

/** Runs a helper process to its end; its exit code, or -1. */
int runToEnd (const juce::StringArray& arguments, int timeoutMs)
{
    SpawnedProcess child;
    if (! child.start (arguments))
        return -1;
    if (! child.waitForExit (timeoutMs))
    {
        child.kill();
        return -1;
    }
    return child.exitedNormally() ? child.getExitCode() : -1;
}

/** A fresh Leader restoring a saved chain, as a host opening the project does. */
int leaderLoad (const juce::File& stateFile, const juce::File& result, int modules)
{
    juce::MemoryBlock state;
    if (! stateFile.loadFileAsData (state))
        return 1;
    const auto startedAt = nowMs();
    auto leader = std::make_unique<Leader::KorvelAudioProcessor>();
    leader->setRateAndBufferSizeDetails (sampleRate, blockSize);
    leader->prepareToPlay (sampleRate, blockSize);
    leader->setStateInformation (state.getData(), (int) state.getSize());
    // Its host's audio runs meanwhile, as a Follower's does while it mirrors.
    auto audio = std::make_unique<KorvelBench::RealTimeAudio> (*leader, blockSize, sampleRate);
    const auto give = nowMs() + 120000.0;
    while (leader->getModuleManager().getNumModules() < modules && nowMs() < give)
        pump (1);
    const auto loadedMs = nowMs() - startedAt;
    const bool loaded = leader->getModuleManager().getNumModules() >= modules;
    audio.reset();
    leader.reset();
    pump (50);
    return loaded && result.replaceWithText (juce::String (loadedMs, 3)) ? 0 : 1;
}

struct Mirror
{
    juce::File result;
    SpawnedProcess process;
    double startedAt = 0.0, mirroredAt = 0.0;
    std::vector<double> arrived;

    juce::File ready() const { return result.getSiblingFile (result.getFileName() + ".ready"); }
    juce::File stop() const { return result.getSiblingFile (result.getFileName() + ".stop"); }
};

void readTimes (const juce::File& file, Mirror& m)
{
    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());
    const auto first = juce::StringArray::fromTokens (lines[0], " ", "");
    m.startedAt = first[0].getDoubleValue();
    m.mirroredAt = first[1].getDoubleValue();
    m.arrived.clear();
    for (int i = 1; i < lines.size(); ++i)
        if (lines[i].isNotEmpty())
            m.arrived.push_back (lines[i].getDoubleValue());
}

bool run (int followers, int serial)
{
    const auto name = "run-" + juce::String (serial);
    const auto folder = KorvelBench::useDataFolder (name);

    // Described by another process, so that this one has loaded no plug-in before its Leader does.
    juce::StringArray describe { KORVEL_BENCH_MIRROR, "describe", folder.getFullPathName() };
    for (int i = 0; i < chainLength; ++i)
        describe.add (chainFile (i).getFullPathName());
    if (runToEnd (describe, 60000) != 0)
    {
        std::printf ("  the ten plug-ins could not be described (lsp-plugins-vst installed?)\n");
        return false;
    }
    juce::Array<juce::PluginDescription> known;
    Sondrak::loadCachedPlugins (known);

    auto leader = std::make_unique<Leader::KorvelAudioProcessor>();
    leader->setRateAndBufferSizeDetails (sampleRate, blockSize);
    leader->prepareToPlay (sampleRate, blockSize);
    auto& server = leader->getServer();
    for (int i = 0; i < 300 && ! server.isRegistered(); ++i)
        pump (10);
    const auto group = server.getEntry().id;
    if (group < 1)
    {
        std::printf ("  the Leader did not register\n");
        return false;
    }

    const auto addStart = nowMs();
    for (int i = 0; i < chainLength; ++i)
    {
        int uid = 0;
        for (const auto& d : known)
            if (d.fileOrIdentifier == chainFile (i).getFullPathName())
                uid = d.uniqueId;
        if (! leader->getModuleManager().addModule (i, uid))
        {
            std::printf ("  the Leader could not load %s\n", chain[i]);
            return false;
        }
    }
    const auto addMs = nowMs() - addStart;

    // The Leader's own load of this chain from its saved state, in a fresh process of its own.
    juce::MemoryBlock state;
    leader->getStateInformation (state);
    const auto loadFolder = KorvelBench::benchRoot().getChildFile (name + "-leader-load");
    loadFolder.createDirectory();
    Sondrak::getCacheFile().copyFileTo (loadFolder.getChildFile (Sondrak::getCacheFile().getFileName()));
    const auto stateFile = KorvelBench::benchRoot().getChildFile (name + ".state"), loadResult = stateFile.withFileExtension ("load");
    stateFile.replaceWithData (state.getData(), state.getSize());
    std::vector<double> leaderLoads;
    for (int i = 0; i < 3; ++i)
        if (runToEnd ({ selfPath(), "leader-load", loadFolder.getFullPathName(), stateFile.getFullPathName(),
                        loadResult.getFullPathName(), juce::String (chainLength) }, 120000) == 0)
            leaderLoads.push_back (loadResult.loadFileAsString().getDoubleValue());
    const auto leaderLoadMs = percentile (leaderLoads, 0.5);

    auto audio = std::make_unique<KorvelBench::RealTimeAudio> (*leader, blockSize, sampleRate);

    std::vector<std::unique_ptr<Mirror>> mirrors;
    for (int i = 0; i < followers; ++i)
    {
        auto m = std::make_unique<Mirror>();
        m->result = folder.getChildFile ("follower-" + juce::String (i));
        if (! m->process.start ({ KORVEL_BENCH_MIRROR, "follow", folder.getFullPathName(), juce::String (group),
                                  juce::String (numChanges), m->result.getFullPathName(), juce::String (chainLength) }))
            std::printf ("  a Follower could not be started: %s\n", m->process.getStartError().toRawUTF8());
        mirrors.push_back (std::move (m));
    }
    const auto allReady = [&]
    {
        return std::all_of (mirrors.begin(), mirrors.end(), [] (auto& m) { return m->ready().existsAsFile(); });
    };
    for (const auto give = nowMs() + 180000.0; ! allReady() && nowMs() < give;)
        pump (5);

    pump (500);
    std::vector<double> sentAt ((size_t) numChanges, 0.0);
    auto& pm = leader->getParameterManager();
    for (int k = 0; k < numChanges; ++k)
    {
        const auto next = nowMs() + changeIntervalMs;
        sentAt[(size_t) k] = nowMs();
        pm.setValue ("A_in", KorvelBench::changeValue (k));
        while (nowMs() < next)
            pump (1);
    }
    pump (500);

    for (auto& m : mirrors)
        m->stop().replaceWithText ("");
    for (auto& m : mirrors)
    {
        if (! m->process.waitForExit (30000))
            m->process.kill();
        readTimes (m->result.existsAsFile() ? m->result : m->ready(), *m);
    }
    audio.reset();

    std::vector<double> latencies, startToMirrored;
    int missing = 0, unmirrored = 0;
    for (int k = 0; k < numChanges; ++k)
    {
        double last = 0.0;
        bool all = true;
        for (auto& m : mirrors)
        {
            const auto at = (size_t) k < m->arrived.size() ? m->arrived[(size_t) k] : 0.0;
            all = all && at > 0.0;
            last = std::max (last, at);
        }
        if (all)
            latencies.push_back (last - sentAt[(size_t) k]);
        else
            ++missing;
    }
    for (auto& m : mirrors)
    {
        if (m->mirroredAt > 0.0)
            startToMirrored.push_back (m->mirroredAt - m->startedAt);
        else
            ++unmirrored;
    }

    const auto target = KorvelBench::blockPeriodMs (blockSize, sampleRate) + 1.0;
    std::printf ("  %2d Follower(s): change applied by every Follower median %.2f ms, p99 %.2f ms (target %.2f ms: %s);"
                 " %d of %d changes not applied by all\n",
                 followers, percentile (latencies, 0.5), percentile (latencies, 0.99), target,
                 percentile (latencies, 0.99) <= target && missing == 0 ? "met" : "not met", missing, numChanges);
    std::printf ("                  creation to mirrored chain median %.0f ms, slowest %.0f ms; the Leader's own load %.0f ms"
                 " (target 1.5x = %.0f ms: %s); %d not mirrored\n",
                 percentile (startToMirrored, 0.5), percentile (startToMirrored, 1.0), leaderLoadMs, 1.5 * leaderLoadMs,
                 unmirrored == 0 && percentile (startToMirrored, 1.0) <= 1.5 * leaderLoadMs ? "met" : "not met", unmirrored);
    std::printf ("                  (this Leader added its ten modules in %.0f ms)\n", addMs);

    mirrors.clear();
    leader.reset();
    pump (100);
    return true;
}

int runAll()
{
    std::printf ("Follower mirroring: a Leader hosting ten lsp plug-ins, each Follower in its own process; %d changes\n"
                 "of a host parameter every %.0f ms, blocks of %d at %.0f Hz on every audio thread\n",
                 numChanges, changeIntervalMs, blockSize, sampleRate);
    int serial = 0;
    for (int n : { 1, 4, 16 })
        if (! run (n, serial++))
            return 1;
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc == 6 && juce::String (argv[1]) == "leader-load")
    {
        ::setenv ("KORVEL_DATA_DIR", argv[2], 1);
        juce::ScopedJuceInitialiser_GUI juce;
        KorvelBench::SilentLogger silent;
        juce::Logger::setCurrentLogger (&silent);
        const auto code = leaderLoad (juce::File (argv[3]), juce::File (argv[4]), juce::String (argv[5]).getIntValue());
        juce::Logger::setCurrentLogger (nullptr);
        return code;
    }
    return KorvelBench::runInOwnDataFolder (runAll);
}
