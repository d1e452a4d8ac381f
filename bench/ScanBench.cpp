// Measures a scan: the lsp-plugins-vst folder scanned out of process (one probe process per
// file, as every scan runs) from an empty cache, against probing the same files in this process
// with JUCE's format manager. Prints figures only.
// Usage: korvel_bench_scan [folder of VST2 plug-ins]
#include "Platform/DataFolder.h"
#include "Scan/Sondrak.h"

#include "BenchSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace
{
constexpr double targetRatio = 2.0;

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

int run (const juce::String& folder)
{
    const juce::File probe (KORVEL_PROBE_PROGRAM);
    const auto installed = Sondrak::getProbeFile();
    if (! probe.copyFileTo (installed) || ! installed.setExecutePermission (true))
    {
        std::printf ("cannot install the probe %s into %s\n", probe.getFullPathName().toRawUTF8(),
                     installed.getFullPathName().toRawUTF8());
        return 1;
    }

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
    std::printf ("Korvel scan benchmark: %d files in %s\n\n", files.size(), folder.toRawUTF8());

    using Clock = std::chrono::steady_clock;
    double outOfProcess = 0.0;
    int foundOut = 0;
    {
        Sondrak scanner (formats);
        scanner.setSearchPath (0, path);
        Finished finished;
        scanner.addListener (&finished);
        const auto start = Clock::now();
        if (! scanner.scan ({}, true))
        {
            std::printf ("the scan did not start (another scan runs on this machine?)\n");
            return 1;
        }
        while (! finished.done)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        outOfProcess = std::chrono::duration<double> (Clock::now() - start).count();
        scanner.removeListener (&finished);
        if (! finished.success)
        {
            std::printf ("the scan failed\n");
            return 1;
        }
        foundOut = finished.found;
    }

    int foundIn = 0;
    const auto start = Clock::now();
    for (const auto& file : files)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        vst.findAllTypesForFile (found, file);
        for (auto* d : found)
            foundIn += d->isInstrument ? 0 : 1;
    }
    const auto inProcess = std::chrono::duration<double> (Clock::now() - start).count();

    std::printf ("  out of process (Pelvet64 per file): %7.2f s  %7.1f files/s  %d effects\n", outOfProcess,
                 files.size() / outOfProcess, foundOut);
    std::printf ("  in process (JUCE's format manager): %7.2f s  %7.1f files/s  %d effects\n", inProcess,
                 files.size() / inProcess, foundIn);
    const auto ratio = outOfProcess / inProcess;
    std::printf ("  out of process / in process: %.2f   target <= %.1f: %s\n", ratio, targetRatio,
                 ratio <= targetRatio ? "met" : "NOT met");
    std::printf ("  probe start-up and hand-over per file: %.1f ms\n", (outOfProcess - inProcess) * 1000.0 / files.size());
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    return KorvelBench::runInOwnDataFolder ([&] { return run (argc > 1 ? juce::String::fromUTF8 (argv[1]) : juce::String ("/usr/lib/vst/lsp-plugins")); });
}
