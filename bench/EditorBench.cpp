// The Leader's audio thread with its editor open against closed: ten hosted plug-ins processing at
// real-time pace, the first five macros moving 50 times a second, the editor on the display with
// its meters running. Prints the longest block and the 99.9th percentile of each phase.
#include "BenchSupport.h"

#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "Scan/Sondrak.h"

#include <cstdio>
#include <mutex>

namespace
{
using namespace KorvelBench;

constexpr int blockSize = 256;
constexpr double sampleRate = 48000.0;

/** The host's audio thread, keeping every block's time. */
class TimedAudio
{
public:
    explicit TimedAudio (juce::AudioProcessor& p)
        : audio (p, blockSize, sampleRate, 3, [this] (double ms) { keep (ms); })
    {
    }

    /** Message thread. The block times since the last call. */
    std::vector<double> take()
    {
        std::lock_guard<std::mutex> guard (lock);
        return std::exchange (times, {});
    }

    bool realTime() const { return audio.realTime; }

private:
    /** Audio thread. */
    void keep (double ms)
    {
        local.push_back (ms);
        if (local.size() < 64)
            return;
        // A try, never a wait: the message thread may hold it.
        std::unique_lock<std::mutex> guard (lock, std::try_to_lock);
        if (guard.owns_lock())
        {
            times.insert (times.end(), local.begin(), local.end());
            local.clear();
        }
    }

    std::mutex lock;
    std::vector<double> times;
    // Room made before the audio thread starts.
    std::vector<double> local = [] { std::vector<double> v; v.reserve (4096); return v; }();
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
    pump (500);

    TimedAudio audio (leader);
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    juce::Component holder;
    const Phase phases[] = { { "editor closed", false }, { "editor open", true }, { "editor closed again", false } };
    std::printf ("Ten compressor-stereo modules, blocks of %d at %.0f Hz (%.2f ms), macros 1-5 moving, %d s per phase\n",
                 blockSize, sampleRate, blockPeriodMs (blockSize, sampleRate), seconds);
    for (const auto& phase : phases)
    {
        if (phase.editorOpen)
        {
            editor.reset (leader.createEditor());
            holder.setSize (editor->getWidth(), editor->getHeight());
            holder.addAndMakeVisible (*editor);
            holder.addToDesktop (juce::ComponentPeer::windowIsTemporary);
            holder.setVisible (true);
        }
        audio.take();
        std::vector<double> times;
        const auto end = nowMs() + seconds * 1000.0;
        int step = 0;
        while (nowMs() < end)
        {
            for (int m = 1; m <= 5; ++m)
                leader.getParameterManager().setValue ("Param" + juce::String (m), (float) (0.5 + 0.5 * std::sin (step * 0.05 + m)));
            ++step;
            pump (20);
            const auto more = audio.take();
            times.insert (times.end(), more.begin(), more.end());
        }
        const auto more = audio.take();
        times.insert (times.end(), more.begin(), more.end());
        std::printf ("%-20s blocks %7zu  longest %7.3f ms  99.9%% %7.3f ms  median %7.3f ms\n", phase.name, times.size(),
                     times.empty() ? 0.0 : *std::max_element (times.begin(), times.end()), percentile (times, 0.999),
                     percentile (times, 0.5));
        if (phase.editorOpen)
        {
            holder.removeFromDesktop();
            holder.removeChildComponent (editor.get());
            editor.reset();
        }
    }
    std::printf ("audio thread at real-time priority: %s\n", audio.realTime() ? "yes" : "no");
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const int seconds = argc > 1 ? juce::jmax (1, std::atoi (argv[1])) : 60;
    return KorvelBench::runInOwnDataFolder ([seconds] { return run (seconds); });
}
