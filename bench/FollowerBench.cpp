// Mirroring as users meet it: a Leader in this process hosting ten real plug-ins, and 1, 4 and 16
// Follower tracks each in a process of its own (korvel_bench_follower_mirror).
// - Creation to chain: each Follower process from its start to its fully mirrored chain, against
//   the Leader's own load: as many Leader processes, started the same way and at once, each
//   restoring the Leader's saved state until its chain has the ten modules. Both sides run their
//   audio at real-time priority from the restore on, keep running until the last of their batch
//   has its chain, and have this Leader's audio running beside them; the batches of the two sides
//   alternate, in rounds. Printed per count: the median over the rounds of each batch's median and
//   slowest and of their ratios within a round (the target: within 1.5), and the processor time a
//   process used until it had its chain.
// - Change latency: the time from a host parameter change on the Leader to the first block of
//   every Follower's processor that uses it or a later value (median and 99th percentile of the
//   slowest Follower per change), with the Followers of each count's first round; lost: changes
//   some Follower never caught up with. Beside it, when the Followers' message threads set the
//   values and how late the machine wakes a sleeping thread meanwhile.
// Prints figures only.
//   korvel_bench_follower [rounds]             the benchmark (3 rounds unless told)
//   korvel_bench_follower leader-load <data folder> <state file> <result file> <modules>
//       (used by the benchmark) a fresh Leader restoring the state; writes "<result>.ready" and,
//       once "<result>.stop" appears, the result file (the mirror's format, without changes)
#include "BenchSupport.h"
#include "Platform/SpawnedProcess.h"
#include "Scan/Sondrak.h"
#include "PluginProcessor.h" // the Leader's

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <memory>
#include <thread>

namespace
{
using KorvelBench::nowMs;
using KorvelBench::percentile;
using KorvelBench::pump;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr int numChanges = 400;
constexpr double changeIntervalMs = 7.0; // not a multiple of the block, so changes land at every phase
constexpr double ratioTarget = 1.5;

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
    auto leader = std::make_unique<Leader::KorvelAudioProcessor>();
    leader->setRateAndBufferSizeDetails (sampleRate, blockSize);
    leader->prepareToPlay (sampleRate, blockSize);
    // Its host's audio runs from before the restore, as a Follower's does while it mirrors: the
    // restore loads the chain at once on this, the message thread, so audio started after it
    // would time a load without any.
    auto audio = std::make_unique<KorvelBench::RealTimeAudio> (*leader, blockSize, sampleRate);
    leader->setStateInformation (state.getData(), (int) state.getSize());
    const auto loaded = KorvelBench::waitForChain (leader->getModuleManager(), modules, result);
    const bool realTime = audio->realTime;
    audio.reset();
    leader.reset();
    pump (50);
    return result.replaceWithText (loaded + (realTime ? " 1\n" : " 0\n")) ? 0 : 1;
}

/** One child of a batch, timed from the moment just before it was started. */
struct Child
{
    juce::File result;
    SpawnedProcess process;
    double startedAt = 0.0, loadedAt = 0.0, cpu = 0.0;
    bool realTime = false;
    std::vector<double> arrived, set;

    juce::File ready() const { return result.getSiblingFile (result.getFileName() + ".ready"); }
    juce::File stop() const { return result.getSiblingFile (result.getFileName() + ".stop"); }
};

/** False when the child left no result (it ended before its stop); its ready file tells then. */
bool readResult (Child& c)
{
    const bool finished = c.result.existsAsFile();
    juce::StringArray lines;
    lines.addLines ((finished ? c.result : c.ready()).loadFileAsString());
    const auto first = juce::StringArray::fromTokens (lines[0], " ", "");
    c.loadedAt = first[0].getDoubleValue();
    c.cpu = first[1].getDoubleValue();
    c.realTime = first[2] == "1";
    c.arrived.clear();
    c.set.clear();
    for (int i = 1; i < lines.size(); ++i)
        if (lines[i].isNotEmpty())
        {
            const auto times = juce::StringArray::fromTokens (lines[i], " ", "");
            c.arrived.push_back (times[0].getDoubleValue());
            c.set.push_back (times[1].getDoubleValue());
        }
    return finished;
}

/** What one batch of processes started at once gave. */
struct Batch
{
    std::vector<double> startToChain, cpu;
    int failed = 0, unfinished = 0;
    bool realTime = true;

    double median() const { return percentile (startToChain, 0.5); }
    double slowest() const { return percentile (startToChain, 1.0); }
};

/** Starts every child at once, waits until all have their chain (or gave up), runs whileAllRun
    with them still running, then stops them and reads what they wrote. */
Batch runBatch (std::vector<std::unique_ptr<Child>>& children, const std::function<juce::StringArray (int)>& arguments,
                const std::function<void()>& whileAllRun = {})
{
    for (size_t i = 0; i < children.size(); ++i)
    {
        auto& c = *children[i];
        c.result.deleteFile();
        c.ready().deleteFile();
        c.stop().deleteFile();
        c.startedAt = nowMs();
        if (! c.process.start (arguments ((int) i)))
            std::printf ("  a process could not be started: %s\n", c.process.getStartError().toRawUTF8());
    }
    const auto allReady = [&]
    {
        return std::all_of (children.begin(), children.end(),
                            [] (auto& c) { return c->ready().existsAsFile() || ! c->process.isRunning() || c->process.waitForExit (0); });
    };
    for (const auto give = nowMs() + 180000.0; ! allReady() && nowMs() < give;)
        pump (5);

    if (whileAllRun)
        whileAllRun();

    for (auto& c : children)
        c->stop().replaceWithText ("");
    Batch batch;
    for (auto& c : children)
    {
        if (! c->process.waitForExit (30000))
            c->process.kill();
        if (! readResult (*c))
            ++batch.unfinished;
        else
            batch.realTime = batch.realTime && c->realTime;
        if (c->loadedAt > 0.0)
        {
            batch.startToChain.push_back (c->loadedAt - c->startedAt);
            batch.cpu.push_back (c->cpu);
        }
        else
            ++batch.failed;
    }
    return batch;
}

std::vector<std::unique_ptr<Child>> makeChildren (int count, const juce::File& folder, const juce::String& prefix)
{
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < count; ++i)
    {
        children.push_back (std::make_unique<Child>());
        children.back()->result = folder.getChildFile (prefix + juce::String (i));
    }
    return children;
}

/** The median of a figure over the rounds. */
double overRounds (const std::vector<Batch>& rounds, double (Batch::*figure)() const)
{
    std::vector<double> v;
    for (const auto& b : rounds)
        v.push_back ((b.*figure)());
    return percentile (v, 0.5);
}

/** The median over the rounds of the Followers' figure against the Leaders' of the same round,
    whose batches ran side by side, so that the machine's drift between rounds cancels. */
double ratioOverRounds (const std::vector<Batch>& followers, const std::vector<Batch>& leaders, double (Batch::*figure)() const)
{
    std::vector<double> v;
    for (size_t r = 0; r < std::min (followers.size(), leaders.size()); ++r)
        if ((leaders[r].*figure)() > 0.0)
            v.push_back ((followers[r].*figure)() / (leaders[r].*figure)());
    return percentile (v, 0.5);
}

double cpuOverRounds (const std::vector<Batch>& rounds)
{
    std::vector<double> v;
    for (const auto& b : rounds)
        v.insert (v.end(), b.cpu.begin(), b.cpu.end());
    return percentile (v, 0.5);
}

/** The Leader's parameter changes while every Follower runs, and when each Follower used them;
    meanwhile, how late the machine wakes a sleeping thread. */
void measureChanges (ParameterManager& pm, std::vector<double>& sentAt, std::vector<double>& wakes)
{
    // The earlier count's run left the series' last value: repeating it would change nothing.
    pm.setValue ("A_in", KorvelBench::changeValue (numChanges));
    pump (500);
    sentAt.assign ((size_t) numChanges, 0.0);
    std::thread probe ([&wakes] { wakes = KorvelBench::wakeDelays ((int) (numChanges * changeIntervalMs / 2.0)); });
    for (int k = 0; k < numChanges; ++k)
    {
        const auto next = nowMs() + changeIntervalMs;
        sentAt[(size_t) k] = nowMs();
        pm.setValue ("A_in", KorvelBench::changeValue (k));
        KorvelBench::pumpUntil (next);
    }
    probe.join();
    pump (500);
}

void printChanges (int followers, const std::vector<std::unique_ptr<Child>>& mirrors, const std::vector<double>& sentAt,
                   const std::vector<double>& wakes)
{
    // A change is applied once a Follower's processor uses it or a later one: a value replaced
    // before a block used it is one the Follower never needed (coalesced); it is lost only when
    // nothing as new ever arrived.
    std::vector<double> latencies;
    int lost = 0, coalesced = 0;
    std::vector<double> caughtUp;
    std::vector<double> slowest ((size_t) numChanges, 0.0);
    std::vector<bool> reached ((size_t) numChanges, true);
    for (auto& m : mirrors)
    {
        caughtUp.assign ((size_t) numChanges, 0.0);
        double earliest = 0.0;
        for (int k = numChanges; --k >= 0;)
        {
            // A value the Follower held before the change was made (its start) is not this change.
            auto at = (size_t) k < m->arrived.size() ? m->arrived[(size_t) k] : 0.0;
            if (at < sentAt[(size_t) k])
                at = 0.0;
            if (at > 0.0)
                earliest = earliest > 0.0 ? std::min (earliest, at) : at;
            else if (earliest > 0.0)
                ++coalesced;
            caughtUp[(size_t) k] = earliest;
        }
        for (int k = 0; k < numChanges; ++k)
        {
            reached[(size_t) k] = reached[(size_t) k] && caughtUp[(size_t) k] > 0.0;
            slowest[(size_t) k] = std::max (slowest[(size_t) k], caughtUp[(size_t) k]);
        }
    }
    for (int k = 0; k < numChanges; ++k)
    {
        if (reached[(size_t) k])
            latencies.push_back (slowest[(size_t) k] - sentAt[(size_t) k]);
        else
            ++lost;
    }
    // Where the time goes: the hop to a Follower's message thread, then the wait for its next block.
    std::vector<double> setLatencies;
    for (auto& m : mirrors)
        for (size_t k = 0; k < m->set.size() && k < sentAt.size(); ++k)
            if (m->set[k] >= sentAt[k])
                setLatencies.push_back (m->set[k] - sentAt[k]);
    const auto target = KorvelBench::blockPeriodMs (blockSize, sampleRate) + 1.0;
    std::printf ("  %2d Follower(s): change applied by every Follower median %.2f ms, p99 %.2f ms (target %.2f ms: %s);"
                 " %d of %d changes lost, %d replaced before a block used them;\n"
                 "                 set by a Follower's message thread median %.2f ms, p99 %.2f ms; meanwhile the machine"
                 " woke a sleeping thread after median %.3f ms, p99 %.2f ms, p99.9 %.2f ms\n",
                 followers, percentile (latencies, 0.5), percentile (latencies, 0.99), target,
                 percentile (latencies, 0.99) <= target && lost == 0 ? "met" : "not met", lost, numChanges, coalesced,
                 percentile (setLatencies, 0.5), percentile (setLatencies, 0.99), percentile (wakes, 0.5), percentile (wakes, 0.99),
                 percentile (wakes, 0.999));
}

int runAll (int rounds)
{
    std::printf ("Follower mirroring: a Leader hosting ten lsp plug-ins, each Follower in its own process;\n"
                 "blocks of %d at %.0f Hz on every audio thread, at real-time priority\n", blockSize, sampleRate);

    const auto folder = KorvelBench::useDataFolder ("run");

    // Described by another process, so that this one has loaded no plug-in before its Leader does.
    juce::StringArray describe { KORVEL_BENCH_MIRROR, "describe", folder.getFullPathName() };
    for (int i = 0; i < chainLength; ++i)
        describe.add (chainFile (i).getFullPathName());
    if (runToEnd (describe, 60000) != 0)
    {
        std::printf ("  the ten plug-ins could not be described (lsp-plugins-vst installed?)\n");
        return 1;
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
        return 1;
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
            return 1;
        }
    }
    const auto addMs = nowMs() - addStart;

    juce::MemoryBlock state;
    leader->getStateInformation (state);
    const auto stateFile = KorvelBench::benchRoot().getChildFile ("leader.state");
    stateFile.replaceWithData (state.getData(), state.getSize());

    auto audio = std::make_unique<KorvelBench::RealTimeAudio> (*leader, blockSize, sampleRate);

    const int counts[] = { 1, 4, 16 };
    std::vector<Batch> followerRounds[3], leaderRounds[3];
    int serial = 0;
    for (int round = 0; round < rounds; ++round)
        for (int ci = 0; ci < 3; ++ci)
        {
            const int n = counts[ci];
            // The sides alternate which goes first, so the machine's drift favours neither.
            for (int side = 0; side < 2; ++side)
            {
                const bool followers = (side == 0) == (round % 2 == 0);
                if (followers)
                {
                    auto mirrors = makeChildren (n, folder, "follower-" + juce::String (serial++) + "-");
                    std::vector<double> sentAt, wakes;
                    const bool timeChanges = round == 0;
                    followerRounds[ci].push_back (runBatch (mirrors, [&] (int i)
                    {
                        return juce::StringArray { KORVEL_BENCH_MIRROR, "follow", folder.getFullPathName(), juce::String (group),
                                                   juce::String (numChanges), mirrors[(size_t) i]->result.getFullPathName(),
                                                   juce::String (chainLength) };
                    }, [&]
                    {
                        if (timeChanges)
                            measureChanges (leader->getParameterManager(), sentAt, wakes);
                    }));
                    if (timeChanges)
                        printChanges (n, mirrors, sentAt, wakes);
                }
                else
                {
                    // The Leaders share a data folder of their own (with the plug-in cache), as
                    // the Leaders of one project do; a fresh one per batch, so that none meets
                    // an earlier batch's registry entries.
                    const auto loadFolder = KorvelBench::benchRoot().getChildFile ("leaders-" + juce::String (serial++));
                    loadFolder.createDirectory();
                    Sondrak::getCacheFile().copyFileTo (loadFolder.getChildFile (Sondrak::getCacheFile().getFileName()));
                    auto loads = makeChildren (n, loadFolder, "leader-");
                    leaderRounds[ci].push_back (runBatch (loads, [&] (int i)
                    {
                        return juce::StringArray { selfPath(), "leader-load", loadFolder.getFullPathName(), stateFile.getFullPathName(),
                                                   loads[(size_t) i]->result.getFullPathName(), juce::String (chainLength) };
                    }));
                }
                pump (200);
            }
        }
    audio.reset();

    std::printf ("Creation to chain: each process timed from its start to its ten modules loaded, N started at once;\n"
                 "median over %d interleaved rounds of each batch's median and slowest (this Leader added its ten in %.0f ms)\n",
                 rounds, addMs);
    const auto aloneMedian = overRounds (leaderRounds[0], &Batch::median);
    for (int ci = 0; ci < 3; ++ci)
    {
        const auto& f = followerRounds[ci];
        const auto& l = leaderRounds[ci];
        int failed = 0, unfinished = 0;
        bool realTime = true;
        for (const auto* side : { &f, &l })
            for (const auto& b : *side)
            {
                failed += b.failed;
                unfinished += b.unfinished;
                realTime = realTime && b.realTime;
            }
        const auto fMedian = overRounds (f, &Batch::median), fSlowest = overRounds (f, &Batch::slowest);
        const auto lMedian = overRounds (l, &Batch::median), lSlowest = overRounds (l, &Batch::slowest);
        const auto medianRatio = ratioOverRounds (f, l, &Batch::median);
        const auto slowestRatio = ratioOverRounds (f, l, &Batch::slowest);
        std::printf ("  %2d at once: Followers median %.0f ms, slowest %.0f ms; Leaders median %.0f ms, slowest %.0f ms\n"
                     "              Followers against Leaders of the same round: median %.2f, slowest %.2f (target %.1f: %s);"
                     " against one Leader alone %.2f; processor time per process: Follower %.0f ms, Leader %.0f ms%s%s%s\n",
                     counts[ci], fMedian, fSlowest, lMedian, lSlowest, medianRatio, slowestRatio, ratioTarget,
                     failed == 0 && medianRatio <= ratioTarget && slowestRatio <= ratioTarget ? "met" : "not met",
                     aloneMedian > 0.0 ? fMedian / aloneMedian : 0.0, cpuOverRounds (f), cpuOverRounds (l),
                     failed > 0 ? (" [" + juce::String (failed) + " without their chain]").toRawUTF8() : "",
                     unfinished > 0 ? (" [" + juce::String (unfinished) + " ended before they were stopped]").toRawUTF8() : "",
                     realTime ? "" : "  [an audio thread without real-time priority]");
    }

    leader.reset();
    pump (100);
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
    const int rounds = argc > 1 ? juce::jlimit (1, 20, juce::String (argv[1]).getIntValue()) : 3;
    return KorvelBench::runInOwnDataFolder ([rounds] { return runAll (rounds); });
}
