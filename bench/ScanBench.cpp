// Measures a scan: a folder of VST2 plug-ins scanned out of process (one probe process per file,
// as every scan runs, several at once) from an empty cache, against the same scan one probe at a
// time and against probing the same files in this process with JUCE's format manager, in
// interleaved rounds from a cold page cache (dropped before each, when run as root) and a warm
// one. The probe's own start-up is measured apart with a probe given no plug-in. Prints figures only.
// Usage: korvel_bench_scan [folder of VST2 plug-ins] [rounds]
#include "Platform/DataFolder.h"
#include "Scan/Sondrak.h"

#include "BenchSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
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

/** Writes back what is dirty and drops the page cache, so that the next scan reads every
    library from the disk. False when this process may not (it needs root). */
bool dropPageCache()
{
    ::sync();
    const int fd = ::open ("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write (fd, "3\n", 2) == 2;
    ::close (fd);
    return written;
}

/** Seconds for a whole scan from an empty cache with this many probes at once, in a data folder
    of its own; -1 when it failed. */
double scanOutOfProcess (juce::AudioPluginFormatManager& formats, const juce::FileSearchPath& path, int run,
                         int probesAtOnce, bool cold, int& found)
{
    KorvelBench::useDataFolder ("scan-" + juce::String (run));
    if (! installProbe())
        return -1.0;

    Sondrak scanner (formats);
    scanner.setSearchPath (0, path);
    scanner.setProbesAtOnce (probesAtOnce);
    Finished finished;
    scanner.addListener (&finished);
    if (cold && ! dropPageCache())
        return -1.0;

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

double scanInProcess (juce::AudioPluginFormat& vst, const juce::StringArray& files, bool cold, int& found)
{
    if (cold && ! dropPageCache())
        return -1.0;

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

struct Figures
{
    std::vector<double> pool, single, in, poolRatios, singleRatios;
    int foundPool = 0, foundSingle = 0, foundIn = 0;
};

/** Interleaved rounds of the three: a scan with the pool, one with a probe at a time, and the
    same files probed in process, the order turning each round so that none always meets the page
    cache another warmed (cold rounds drop it before each). False when a scan failed. */
bool measure (juce::AudioPluginFormatManager& formats, const juce::FileSearchPath& path, const juce::StringArray& files,
              int rounds, int probesAtOnce, bool cold, Figures& figures)
{
    auto& vst = *formats.getFormat (0);
    static int runs = 0;
    for (int round = 0; round < rounds; ++round)
    {
        double pool = 0.0, single = 0.0, in = 0.0;
        for (int k = 0; k < 3; ++k)
        {
            switch ((round + k) % 3)
            {
                case 0: pool = scanOutOfProcess (formats, path, ++runs, probesAtOnce, cold, figures.foundPool); break;
                case 1: single = scanOutOfProcess (formats, path, ++runs, 1, cold, figures.foundSingle); break;
                default: in = scanInProcess (vst, files, cold, figures.foundIn); break;
            }
        }
        if (pool < 0.0 || single < 0.0 || in < 0.0)
        {
            std::printf ("the scan did not start or failed (another scan runs on this machine?)\n");
            return false;
        }
        figures.pool.push_back (pool);
        figures.single.push_back (single);
        figures.in.push_back (in);
        figures.poolRatios.push_back (pool / in);
        figures.singleRatios.push_back (single / in);
        std::printf ("  %s round %d: %d at once %6.2f s, one at a time %6.2f s, in process %6.2f s, ratios %.2f and %.2f\n",
                     cold ? "cold" : "warm", round + 1, probesAtOnce, pool, single, in, pool / in, single / in);
    }
    return true;
}

void report (const char* what, const Figures& f, int files, int probesAtOnce)
{
    const auto median = [] (const std::vector<double>& v) { return KorvelBench::percentile (v, 0.5); };
    const auto pool = median (f.pool), single = median (f.single), in = median (f.in);
    const auto ratio = median (f.poolRatios);

    std::printf ("\n  %s page cache (medians):\n", what);
    std::printf ("    out of process, %d probes at once:   %7.2f s  %7.1f files/s  %d effects\n", probesAtOnce, pool, files / pool, f.foundPool);
    std::printf ("    out of process, one probe at a time: %7.2f s  %7.1f files/s  %d effects\n", single, files / single, f.foundSingle);
    std::printf ("    in process (JUCE's format manager):  %7.2f s  %7.1f files/s  %d effects\n", in, files / in, f.foundIn);
    std::printf ("    out of process / in process: %.2f with %d at once (target <= %.1f: %s), %.2f one at a time\n",
                 ratio, probesAtOnce, targetRatio, ratio <= targetRatio ? "met" : "NOT met", median (f.singleRatios));
}

juce::String loadAverage()
{
    double loads[3] {};
    if (::getloadavg (loads, 3) != 3)
        return "unknown";
    return juce::String (loads[0], 2) + " " + juce::String (loads[1], 2) + " " + juce::String (loads[2], 2)
         + " (1, 5, 15 min)";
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

    const auto probesAtOnce = Sondrak::defaultProbesAtOnce();
    std::printf ("Korvel scan benchmark: %d files in %s, %d interleaved rounds each from a cold and a warm page cache\n",
                 files.size(), folder.toRawUTF8(), rounds);
    std::printf ("  a scan runs %d probes at once on this machine (%d processors usable); load average %s\n\n",
                 probesAtOnce, juce::SystemStats::getNumCpus(), loadAverage().toRawUTF8());

    Figures cold, warm;
    const bool canDrop = dropPageCache();
    if (canDrop && ! measure (formats, path, files, rounds, probesAtOnce, true, cold))
        return 1;
    if (! canDrop)
        std::printf ("  cold: not measured, the page cache could not be dropped (writing /proc/sys/vm/drop_caches needs root)\n");
    if (! measure (formats, path, files, rounds, probesAtOnce, false, warm))
        return 1;

    if (canDrop)
        report ("cold", cold, files.size(), probesAtOnce);
    report ("warm", warm, files.size(), probesAtOnce);

    const auto startUp = emptyProbeMs();
    const auto perFile = (KorvelBench::percentile (warm.single, 0.5) - KorvelBench::percentile (warm.in, 0.5)) * 1000.0 / files.size();
    std::printf ("\n  extra cost per file of one probe at a time (warm): %.1f ms, of which the probe's start-up without a\n"
                 "  plug-in: %.1f ms; the rest is each fresh process loading the plug-in's libraries again\n",
                 perFile, startUp);
    std::printf ("  load average after: %s\n", loadAverage().toRawUTF8());
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const auto folder = argc > 1 ? juce::String::fromUTF8 (argv[1]) : juce::String ("/usr/lib/vst/lsp-plugins");
    const auto rounds = argc > 2 ? juce::jmax (1, std::atoi (argv[2])) : 3;
    return KorvelBench::runInOwnDataFolder ([&] { return run (folder, rounds); });
}
