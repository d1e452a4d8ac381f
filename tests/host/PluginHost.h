// Test harness that loads a built plug-in file the way a DAW does and drives it: audio on a
// thread of its own, parameters, state and the message loop on the test's main thread.
#pragma once

#include "EditorWindow.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace KorvelTest
{

/*  Unless noted otherwise every member must be called on the message thread: the thread that
    created juce::ScopedJuceInitialiser_GUI (the test's main thread). processBlock only ever
    runs on an audio thread owned by the harness, never on the caller's.
*/
class PluginHost
{
public:
    /** Message thread. Loads a ".vst3" bundle folder or a VST2 ".so", prepares it with its
        default layout and returns nullptr (with a reason in error) when that fails. */
    static std::unique_ptr<PluginHost> load (const juce::File& pluginFile, juce::String& error,
                                             double sampleRate = 48000.0, int blockSize = 256);

    /** Message thread. Stops audio, releases the plug-in and deletes it. */
    ~PluginHost();

    /** Message thread. */
    juce::AudioPluginInstance& plugin();
    /** Any thread. */
    const juce::PluginDescription& description() const;
    /** Message thread. */
    juce::String name() const;
    /** Message thread. */
    int latencySamples() const;
    /** Any thread. The values of the last prepare(). */
    double sampleRate() const;
    int blockSize() const;

    //==============================================================================
    /** Message thread. Stops continuous audio, releases the plug-in, applies the layout and
        prepares again; false if the plug-in refused it (its previous layout stays). */
    bool setLayout (const juce::AudioProcessor::BusesLayout& layout);
    /** Message thread. Asks the plug-in itself, which a prepared VST3 can't answer, so this
        stops continuous audio and releases and re-prepares around the question. */
    bool supportsLayout (const juce::AudioProcessor::BusesLayout& layout);
    /** Message thread. prepareToPlay with the current layout; stops continuous audio first. */
    void prepare (double newSampleRate, int newBlockSize);

    //==============================================================================
    /** Message thread. Runs the input through the plug-in in blocks of blockSize() on the
        harness's audio thread, pumping the message loop until it is done, and returns the main
        output bus channels by the input's length. The input's channels go to the plug-in's
        input channels in order (main bus, then sidechain/extra buses); surplus ones are ignored,
        missing ones are silent. An instrument takes a buffer with no channels, only a length.
        realTime paces the blocks at the sample rate; otherwise they run as fast as possible. */
    juce::AudioBuffer<float> process (const juce::AudioBuffer<float>& input, bool realTime = true);
    /** Message thread. The same with MIDI; event times count from the start of the input. */
    juce::AudioBuffer<float> process (const juce::AudioBuffer<float>& input, const juce::MidiBuffer& midi,
                                      bool realTime = true);

    /** Message thread. How much a stereo sine grows through the plug-in (output RMS over input
        RMS of the first channel), over the second half of 4096 samples: past any smoothing of a
        change made before the call. */
    float gainOfASine();

    /** Any thread. The longest processBlock of the last process() or continuous run, in ms. */
    double longestBlockMs() const;

    /** Message thread. Runs blocks at real-time pace on the audio thread until stopAudio().
        fillInput is called on the audio thread before each block with the whole (cleared)
        processing buffer, of max(total inputs, total outputs) channels by blockSize(). */
    void startAudio (std::function<void (juce::AudioBuffer<float>&)> fillInput = {});
    /** Message thread. Waits for the current block, pumping the message loop meanwhile. */
    void stopAudio();
    /** Any thread. */
    bool isAudioRunning() const;
    /** Any thread. Blocks of the current or last continuous run. */
    int blocksProcessed() const;
    /** Message thread, audio stopped. The transport a DAW reports while it plays (a play head
        that says playing) or none, as before the first call. While a VST3 plug-in made with
        JUCE is played, a host's parameter change reaches its processor only through the audio
        blocks; when stopped, also through its edit controller at once, so an older value from
        a block may land after a newer one from the controller. */
    void setTransportPlaying (bool playing);

    //==============================================================================
    /** Message thread. Matches the hosted parameter ID, then the ID a JUCE VST3 plug-in derives
        from its string ID (so "gain" finds a JUCE plug-in's "gain"), then the parameter name
        (VST2 IDs are indices). nullptr if none matches. */
    juce::AudioProcessorParameter* findParameter (const juce::String& paramId);
    /** Message thread. Sets the value as a host automation gesture would. */
    void setParameter (const juce::String& paramId, float normalisedValue);
    /** Message thread. The normalised value, or -1 if there is no such parameter. */
    float getParameter (const juce::String& paramId);
    /** Message thread. The IDs as the host sees them (numeric for VST3 and VST2). */
    juce::StringArray parameterIds();

    //==============================================================================
    /** Message thread. */
    juce::MemoryBlock getState();
    /** Message thread. */
    void setState (const juce::MemoryBlock& state);
    /** Message thread. Makes the call on a new thread and pumps the message loop until it
        returns, so a plug-in that waits on its message thread meanwhile doesn't deadlock. */
    juce::MemoryBlock getStateFromOtherThread();
    void setStateFromOtherThread (const juce::MemoryBlock& state);

    /** Message thread. Runs work on a new thread (a host's own, such as the one a DAW restores
        a project from), pumping messages until it has returned. */
    static void runOnOtherThread (std::function<void()> work);

    //==============================================================================
    /** Message thread. Editor mode: opens the plug-in's editor in a real window on the X display
        (EditorWindow), replacing one opened before; nullptr with a reason when that fails. The
        window is the host's: it goes with closeEditor() or the host. */
    EditorWindow* openEditor (juce::String& error);
    /** Message thread. */
    void closeEditor();

    //==============================================================================
    /** Message thread. Dispatches messages for about that long. */
    static void pumpMessages (int milliseconds);
    /** Message thread. Pumps messages until condition() holds (true) or the timeout (false). */
    static bool waitUntil (std::function<bool()> condition, int timeoutMs);

private:
    PluginHost() = default;

    /** Audio thread. processBlock, timed. */
    void processTimed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
    /** Message thread. */
    void releaseIfPrepared();

    std::unique_ptr<juce::AudioPluginFormatManager> formats;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<EditorWindow> editorWindow;
    juce::PluginDescription pluginDescription;

    std::atomic<double> currentSampleRate { 48000.0 };
    std::atomic<int> currentBlockSize { 256 };
    bool prepared = false;

    std::thread continuousThread;
    std::atomic<bool> continuousRunning { false }, continuousShouldStop { false };
    std::atomic<int> continuousBlocks { 0 };
    std::atomic<double> longestMs { 0.0 };

    struct TransportPlayHead : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override;
    };
    TransportPlayHead transport;

    JUCE_DECLARE_NON_COPYABLE (PluginHost)
};

} // namespace KorvelTest
