// Measures what hosting in the Leader costs: the Leader with N modules against the same N
// plug-ins called directly, per block of 256 stereo samples at 48 kHz. Prints figures only.
// Usage: korvel_bench_hosting [lsp-plugin.so or path of another stereo VST2 effect]
#include "Module/ModuleManager.h"
#include "Scan/Sondrak.h"
#include "PluginProcessor.h"

#include "BenchSupport.h"
#include "BuiltPaths.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <vector>

namespace
{
// Every instance, Leader and direct, is prepared at this rate and block size, and the per-sample
// figures divide by blockSize.
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
// These blocks run for each count and each side before any timing, so first-touch and allocation
// costs stay out of the figures.
constexpr int warmUpBlocks = 300;
// The number of timings collected for each count and each side, so each Stats is built from this
// many block timings.
constexpr int timedBlocks = 2000;
// The target verdict is printed only for the row whose count equals this, so it has to be one of
// the counts in run, which are 1, 5 and 10.
constexpr int targetModules = 10;

// Stereo effects from lsp-plugins-vst, heavy to light: the Leader's own cost per block is fixed,
// so the ratio depends on what the plug-in itself costs: a delay that does almost nothing with
// its defaults may cost up to half as much again. A path on the command line replaces them.
struct Candidate
{
    const char* file;
    double targetRatio; // Leader / direct with targetModules of it
};
// Matched against the plug-in's file name alone, both when picking the default plug-ins and when
// choosing a target.
const Candidate lspCandidates[] = { { "graph-equalizer-x16-stereo.so", 1.05 }, { "compressor-stereo.so", 1.05 },
                                    { "comp-delay-stereo.so", 1.5 } };
// The target for any plug-in whose file name is not among lspCandidates, such as one given by full
// path on the command line.
constexpr double otherTargetRatio = 1.05;

// Compares only the last path component, so the same file name in another folder still gets that
// candidate's ratio.
double targetRatioFor (const juce::PluginDescription& d)
{
    for (const auto& c : lspCandidates)
        if (juce::File (d.fileOrIdentifier).getFileName() == c.file)
            return c.targetRatio;
    return otherTargetRatio;
}
const char* const lspFolder = "/usr/lib/vst/lsp-plugins/";

struct Stats
{
    double mean = 0.0, median = 0.0;
};

// Takes the vector by value because nth_element reorders it. For an even count the median is the
// upper of the two middle values: with four timings it is the third smallest.
Stats summarise (std::vector<double> ns)
{
    Stats s;
    if (ns.empty())
        return s;
    s.mean = std::accumulate (ns.begin(), ns.end(), 0.0) / (double) ns.size();
    std::nth_element (ns.begin(), ns.begin() + (long) ns.size() / 2, ns.end());
    s.median = ns[ns.size() / 2];
    return s;
}

juce::AudioBuffer<float> noise (int channels)
{
    // The fixed seed makes every call return the same block, so both sides and every count start
    // from identical input; samples lie in [-0.25, 0.25).
    juce::Random random (7);
    juce::AudioBuffer<float> b (channels, blockSize);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < blockSize; ++i)
            b.setSample (c, i, (random.nextFloat() - 0.5f) * 0.5f);
    return b;
}

using KorvelBench::pump;

juce::AudioPluginFormatManager& formats()
{
    // Built once and shared; the two formats are added only on the first call, so later calls
    // reuse the same manager.
    static juce::AudioPluginFormatManager manager;
    if (manager.getNumFormats() == 0)
    {
        manager.addFormat (new juce::VST3PluginFormat());
        manager.addFormat (new juce::VSTPluginFormat());
    }
    return manager;
}

// Stereo in and out on the main buses, as the Leader asks of its modules; the plug-in's own
// layout where it refuses.
std::unique_ptr<juce::AudioPluginInstance> createDirect (const juce::PluginDescription& d)
{
    juce::String error;
    auto instance = formats().createPluginInstance (d, sampleRate, blockSize, error);
    if (instance == nullptr)
    {
        std::printf ("  cannot create %s directly: %s\n", d.name.toRawUTF8(), error.toRawUTF8());
        return nullptr;
    }
    // The instance is unprepared before its layout changes and prepared again afterwards, so it
    // runs with whatever layout it ended up accepting.
    instance->releaseResources();
    juce::AudioProcessor::BusesLayout stereo;
    stereo.inputBuses.add (juce::AudioChannelSet::stereo());
    stereo.outputBuses.add (juce::AudioChannelSet::stereo());
    // If stereo is refused the instance keeps its own layout; pickLsp rejects such plug-ins, while
    // measure sizes its buffer to the widest instance instead.
    if (instance->checkBusesLayoutSupported (stereo))
        instance->setBusesLayout (stereo);
    instance->prepareToPlay (sampleRate, blockSize);
    return instance;
}

juce::PluginDescription describeVst2 (const juce::String& path)
{
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VSTPluginFormat().findAllTypesForFile (found, path);
    // Returns an empty description, recognisable by its empty name, when the file yields no type;
    // otherwise only the first type found is used.
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}

juce::PluginDescription describeVst3 (const juce::String& path)
{
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VST3PluginFormat().findAllTypesForFile (found, path);
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}

// The candidates that describe, create with two inputs and two outputs, and process a block
// into finite output.
juce::Array<juce::PluginDescription> pickLsp (const juce::String& preferred)
{
    juce::Array<juce::PluginDescription> usable;
    juce::StringArray paths;
    // A preferred name without a slash is looked up in lspFolder, and one with a slash is used as
    // given; either way the built-in candidates are then not tried.
    if (preferred.isNotEmpty())
        paths.add (preferred.containsChar ('/') ? preferred : juce::String (lspFolder) + preferred);
    else
        for (const auto& c : lspCandidates)
            paths.add (juce::String (lspFolder) + c.file);

    for (const auto& path : paths)
    {
        if (! juce::File (path).existsAsFile())
        {
            std::printf ("  %s: not installed\n", path.toRawUTF8());
            continue;
        }
        const auto d = describeVst2 (path);
        if (d.name.isEmpty())
        {
            std::printf ("  %s: not described by JUCE\n", path.toRawUTF8());
            continue;
        }
        auto instance = createDirect (d);
        if (instance == nullptr)
            continue;
        // Checked on the created instance, so a plug-in that accepted no stereo layout in
        // createDirect is rejected here.
        if (instance->getTotalNumInputChannels() != 2 || instance->getTotalNumOutputChannels() != 2)
        {
            std::printf ("  %s: %d in / %d out, not stereo\n", path.toRawUTF8(),
                         instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
            continue;
        }
        auto buffer = noise (2);
        juce::MidiBuffer midi;
        // Twenty blocks run in place on the same buffer, so a plug-in that blows up on its own
        // output shows it as infinity or NaN in the check below.
        for (int i = 0; i < 20; ++i)
            instance->processBlock (buffer, midi);
        bool finite = true;
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < blockSize; ++s)
                finite = finite && std::isfinite (buffer.getSample (c, s));
        if (! finite)
        {
            std::printf ("  %s: output not finite\n", path.toRawUTF8());
            continue;
        }
        std::printf ("  using %s (\"%s\", uid %d)\n", path.toRawUTF8(), d.name.toRawUTF8(), d.uniqueId);
        usable.add (d);
    }
    return usable;
}

struct Result
{
    Stats leader, direct;
};

// For each count n, the Leader with n modules of the plug-in and n direct instances, all alive at
// once and timed block by block in turn (the order rotating), so that every count and both sides
// meet the same cache, clock and noise conditions: a machine slower for a while slows them all,
// not one count, and the cost per slot compares counts measured side by side.
bool measure (const juce::PluginDescription& d, const std::vector<int>& counts, std::vector<Result>& results,
              bool metersWatched = false)
{
    // Everything one count needs, kept alive until all counts have been timed; the input buffers
    // stay untouched and each block starts from a copy of them.
    struct Side
    {
        std::unique_ptr<Leader::KorvelAudioProcessor> leader;
        std::vector<std::unique_ptr<juce::AudioPluginInstance>> direct;
        juce::AudioBuffer<float> leaderInput, directInput, leaderBuffer, directBuffer;
        std::vector<double> leaderNs, directNs;
    };
    // sides[c] belongs to counts[c], and results later keep that same order.
    std::vector<Side> sides (counts.size());
    for (size_t c = 0; c < counts.size(); ++c)
    {
        auto& side = sides[c];
        const int n = counts[c];
        side.leader = std::make_unique<Leader::KorvelAudioProcessor>();
        side.leader->prepareToPlay (sampleRate, blockSize);
        // As while an editor shows the slots' meters.
        side.leader->getModuleManager().watchMeters (metersWatched);
        for (int i = 0; i < n; ++i)
            if (! side.leader->getModuleManager().addModule (i, d.uniqueId))
            {
                std::printf ("  the Leader would not load module %d of %s\n", i, d.name.toRawUTF8());
                // Returning here leaves results as it was; run then skips this plug-in.
                return false;
            }

        int directChannels = 2;
        for (int i = 0; i < n; ++i)
        {
            side.direct.push_back (createDirect (d));
            if (side.direct.back() == nullptr)
                return false;
            // The shared direct buffer must be as wide as the widest instance, and at least
            // stereo.
            directChannels = juce::jmax (directChannels, side.direct.back()->getTotalNumInputChannels(),
                                         side.direct.back()->getTotalNumOutputChannels());
        }
        // The Leader's buffer is at least stereo, and wider if its buses carry more channels.
        const auto leaderChannels = juce::jmax (2, side.leader->getTotalNumInputChannels(), side.leader->getTotalNumOutputChannels());
        side.leaderInput = noise (leaderChannels);
        side.directInput = noise (directChannels);
        side.leaderBuffer.setSize (leaderChannels, blockSize);
        side.directBuffer.setSize (directChannels, blockSize);
        side.leaderNs.reserve (timedBlocks);
        side.directNs.reserve (timedBlocks);
    }
    pump (200);

    juce::MidiBuffer midi;

    // Hosts run plug-ins with denormals flushed; the Leader sets this itself, the direct run gets
    // it here so both see the same floating-point mode.
    const juce::ScopedNoDenormals noDenormals;

    using Clock = std::chrono::steady_clock;
    auto runLeader = [&] (Side& side)
    {
        // Copied before the clock starts, so the copy is not timed, and every block starts from
        // the same noise rather than from the previous block's output.
        side.leaderBuffer.makeCopyOf (side.leaderInput, true);
        midi.clear();
        const auto start = Clock::now();
        side.leader->processBlock (side.leaderBuffer, midi);
        return std::chrono::duration<double, std::nano> (Clock::now() - start).count();
    };
    auto runDirect = [&] (Side& side)
    {
        side.directBuffer.makeCopyOf (side.directInput, true);
        midi.clear();
        const auto start = Clock::now();
        // All n instances process the one buffer in place in turn, each receiving the previous
        // one's output, as a chain of n effects.
        for (auto& instance : side.direct)
            instance->processBlock (side.directBuffer, midi);
        return std::chrono::duration<double, std::nano> (Clock::now() - start).count();
    };

    for (int i = 0; i < warmUpBlocks; ++i)
        for (auto& side : sides)
        {
            runLeader (side);
            runDirect (side);
        }

    for (int i = 0; i < timedBlocks; ++i)
        for (size_t k = 0; k < sides.size(); ++k)
        {
            // The starting side shifts by one each block: with three counts, block 0 runs sides 0,
            // 1, 2 and block 1 runs sides 1, 2, 0.
            auto& side = sides[(k + (size_t) i) % sides.size()];
            // Even blocks time the Leader first and odd blocks the direct chain first, so neither
            // side always runs right after the other.
            if (i % 2 == 0)
            {
                side.leaderNs.push_back (runLeader (side));
                side.directNs.push_back (runDirect (side));
            }
            else
            {
                side.directNs.push_back (runDirect (side));
                side.leaderNs.push_back (runLeader (side));
            }
        }

    results.clear();
    for (auto& side : sides)
    {
        results.push_back ({ summarise (side.leaderNs), summarise (side.directNs) });
        // The direct instances go first, then the Leader is released and destroyed, all before the
        // next plug-in is measured.
        side.direct.clear();
        side.leader->releaseResources();
        side.leader.reset();
    }
    pump (50);
    return true;
}

void printHeader()
{
    std::printf ("  %-7s %12s %12s %12s %12s %9s %9s\n", "modules", "Leader mean", "direct mean",
                 "Leader med", "direct med", "mean L/D", "med L/D");
}

void printRow (int n, const Result& r)
{
    // Timings are kept in nanoseconds and shown in microseconds; the two ratios are Leader over
    // direct, for the mean and for the median.
    std::printf ("  %-7d %9.2f us %9.2f us %9.2f us %9.2f us %9.4f %9.4f\n", n, r.leader.mean / 1000.0,
                 r.direct.mean / 1000.0, r.leader.median / 1000.0, r.direct.median / 1000.0,
                 r.leader.mean / r.direct.mean, r.leader.median / r.direct.median);
}

int run (const juce::String& preferredPlugin)
{
    // The last count equals targetModules, and the slope computed below uses the first and last
    // counts.
    const std::vector<int> counts { 1, 5, 10 };

    std::printf ("Korvel Leader hosting benchmark: %d blocks of %d samples, stereo, %.0f Hz, after %d warm-up blocks\n\n",
                 timedBlocks, blockSize, sampleRate, warmUpBlocks);

    std::printf ("Choosing real plug-ins:\n");
    const auto real = pickLsp (preferredPlugin);
    const auto gain = describeVst3 (KorvelTest::Built::fixtureGainVst3);
    if (gain.name.isEmpty())
        std::printf ("  the gain fixture %s is not described by JUCE\n", KorvelTest::Built::fixtureGainVst3);

    auto known = real;
    if (gain.name.isNotEmpty())
        known.add (gain);
    // The real plug-ins and the gain fixture are saved together as the cached plug-in list before
    // any Leader is built; if nothing was found or the save fails, the benchmark stops with status
    // 1.
    if (known.isEmpty() || ! Sondrak::saveCachedPlugins (known))
    {
        std::printf ("nothing to measure\n");
        return 1;
    }

    for (const auto& lsp : real)
    {
        std::printf ("\n1. Real plug-in (%s): time per block\n", lsp.name.toRawUTF8());
        printHeader();
        std::vector<Result> results;
        if (! measure (lsp, counts, results))
            continue;
        for (size_t c = 0; c < counts.size(); ++c)
        {
            const auto n = counts[c];
            const auto& r = results[c];
            printRow (n, r);
            // Example: with a direct mean of 51200 ns at ten modules, the plug-in alone costs
            // 51200 / (10 x 256) = 20 ns per sample; a Leader mean of 53248 ns gives a ratio of
            // 1.04, printed as +4.00%, which meets a 1.05 target.
            const auto ratio = r.leader.mean / r.direct.mean;
            const auto target = targetRatioFor (lsp);
            if (n == targetModules)
                std::printf ("          target Leader/direct <= %.2f with %d: %s (%+.2f%%; the plug-in alone: %.1f ns/sample)\n",
                             target, targetModules, ratio <= target ? "met" : "NOT met", (ratio - 1.0) * 100.0,
                             r.direct.mean / (n * blockSize));
            else
                std::printf ("          %+.2f%% (the plug-in alone: %.1f ns/sample)\n", (ratio - 1.0) * 100.0, r.direct.mean / (n * blockSize));
        }
    }
    if (real.isEmpty())
        std::printf ("\n1. No lsp-plugins stereo effect loads; skipped\n");

    // Two passes with the gain fixture: the first with the meters unwatched, numbered 2, and the
    // second with them watched, numbered 3 and judged against a looser target.
    for (const bool watched : { false, true })
    {
        if (gain.name.isEmpty())
            break;
        std::printf ("\n%d. Pass-through modules (%s, gain 1): the Leader's own cost, %s\n", watched ? 3 : 2, gain.name.toRawUTF8(),
                     watched ? "while an editor shows the meters" : "no editor showing the meters");
        printHeader();
        std::vector<Result> measured;
        if (! measure (gain, counts, measured, watched))
            continue;
        std::vector<std::pair<int, Result>> results;
        for (size_t c = 0; c < counts.size(); ++c)
        {
            printRow (counts[c], measured[c]);
            results.emplace_back (counts[c], measured[c]);
        }
        std::printf ("\n  Leader cost per slot: (Leader - direct) / (N x %d)\n", blockSize);
        for (const auto& [n, r] : results)
            std::printf ("  N = %-2d  %7.2f ns/sample/slot (mean)  %7.2f ns/sample/slot (median)\n", n,
                         (r.leader.mean - r.direct.mean) / (n * blockSize),
                         (r.leader.median - r.direct.median) / (n * blockSize));
        // The fixed cost (one pass over the block whatever the count) cancels in the slope.
        if (results.size() >= 2)
        {
            const auto& [n0, a] = results.front();
            const auto& [n1, b] = results.back();
            // Example: Leader minus direct of 3000 ns at N = 1 and 7608 ns at N = 10 gives (7608 -
            // 3000) / (9 x 256) = 2.0 ns per sample, which just meets the unwatched target.
            const auto slope = ((b.leader.mean - b.direct.mean) - (a.leader.mean - a.direct.mean))
                               / ((n1 - n0) * blockSize);
            const auto target = watched ? 4.0 : 2.0;
            std::printf ("  marginal cost of one more slot (N = %d to %d): %.2f ns/sample   target <= %.0f: %s\n", n0, n1, slope,
                         target, slope <= target ? "met" : "NOT met");
        }
    }
    // Printed once, after both passes, when the fixture could not be described; in that case the
    // loop above broke out at once.
    if (gain.name.isEmpty())
        std::printf ("\n2. Gain fixture not available; skipped\n");

    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    // An optional first argument picks the plug-in; without one, the empty string makes pickLsp
    // try every built-in candidate.
    return KorvelBench::runInOwnDataFolder ([&] { return run (argc > 1 ? juce::String::fromUTF8 (argv[1]) : juce::String()); });
}
