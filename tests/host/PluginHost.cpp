// Test harness that loads a built plug-in file the way a DAW does and drives it.
#include "PluginHost.h"

#include <chrono>

namespace KorvelTest
{

namespace
{
    using Clock = std::chrono::steady_clock;

    // Short slices keep the caller responsive to whatever the plug-in posts while we wait.
    constexpr int pumpSliceMs = 2;

    // Debug-only check that the caller is on the JUCE message thread, where the plug-in instance
    // is driven and whose dispatch loop the waits below pump.
    void assertMessageThread()
    {
        jassert (juce::MessageManager::existsAndIsCurrentThread());
    }

    // Length of one block in clock ticks, e.g. 512 samples at 48000 Hz gives 512 / 48000 ≈ 10.67
    // ms. The real-time loops sleep until start + index × this, so per-block overhead never
    // accumulates into drift.
    Clock::duration blockDuration (int blockSize, double sampleRate)
    {
        return std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSize / sampleRate));
    }

    // A JUCE VST3 plug-in publishes a hash of its string parameter ID, kept positive for hosts
    // that dislike negative IDs; this is the same derivation.
    juce::String juceVst3ParameterId (const juce::String& stringId)
    {
        // hashCode is a signed int. Casting to uint32 and clearing the top bit gives 0..2147483647
        // in decimal, e.g. a hash of -5 becomes 4294967291 & 0x7fffffff = 2147483643.
        return juce::String ((juce::uint32) stringId.hashCode() & 0x7fffffffu);
    }

    // The ID a parameter is matched and listed by: the string ID of a hosted parameter, otherwise
    // its index as text. findParameter and parameterIds share this form.
    juce::String hostedIdOf (juce::AudioProcessorParameter* p)
    {
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
            return hosted->getParameterID();

        return juce::String (p->getParameterIndex());
    }
}

//==============================================================================
std::unique_ptr<PluginHost> PluginHost::load (const juce::File& pluginFile, juce::String& error,
                                              double sampleRate, int blockSize)
{
    assertMessageThread();
    // Cleared first so a message left from an earlier call can't be mistaken for this call's
    // failure.
    error.clear();

    if (! pluginFile.exists())
    {
        error = "No such plug-in file: " + pluginFile.getFullPathName();
        return nullptr;
    }

    std::unique_ptr<PluginHost> host (new PluginHost());
    // The format manager lives as long as the host and is destroyed only after the instance it
    // created. VST3 is registered before VST2, and the formats are asked in that order below.
    host->formats = std::make_unique<juce::AudioPluginFormatManager>();
    host->formats->addFormat (new juce::VST3PluginFormat());
    host->formats->addFormat (new juce::VSTPluginFormat());

    const auto path = pluginFile.getFullPathName();
    juce::OwnedArray<juce::PluginDescription> types;

    // Every format that claims the path appends its types to the same array, so when both match,
    // the VST3 types come first.
    for (auto* format : host->formats->getFormats())
        if (format->fileMightContainThisPluginType (path))
            format->findAllTypesForFile (types, path);

    if (types.isEmpty())
    {
        error = "No VST3 or VST2 plug-in found in " + path;
        return nullptr;
    }

    // Only the first type found is hosted, even if the file holds several.
    host->pluginDescription = *types.getFirst();
    // createPluginInstance may write its own message into error; the generic one below is used
    // only when it left error empty.
    host->instance = host->formats->createPluginInstance (host->pluginDescription, sampleRate, blockSize, error);

    if (host->instance == nullptr)
    {
        if (error.isEmpty())
            error = "Could not create an instance of " + path;

        return nullptr;
    }

    // load hands back an already prepared host, so process or startAudio can be called at once.
    host->prepare (sampleRate, blockSize);
    return host;
}

PluginHost::~PluginHost()
{
    // Order matters: the editor goes before the instance, the audio thread is joined before
    // releaseResources, and the instance is destroyed before the format manager that made it.
    auto teardown = [this]
    {
        closeEditor();
        stopAudio();
        releaseIfPrepared();
        instance.reset();
        formats.reset();
    };

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        teardown();
    }
    else
    {
        // Plug-ins expect to be deleted on the message thread; this blocks until it has run there.
        juce::MessageManager::getInstance()->callFunctionOnMessageThread (
            [] (void* fn) -> void* { (*static_cast<decltype (teardown)*> (fn))(); return nullptr; },
            &teardown);
    }
}

// Dereferences without a check; every host that load returns has an instance, since load returns
// nullptr otherwise.
juce::AudioPluginInstance& PluginHost::plugin()                  { return *instance; }
const juce::PluginDescription& PluginHost::description() const   { return pluginDescription; }
juce::String PluginHost::name() const                            { return instance->getName(); }
int PluginHost::latencySamples() const                           { return instance->getLatencySamples(); }
// Rate and block size are atomics because the audio thread in process reads the rate while the
// message thread owns them.
double PluginHost::sampleRate() const                            { return currentSampleRate.load(); }
int PluginHost::blockSize() const                                { return currentBlockSize.load(); }

//==============================================================================
void PluginHost::releaseIfPrepared()
{
    // The flag keeps releaseResources from running twice, or on an instance that was never
    // prepared.
    if (prepared)
    {
        instance->releaseResources();
        prepared = false;
    }
}

void PluginHost::prepare (double newSampleRate, int newBlockSize)
{
    assertMessageThread();
    jassert (newSampleRate > 0.0 && newBlockSize > 0);

    // The continuous thread is stopped first so processBlock can't be running while resources are
    // released.
    stopAudio();
    // A prepared VST3 can't change its bus arrangement, so always start from released.
    releaseIfPrepared();

    currentSampleRate = newSampleRate;
    currentBlockSize = newBlockSize;
    // The rate and buffer details are set before prepareToPlay so the processor reports the same
    // values it was prepared with.
    instance->setRateAndBufferSizeDetails (newSampleRate, newBlockSize);
    instance->prepareToPlay (newSampleRate, newBlockSize);
    prepared = true;
}

// The layout is changed only on a released instance. It is then re-prepared at the current rate
// and block size whether or not the layout was accepted; the return value says which.
bool PluginHost::setLayout (const juce::AudioProcessor::BusesLayout& layout)
{
    assertMessageThread();
    stopAudio();
    releaseIfPrepared();
    const auto applied = instance->setBusesLayout (layout);
    prepare (currentSampleRate, currentBlockSize);
    return applied;
}

// Runs the same release and re-prepare cycle as setLayout, even though it only asks.
bool PluginHost::supportsLayout (const juce::AudioProcessor::BusesLayout& layout)
{
    assertMessageThread();
    stopAudio();
    releaseIfPrepared();
    const auto supported = instance->checkBusesLayoutSupported (layout);
    prepare (currentSampleRate, currentBlockSize);
    return supported;
}

//==============================================================================
void PluginHost::processTimed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Keeps the longest wall time of a single processBlock. process and startAudio reset it, and
    // each refuses to run beside the other thread, so only one thread updates it at a time.
    const auto start = Clock::now();
    instance->processBlock (buffer, midi);
    const auto ms = std::chrono::duration<double, std::milli> (Clock::now() - start).count();

    if (ms > longestMs.load())
        longestMs = ms;
}

juce::AudioBuffer<float> PluginHost::process (const juce::AudioBuffer<float>& input, bool realTime)
{
    return process (input, juce::MidiBuffer(), realTime);
}

juce::AudioBuffer<float> PluginHost::process (const juce::AudioBuffer<float>& input, const juce::MidiBuffer& midi,
                                              bool realTime)
{
    assertMessageThread();

    // One audio thread at a time: a running or still unjoined continuous thread makes process
    // return an empty buffer.
    if (continuousRunning.load() || continuousThread.joinable())
    {
        jassertfalse; // stopAudio() first: one audio thread at a time
        return {};
    }

    const int length = input.getNumSamples();
    const int block = currentBlockSize;
    const int numIns = instance->getTotalNumInputChannels();
    const int numOuts = instance->getTotalNumOutputChannels();
    // Input channels beyond the plug-in's inputs are dropped; any it lacks stay silent from
    // work.clear().
    const int channelsIn = juce::jmin (numIns, input.getNumChannels());
    const int mainOuts = instance->getMainBusNumOutputChannels();
    const auto period = blockDuration (block, currentSampleRate);

    // Only the main bus outputs are returned, at the input's length; other output channels are
    // computed and discarded.
    juce::AudioBuffer<float> output (mainOuts, length);
    output.clear();
    // One buffer serves as both input and output of processBlock, so it gets the larger of the two
    // channel counts.
    juce::AudioBuffer<float> work (juce::jmax (numIns, numOuts), block);
    juce::MidiBuffer blockMidi;
    // Space is reserved up front so copying each block's events shouldn't need to grow the buffer
    // on the audio thread.
    blockMidi.ensureSize ((size_t) midi.data.size() + 1024);

    longestMs = 0.0;
    std::atomic<bool> finished { false };

    // Everything the audio thread touches is either read-only here or only read back after join().
    std::thread audio ([&]
    {
        const auto start = Clock::now();

        for (int pos = 0, index = 0; pos < length; pos += block, ++index)
        {
            // The last block may be short: 1000 samples with a block of 512 run as 512, then 488.
            const int n = juce::jmin (block, length - pos);

            if (realTime)
                std::this_thread::sleep_until (start + index * period);

            // avoidReallocating keeps the allocation when the short last block shrinks the buffer.
            work.setSize (work.getNumChannels(), n, false, false, true);
            work.clear();

            for (int ch = 0; ch < channelsIn; ++ch)
                work.copyFrom (ch, 0, input, ch, pos, n);

            blockMidi.clear();
            // Takes the events in [pos, pos + n) and shifts them to block time, e.g. an event at
            // 700 with pos 512 lands at 188.
            blockMidi.addEvents (midi, pos, n, -pos);

            processTimed (work, blockMidi);

            for (int ch = 0; ch < mainOuts; ++ch)
                output.copyFrom (ch, pos, work, ch, 0, n);
        }

        // Real time means the call lasts as long as the audio, the last block included.
        if (realTime)
            std::this_thread::sleep_until (start + std::chrono::duration_cast<Clock::duration> (
                                               std::chrono::duration<double> (length / currentSampleRate.load())));

        // Set only after the closing sleep, so the loop below keeps pumping for the whole run.
        finished = true;
    });

    // The message thread pumps events instead of blocking in join, so anything the plug-in posts
    // or waits on there during processing still runs.
    while (! finished.load())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (pumpSliceMs);

    audio.join();
    return output;
}

double PluginHost::longestBlockMs() const
{
    return longestMs.load();
}

//==============================================================================
void PluginHost::startAudio (std::function<void (juce::AudioBuffer<float>&)> fillInput)
{
    assertMessageThread();
    stopAudio();

    const int block = currentBlockSize;
    const auto period = blockDuration (block, currentSampleRate);
    // Only one buffer is used, sized like work in process; it never carries MIDI events.
    const int channels = juce::jmax (instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());

    longestMs = 0.0;
    continuousBlocks = 0;
    continuousShouldStop = false;
    // Marked running before the thread starts, so isAudioRunning and stopAudio see it running at
    // once.
    continuousRunning = true;

    // fillInput runs on the audio thread, once per block, on a cleared buffer; an empty function
    // leaves the input silent.
    continuousThread = std::thread ([this, fill = std::move (fillInput), block, period, channels]
    {
        juce::AudioBuffer<float> work (channels, block);
        juce::MidiBuffer midi;
        midi.ensureSize (1024);
        const auto start = Clock::now();

        for (int index = 0; ! continuousShouldStop.load(); ++index)
        {
            std::this_thread::sleep_until (start + index * period);

            work.clear();
            midi.clear();

            if (fill)
                fill (work);

            processTimed (work, midi);
            ++continuousBlocks;
        }

        // The thread's last step; stopAudio waits for this before joining.
        continuousRunning = false;
    });
}

void PluginHost::stopAudio()
{
    assertMessageThread();

    // Returns when no thread was started or it was already joined, so prepare, setLayout and the
    // destructor can call this at any point.
    if (! continuousThread.joinable())
        return;

    // The thread sees the flag only between blocks, so up to one more block may still be
    // processed.
    continuousShouldStop = true;

    while (continuousRunning.load())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (pumpSliceMs);

    continuousThread.join();
}

// Reports only that the transport is playing; every other position field stays unset.
juce::Optional<juce::AudioPlayHead::PositionInfo> PluginHost::TransportPlayHead::getPosition() const
{
    PositionInfo position;
    position.setIsPlaying (true);
    return position;
}

void PluginHost::setTransportPlaying (bool playing)
{
    assertMessageThread();
    // The play head is swapped only when no continuous thread is running, since processBlock may
    // read it.
    jassert (! isAudioRunning());
    instance->setPlayHead (playing ? &transport : nullptr);
}

bool PluginHost::isAudioRunning() const
{
    return continuousRunning.load();
}

int PluginHost::blocksProcessed() const
{
    return continuousBlocks.load();
}

//==============================================================================
juce::AudioProcessorParameter* PluginHost::findParameter (const juce::String& paramId)
{
    assertMessageThread();
    const auto& params = instance->getParameters();

    // Lookup order: the exact hosted ID, then the JUCE VST3 hash of the given string (so a test
    // can pass the plug-in's own string ID), then the display name.
    for (auto* p : params)
        if (hostedIdOf (p) == paramId)
            return p;

    if (pluginDescription.pluginFormatName == "VST3")
    {
        const auto derived = juceVst3ParameterId (paramId);

        for (auto* p : params)
            if (hostedIdOf (p) == derived)
                return p;
    }

    for (auto* p : params)
        if (p->getName (1024) == paramId)
            return p;

    return nullptr;
}

void PluginHost::setParameter (const juce::String& paramId, float normalisedValue)
{
    if (auto* p = findParameter (paramId))
    {
        // The set is wrapped in a change gesture. A missing parameter asserts in debug builds and
        // is otherwise ignored.
        p->beginChangeGesture();
        p->setValueNotifyingHost (normalisedValue);
        p->endChangeGesture();
        return;
    }

    jassertfalse; // no such parameter
}

float PluginHost::getParameter (const juce::String& paramId)
{
    if (auto* p = findParameter (paramId))
        return p->getValue();

    // -1 lies outside the normalised 0..1 range, so it marks an ID that wasn't found.
    return -1.0f;
}

juce::StringArray PluginHost::parameterIds()
{
    assertMessageThread();
    juce::StringArray ids;

    // IDs in parameter order, in the form findParameter tries first.
    for (auto* p : instance->getParameters())
        ids.add (hostedIdOf (p));

    return ids;
}

//==============================================================================
juce::MemoryBlock PluginHost::getState()
{
    assertMessageThread();
    juce::MemoryBlock state;
    instance->getStateInformation (state);
    return state;
}

void PluginHost::setState (const juce::MemoryBlock& state)
{
    assertMessageThread();
    instance->setStateInformation (state.getData(), (int) state.getSize());
}

juce::MemoryBlock PluginHost::getStateFromOtherThread()
{
    juce::MemoryBlock state;
    // The call runs off the message thread while the message thread keeps pumping, so state work
    // the plug-in hands back to it can finish.
    runOnOtherThread ([this, &state] { instance->getStateInformation (state); });
    return state;
}

void PluginHost::setStateFromOtherThread (const juce::MemoryBlock& state)
{
    // state is captured by reference; that holds because runOnOtherThread doesn't return until the
    // thread has joined.
    runOnOtherThread ([this, &state] { instance->setStateInformation (state.getData(), (int) state.getSize()); });
}

void PluginHost::runOnOtherThread (std::function<void()> work)
{
    assertMessageThread();
    std::atomic<bool> finished { false };

    std::thread other ([&]
    {
        work();
        finished = true;
    });

    // The same pump-then-join wait as process, with the same reason.
    while (! finished.load())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (pumpSliceMs);

    other.join();
}

//==============================================================================
EditorWindow* PluginHost::openEditor (juce::String& error)
{
    assertMessageThread();
    // One editor per host: opening again closes the previous window first.
    closeEditor();
    editorWindow = EditorWindow::open (*instance, pluginDescription.pluginFormatName, error);
    return editorWindow.get();
}

float PluginHost::gainOfASine()
{
    // A 0.25 amplitude sine stepping 0.05 rad per sample, a period of about 126 samples, on both
    // channels.
    juce::AudioBuffer<float> input (2, 4096);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample (c, i, 0.25f * std::sin ((float) i * 0.05f));
    const auto out = process (input, false);
    const auto half = input.getNumSamples() / 2;
    // RMS ratio over the second half only (samples 2048 to 4095) of channel 0, so latency and
    // start-up in the first half don't count. A value of 1 means unity gain.
    return out.getRMSLevel (0, half, half) / input.getRMSLevel (0, half, half);
}

void PluginHost::closeEditor()
{
    assertMessageThread();
    editorWindow.reset();
}

//==============================================================================
void PluginHost::pumpMessages (int milliseconds)
{
    assertMessageThread();
    // Negative durations are clamped to 0.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (juce::jmax (0, milliseconds));
}

bool PluginHost::waitUntil (std::function<bool()> condition, int timeoutMs)
{
    assertMessageThread();
    // The condition is checked before each pump and once more at the deadline. With a timeout of 0
    // it is checked twice and nothing is pumped.
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

    for (;;)
    {
        if (condition())
            return true;

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();

        if (left <= 0)
            return condition();

        // Each slice is at most pumpSliceMs and never runs past the deadline.
        juce::MessageManager::getInstance()->runDispatchLoopUntil ((int) juce::jmin<long long> (left, pumpSliceMs));
    }
}

} // namespace KorvelTest
