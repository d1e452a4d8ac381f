// The Leader's audio thread with its editor open against closed: ten hosted plug-ins processing at
// real-time pace, the first five macros moved 50 times a second by the host's automation on the
// audio thread, Followers in this process linked to the Leader and mirroring it, the editor on
// the display with its meters running, opened twice. Prints the longest block, the 99.9th
// percentile and the audio thread's page faults of each phase, and how much of the editor's
// painting and repaint requests ran on an audio thread (none may).
#include "BenchSupport.h"

#include "Follower/Source/PluginProcessor.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "Platform/BinaryXml.h"
#include "Scan/Sondrak.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <sys/resource.h>

namespace
{
using namespace KorvelBench;

constexpr int blockSize = 256;
constexpr double sampleRate = 48000.0;
constexpr int followerCount = 3;
// About 50 moves a second.
constexpr int blocksPerMacroMove = 4;

// Set on every thread that runs a processor's blocks here.
thread_local bool onAudioThread = false;

/** Counts the paints and repaint requests of the component it is given to, and on which thread
    they ran; it paints the component as it would paint without it. */
class PaintWatch : public juce::CachedComponentImage
{
public:
    explicit PaintWatch (juce::Component& c) : component (c) {}

    void paint (juce::Graphics& g) override
    {
        count (paints, paintsOnAudio, paintsOffMessage);
        component.paintEntireComponent (g, false);
    }

    bool invalidateAll() override { return invalidate ({}); }
    bool invalidate (const juce::Rectangle<int>&) override
    {
        count (repaints, repaintsOnAudio, repaintsOffMessage);
        return true;
    }

    void releaseResources() override {}

    /** Message thread. Watches every component of the tree that paints itself straight. */
    static void watch (juce::Component& root)
    {
        if (root.getCachedComponentImage() == nullptr)
            root.setCachedComponentImage (new PaintWatch (root));
        for (auto* child : root.getChildren())
            watch (*child);
    }

    static inline std::atomic<long> paints { 0 }, paintsOnAudio { 0 }, paintsOffMessage { 0 };
    static inline std::atomic<long> repaints { 0 }, repaintsOnAudio { 0 }, repaintsOffMessage { 0 };

private:
    static void count (std::atomic<long>& all, std::atomic<long>& audio, std::atomic<long>& offMessage)
    {
        ++all;
        if (onAudioThread)
            ++audio;
        if (! juce::MessageManager::existsAndIsCurrentThread())
            ++offMessage;
    }

    juce::Component& component;
};

/** The host's audio thread, keeping every block's time and, between blocks, moving the first
    five macros as a host's automation does. */
class TimedAudio
{
public:
    explicit TimedAudio (Leader::KorvelAudioProcessor& p)
        : parameters (p.getParameterManager()), audio (p, blockSize, sampleRate, 3, [this] (double ms) { keep (ms); })
    {
    }

    /** Message thread. The block times since the last call, and the audio thread's page faults
        from each block's end to the next's (a first write to a page costs one). */
    std::pair<std::vector<double>, std::vector<long>> take()
    {
        std::lock_guard<std::mutex> guard (lock);
        return { std::exchange (times, {}), std::exchange (faults, {}) };
    }

    bool realTime() const { return audio.realTime; }

private:
    /** Audio thread. */
    void keep (double ms)
    {
        onAudioThread = true;
        if (++blocks % blocksPerMacroMove == 0)
        {
            const auto step = (double) (blocks / blocksPerMacroMove);
            for (int m = 0; m < 5; ++m)
                parameters.setValue (macroIds[(size_t) m], (float) (0.5 + 0.5 * std::sin (step * 0.05 + m + 1)));
        }
        rusage usage {};
        ::getrusage (RUSAGE_THREAD, &usage);
        const long faultsNow = usage.ru_minflt + usage.ru_majflt;
        local.push_back (ms);
        localFaults.push_back (faultsNow - lastFaults);
        lastFaults = faultsNow;
        if (local.size() < 64)
            return;
        // A try, never a wait: the message thread may hold it.
        std::unique_lock<std::mutex> guard (lock, std::try_to_lock);
        if (guard.owns_lock())
        {
            times.insert (times.end(), local.begin(), local.end());
            faults.insert (faults.end(), localFaults.begin(), localFaults.end());
            local.clear();
            localFaults.clear();
        }
    }

    ParameterManager& parameters;
    const std::array<juce::String, 5> macroIds { "Param1", "Param2", "Param3", "Param4", "Param5" };
    long blocks = 0;
    std::mutex lock;
    std::vector<double> times;
    std::vector<long> faults;
    long lastFaults = 0;
    // Room made before the audio thread starts.
    std::vector<double> local = [] { std::vector<double> v; v.reserve (4096); return v; }();
    std::vector<long> localFaults = [] { std::vector<long> v; v.reserve (4096); return v; }();
    // Last: its thread stops before what it writes into goes.
    RealTimeAudio audio;
};

struct Phase
{
    const char* name;
    bool editorOpen;
};

int run (int seconds)
{
    const juce::File lsp ("/usr/lib/vst/lsp-plugins/compressor-stereo.so");
    juce::OwnedArray<juce::PluginDescription> found;
    if (lsp.existsAsFile())
        juce::VSTPluginFormat().findAllTypesForFile (found, lsp.getFullPathName());
    if (found.isEmpty())
    {
        std::printf ("lsp-plugins-vst (compressor-stereo) is not installed\n");
        return 1;
    }
    Sondrak::saveCachedPlugins ({ *found[0] });

    Leader::KorvelAudioProcessor leader;
    leader.prepareToPlay (sampleRate, blockSize);
    for (int i = 0; i < 10; ++i)
        leader.getModuleManager().addModule (i, found[0]->uniqueId);
    const auto give = nowMs() + 60000.0;
    while (! leader.getServer().isRegistered() && nowMs() < give)
        pump (10);
    if (! leader.getServer().isRegistered())
    {
        std::printf ("the Leader did not register\n");
        return 1;
    }

    // The Followers of its group, each with its own host's audio thread, as on other tracks.
    juce::XmlElement linkTo ("A");
    linkTo.setAttribute ("id", leader.getServer().getEntry().id);
    const auto link = BinaryXml::encode (linkTo);
    std::vector<std::unique_ptr<Follower::KorvelAudioProcessor>> followers;
    std::vector<std::unique_ptr<RealTimeAudio>> followerAudio;
    for (int i = 0; i < followerCount; ++i)
    {
        auto follower = std::make_unique<Follower::KorvelAudioProcessor>();
        follower->prepareToPlay (sampleRate, blockSize);
        follower->setStateInformation (link.getData(), (int) link.getSize());
        followerAudio.push_back (std::make_unique<RealTimeAudio> (*follower, blockSize, sampleRate, 10 + i,
                                                                  [] (double) { onAudioThread = true; }));
        followers.push_back (std::move (follower));
    }
    const auto mirrored = [&]
    {
        for (auto& f : followers)
            if (! f->isSynced() || f->getModuleManager().getNumModules() != 10)
                return false;
        return true;
    };
    while (! mirrored() && nowMs() < give)
        pump (10);
    if (! mirrored())
    {
        std::printf ("the Followers did not mirror the chain\n");
        return 1;
    }
    pump (500);

    TimedAudio audio (leader);
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::Component holder;
    // The first window of the process forks twice (the framework asks gsettings for the desktop's
    // theme and scale): every page the audio thread writes afterwards faults once. A second
    // opening shows what the editor itself costs.
    const Phase phases[] = { { "editor closed", false }, { "editor open", true }, { "editor closed again", false },
                             { "editor open again", true } };
    std::printf ("Ten compressor-stereo modules, blocks of %d at %.0f Hz (%.2f ms), macros 1-5 moved on the audio thread,"
                 " %d linked Followers in process, %d s per phase\n",
                 blockSize, sampleRate, blockPeriodMs (blockSize, sampleRate), followerCount, seconds);
    double longestOpen = 0.0, longestClosed = 0.0;
    for (const auto& phase : phases)
    {
        if (phase.editorOpen)
        {
            editor.reset (leader.createEditor());
            holder.setSize (editor->getWidth(), editor->getHeight());
            holder.addAndMakeVisible (*editor);
            holder.addToDesktop (juce::ComponentPeer::windowIsTemporary);
            holder.setVisible (true);
            PaintWatch::watch (*editor);
        }
        audio.take();
        std::vector<double> times;
        std::vector<long> faults;
        const auto end = nowMs() + seconds * 1000.0;
        while (nowMs() < end)
        {
            pump (20);
            const auto more = audio.take();
            times.insert (times.end(), more.first.begin(), more.first.end());
            faults.insert (faults.end(), more.second.begin(), more.second.end());
        }
        const auto more = audio.take();
        times.insert (times.end(), more.first.begin(), more.first.end());
        faults.insert (faults.end(), more.second.begin(), more.second.end());
        const auto period = blockPeriodMs (blockSize, sampleRate);
        const auto late = std::count_if (times.begin(), times.end(), [period] (double ms) { return ms > period; });
        const auto longest = std::max_element (times.begin(), times.end());
        const auto at = (size_t) (longest - times.begin());
        std::printf ("%-20s blocks %7zu  longest %7.3f ms (%5.1f s in, %ld page faults)  99.9%% %7.3f ms  median %7.3f ms"
                     "  longer than a block %ld  page faults %ld (%ld after its first second)\n",
                     phase.name, times.size(), times.empty() ? 0.0 : *longest, (double) at * period / 1000.0,
                     at < faults.size() ? faults[at] : 0L, percentile (times, 0.999), percentile (times, 0.5), (long) late,
                     std::accumulate (faults.begin(), faults.end(), 0L),
                     std::accumulate (faults.begin() + (std::ptrdiff_t) std::min (faults.size(), (size_t) (1000.0 / period)), faults.end(), 0L));
        auto& longestOfItsKind = phase.editorOpen ? longestOpen : longestClosed;
        longestOfItsKind = std::max (longestOfItsKind, times.empty() ? 0.0 : *longest);
        if (phase.editorOpen)
        {
            holder.removeFromDesktop();
            holder.removeChildComponent (editor.get());
            editor.reset();
        }
    }
    std::printf ("longest block with the editor open against closed: %.3f (goal 1.10 or less)\n",
                 longestClosed > 0.0 ? longestOpen / longestClosed : 0.0);
    std::printf ("editor open (both): %ld paints, %ld on an audio thread (must be 0), %ld off the message thread;"
                 " %ld repaint requests, %ld on an audio thread (must be 0), %ld off the message thread\n",
                 PaintWatch::paints.load(), PaintWatch::paintsOnAudio.load(), PaintWatch::paintsOffMessage.load(),
                 PaintWatch::repaints.load(), PaintWatch::repaintsOnAudio.load(), PaintWatch::repaintsOffMessage.load());
    std::printf ("audio thread at real-time priority: %s\n", audio.realTime() ? "yes" : "no");
    for (auto& f : followers)
        if (f->getModuleManager().getNumModules() != 10 || ! f->isSynced())
            std::printf ("a Follower lost the chain\n");
    followerAudio.clear();
    return PaintWatch::paints.load() > 0 && PaintWatch::paintsOnAudio.load() == 0 && PaintWatch::repaintsOnAudio.load() == 0 ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    const int seconds = argc > 1 ? juce::jmax (1, std::atoi (argv[1])) : 60;
    return KorvelBench::runInOwnDataFolder ([seconds] { return run (seconds); });
}
