// Measures a scan: a folder of VST2 plug-ins scanned out of process (one probe process per file,
// as every scan runs) from an empty cache, against probing the same files in this process with
// JUCE's format manager, in interleaved rounds so that both meet the same machine and page cache.
// The probe's own start-up is measured apart with a probe given no plug-in. Prints figures only.
// Usage: korvel_bench_scan [folder of VST2 plug-ins] [rounds]
#include "Platform/DataFolder.h"
#include "Scan/Sondrak.h"

#include "BenchSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
constexpr double targetRatio = 1.2;
constexpr int emptyProbes = 20;

struct Finished : Sondrak::Listener
{
    void scanFinished (juce::Array<juce::PluginDescription> result, bool ok) override
    {
        found = result.size();
        success = ok;
        done = true;
    }
    bool done = false, success = false;
    int found = 0;
};

bool installProbe()
{
    const juce::File probe (KORVEL_PROBE_PROGRAM);
    const auto installed = Sondrak::getProbeFile();
    return probe.copyFileTo (installed) && installed.setExecutePermission (true);
}

/** Seconds for a whole scan from an empty cache, in a data folder of its own; -1 when it failed. */
double scanOutOfProcess (juce::AudioPluginFormatManager& formats, const juce::FileSearchPath& path, int round, int& found)
{
    KorvelBench::useDataFolder ("scan-" + juce::String (round));
    if (! installProbe())
        return -1.0;

    Sondrak scanner (formats);
    scanner.setSearchPath (0, path);
    Finished finished;
    scanner.addListener (&finished);
    const auto start = KorvelBench::nowMs();
    if (! scanner.scan ({}, true))
        return -1.0;
    while (! finished.done)
        KorvelBench::pump (5);
    const auto seconds = (KorvelBench::nowMs() - start) / 1000.0;
    scanner.removeListener (&finished);
    found = finished.found;
    return finished.success ? seconds : -1.0;
}

double scanInProcess (juce::AudioPluginFormat& vst, const juce::StringArray& files, int& found)
{
    found = 0;
    const auto start = KorvelBench::nowMs();
    for (const auto& file : files)
    {
        juce::OwnedArray<juce::PluginDescription> descriptions;
        vst.findAllTypesForFile (descriptions, file);
        for (auto* d : descriptions)
            found += d->isInstrument ? 0 : 1;
    }
    return (KorvelBench::nowMs() - start) / 1000.0;
}

/** Milliseconds from starting the probe on a file that does not exist to its end: what every
    probe costs before it loads anything. */
double emptyProbeMs()
{
    std::vector<double> times;
    for (int i = 0; i < emptyProbes; ++i)
    {
        juce::ChildProcess child;
        const auto start = KorvelBench::nowMs();
        if (! child.start (juce::StringArray { Sondrak::getProbeFile().getFullPathName(), "VST", "/nonexistent/none.so" }, 0))
            return -1.0;
        child.waitForProcessToFinish (10000);
        times.push_back (KorvelBench::nowMs() - start);
    }
    return KorvelBench::percentile (times, 0.5);
}

int run (const juce::String& folder, int rounds)
{
    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VSTPluginFormat());
    auto& vst = *formats.getFormat (0);
    const juce::FileSearchPath path (folder);
    const auto files = vst.searchPathsForPlugins (path, true, false);
    if (files.isEmpty())
    {
        std::printf ("no VST2 plug-in files in %s\n", folder.toRawUTF8());
        return 1;
    }
    std::printf ("Korvel scan benchmark: %d files in %s, %d interleaved rounds\n\n", files.size(), folder.toRawUTF8(), rounds);

    std::vector<double> outTimes, inTimes, ratios;
    int foundOut = 0, foundIn = 0;
    for (int round = 0; round < rounds; ++round)
    {
        // Alternating which goes first: neither always meets the page cache the other warmed.
        double out = 0.0, in = 0.0;
        if (round % 2 == 0)
        {
            out = scanOutOfProcess (formats, path, round, foundOut);
            in = scanInProcess (vst, files, foundIn);
        }
        else
        {
            in = scanInProcess (vst, files, foundIn);
            out = scanOutOfProcess (formats, path, round, foundOut);
        }
        if (out < 0.0)
        {
            std::printf ("the scan did not start or failed (another scan runs on this machine?)\n");
            return 1;
        }
        outTimes.push_back (out);
        inTimes.push_back (in);
        ratios.push_back (out / in);
        std::printf ("  round %d: out of process %6.2f s, in process %6.2f s, ratio %.2f\n", round + 1, out, in, out / in);
    }

    const auto out = KorvelBench::percentile (outTimes, 0.5), in = KorvelBench::percentile (inTimes, 0.5);
    const auto ratio = KorvelBench::percentile (ratios, 0.5);
    const auto startUp = emptyProbeMs();
    const auto perFile = (out - in) * 1000.0 / files.size();

    std::printf ("\n  out of process (Pelvet64 per file): %7.2f s  %7.1f files/s  %d effects (median)\n", out, files.size() / out, foundOut);
    std::printf ("  in process (JUCE's format manager): %7.2f s  %7.1f files/s  %d effects (median)\n", in, files.size() / in, foundIn);
    std::printf ("  out of process / in process, median of the rounds: %.2f   target <= %.1f: %s\n", ratio, targetRatio,
                 ratio <= targetRatio ? "met" : "NOT met");
    std::printf ("  extra cost per file out of process: %.1f ms, of which the probe's start-up without a plug-in: %.1f ms;\n"
                 "  the rest is each fresh process loading the plug-in's libraries again\n",
                 perFile, startUp);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const auto folder = argc > 1 ? juce::String::fromUTF8 (argv[1]) : juce::String ("/usr/lib/vst/lsp-plugins");
    const auto rounds = argc > 2 ? juce::jmax (1, std::atoi (argv[2])) : 3;
    return KorvelBench::runInOwnDataFolder ([&] { return run (folder, rounds); });
}
