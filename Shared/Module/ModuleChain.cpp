/*
 * Runs the module chain on the audio thread without locks. The message thread builds a Snapshot,
 * and publish swaps it into an atomic pointer. The old Snapshot goes to a retired list, which
 * collect frees only when no counted Reader exists and the audio thread's hazard pointer does not
 * name it; a timer retries every 20 ms while anything waits there. prepare bumps a generation
 * under configLock, so publish can tell whether a new slot missed the latest prepare and prepare
 * it again. process copies the host buffer into a work buffer and runs each slot's input gain,
 * plug-in, dry/wet mix and meter. It then writes the result back, or crossfades it against a
 * latency-delayed copy of the host's input when bypassed.
 */
#include "Module/ModuleChain.h"

#include "Module/ModuleMeter.h"
#include "Parameter/ParameterTexts.h"
#include "Platform/Invariant.h"

#include <algorithm>
#include <iterator>
#include <thread>

// Counts the Readers this thread currently holds, so waitForReaders can leave out this thread's
// own reads and wait only for other threads'.
thread_local int ModuleChain::readDepth = 0;

namespace
{
// Room the work buffer keeps from a prepare on, so that a module of up to this many channels
// joins without the audio thread allocating.
constexpr int preparedChannels = 8;
// How often, in milliseconds, the timer retries freeing retired items while any remain.
constexpr int collectPeriodMs = 20;

// A smoother that has landed on its target gives the target for every later step: whole blocks
// then take the fast path with exactly the values the per-sample path would give.
bool settle (SmootherGeneric<float>& smoother, float target)
{
    // An exact comparison: a smoother still approaching its target keeps the per-sample path.
    if (smoother.current != target)
        return false;
    smoother.previous = target;
    return true;
}

void applyGain (SmoothedGain& gain, juce::AudioBuffer<float>& buffer, int channels, int numSamples)
{
    // Settled: the block is scaled by the constant target in one vector call per channel, or left
    // untouched at unity gain.
    if (settle (gain.smoother, gain.target))
    {
        if (gain.target != 1.0f)
            for (int c = 0; c < channels; ++c)
                juce::FloatVectorOperations::multiply (buffer.getWritePointer (c), gain.target, numSamples);
        return;
    }
    // Ramping: one gain step per sample, shared by left and right so both sides get the same gain;
    // only the first two channels are ramped here.
    auto* left = buffer.getWritePointer (0);
    auto* right = channels > 1 ? buffer.getWritePointer (1) : nullptr;
    for (int s = 0; s < numSamples; ++s)
    {
        const auto g = gain.smoother.step (gain.target);
        left[s] *= g;
        if (right != nullptr)
            right[s] *= g;
    }
}

const float* rightOrNull (const juce::AudioBuffer<float>& buffer)
{
    return buffer.getNumChannels() > 1 ? buffer.getReadPointer (1) : nullptr;
}
} // namespace

//==============================================================================
ModuleChain::Reader::Reader (const ModuleChain& owner) : chain (owner)
{
    // Counted before the load: whoever frees a retired chain sees this reader first.
    chain.readers.fetch_add (1);
    ++readDepth;
    // A snapshot loaded after the count cannot be freed under this reader: collect frees only
    // while the count is zero, and the published chain is never in the retired list.
    snapshot = chain.current.load();
}

ModuleChain::Reader::~Reader()
{
    --readDepth;
    chain.readers.fetch_sub (1);
}

//==============================================================================
ModuleChain::ModuleChain (juce::AudioProcessor& owner) : processor (owner)
{
    // An empty chain from the start, so process and readers never find a null pointer.
    current.store (new Snapshot());
    // A provisional rate until the host's prepare sets the real one with the same 20 ms fade time.
    bypassSmoother.setSampleRate (48000.0f);
    bypassSmoother.timeMs = 20.0f;
    bypassSmoother.updateCoefficient();
    // Not bypassed from the first block on: a chain that has nothing to fade from passes its
    // input through bit for bit.
    bypassSmoother.current = bypassSmoother.previous = 1.0f;
}

ModuleChain::~ModuleChain()
{
    // Stopped first, so no timer callback runs collect on a chain being destroyed.
    stopTimer();
    // Nothing processes any more: the host stops the audio before it destroys the plug-in.
    retired.clear();
    // The published snapshot was never retired, so it is deleted here.
    delete current.exchange (nullptr);
}

void ModuleChain::setBypassValues (std::atomic<float>* shared, std::atomic<float>* own)
{
    sharedBypass.store (shared);
    ownBypass.store (own);
}

ModuleChain::Config ModuleChain::getConfig() const
{
    // Under the lock, a caller gets the rate, block size and generation of a single prepare.
    const std::lock_guard<std::mutex> sl (configLock);
    return config;
}

void ModuleChain::configure (juce::AudioPluginInstance& instance) const
{
    // The plug-in gets the processor's whole bus layout if it accepts it; otherwise it gets only a
    // main input and a main output with the processor's main channel sets.
    const auto layout = processor.getBusesLayout();
    if (instance.checkBusesLayoutSupported (layout))
        instance.setBusesLayout (layout);
    else
    {
        juce::AudioProcessor::BusesLayout mainOnly;
        mainOnly.inputBuses.add (processor.getChannelLayoutOfBus (true, 0));
        mainOnly.outputBuses.add (processor.getChannelLayoutOfBus (false, 0));
        instance.setBusesLayout (mainOnly);
    }
}

void ModuleChain::prepareSlot (ModuleSlot& slot, const Config& with, int channels) const
{
    auto& instance = *slot.instance;
    // Released before its buses change and it is prepared again for the new config.
    instance.releaseResources();
    configure (instance);
    instance.prepareToPlay (with.sampleRate, with.blockSize);
    // The slot's own buffers get the larger of the chain's channel count and the plug-in's widest
    // side, e.g. a 2-channel chain and a 6-input plug-in give 6.
    slot.prepare (with.sampleRate, with.blockSize, juce::jmax (channels, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels()));
    // The stamp publish compares with config.generation to find slots that missed a prepare.
    slot.preparedFor.store (with.generation);
}

void ModuleChain::prepareNew (ModuleSlot& slot) const
{
    // Sized for the processor's wider side, the same count prepare uses.
    prepareSlot (slot, getConfig(), juce::jmax (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels()));
}

std::unique_ptr<ModuleChain::Snapshot> ModuleChain::copyCurrent() const
{
    // Copies the slots' shared pointers, so the copy shares its slots and plug-ins with the
    // published chain.
    return std::make_unique<Snapshot> (*current.load());
}

void ModuleChain::keep (Retired retiredItem)
{
    {
        const std::lock_guard<std::mutex> sl (retiredLock);
        retired.push_back (std::move (retiredItem));
    }
    // Collected at once: with no counted reader the item may be freed right here; otherwise the
    // timer retries.
    collect();
}

void ModuleChain::publish (std::unique_ptr<Snapshot> next)
{
    jassert (next != nullptr);
    // The chain published at entry: only slots absent from it count as new.
    const auto* published = current.load();
    const auto isNew = [published] (const std::shared_ptr<ModuleSlot>& slot)
    {
        return slot != nullptr && std::find (published->slots.begin(), published->slots.end(), slot) == published->slots.end();
    };

    Snapshot* previous = nullptr;
    for (;;)
    {
        Config with;
        std::vector<ModuleSlot*> stale;
        {
            // Reading the generation and swapping the pointer under configLock orders this against
            // prepare, which bumps the generation under the same lock before reading the chain.
            // Either prepare reads the new chain and prepares its slots, or this loop sees the new
            // generation and prepares them itself.
            const std::lock_guard<std::mutex> sl (configLock);
            with = config;
            for (auto& slot : next->slots)
                if (isNew (slot) && slot->preparedFor.load() != config.generation)
                    stale.push_back (slot.get());
            if (stale.empty())
            {
                // The old chain is handed to keep once the lock is released.
                previous = current.exchange (next.release());
                break;
            }
        }
        // The host prepared meanwhile: its prepare did not see these, so they catch up here,
        // outside the lock.
        const auto channels = juce::jmax (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
        // Stamped with the generation read above; if another prepare bumped it meanwhile, the next
        // pass finds these slots stale again.
        for (auto* slot : stale)
            prepareSlot (*slot, with, channels);
    }

    // Only the previous snapshot is retired: its slots are shared pointers, so a slot still held
    // by another snapshot or the manager outlives it.
    keep ({ std::unique_ptr<Snapshot> (previous), nullptr });
}

void ModuleChain::retire (std::shared_ptr<void> object)
{
    keep ({ nullptr, std::move (object) });
}

// Spins with yields until the count of all readers falls to this thread's own readDepth; a reader
// another thread opens after the call sees only what is published by then.
void ModuleChain::waitForReaders() const
{
    // This thread's own reading (a listener removed from inside an event) cannot be waited for.
    while (readers.load() > readDepth)
        std::this_thread::yield();
}

void ModuleChain::collect()
{
    // Freed outside the lock: a slot that goes deletes its plug-in.
    std::vector<Retired> freeable;
    // freeable was declared before the guard, so it is destroyed after the guard releases the
    // lock.
    const std::lock_guard<std::mutex> sl (retiredLock);
    // Only with no counted reader: a Reader loads the current pointer after counting itself, so
    // none can hold a retired snapshot while the count is zero.
    if (readers.load() == 0)
    {
        // The audio thread is not counted: the snapshot its hazard names stays retired, while
        // plain objects and every other snapshot move to freeable.
        const auto* inAudio = audioSnapshot.load();
        const auto stillRead = std::stable_partition (retired.begin(), retired.end(), [inAudio] (const Retired& r)
                                                      { return r.snapshot != nullptr && r.snapshot.get() == inAudio; });
        std::move (stillRead, retired.end(), std::back_inserter (freeable));
        retired.erase (stillRead, retired.end());
    }

    // The timer runs only while something waits, polling every collectPeriodMs.
    if (retired.empty())
        stopTimer();
    else if (! isTimerRunning())
        startTimer (collectPeriodMs);
}

void ModuleChain::timerCallback()
{
    collect();
}

//==============================================================================
void ModuleChain::prepare (double sampleRate, int blockSize)
{
    Config with;
    {
        // Bumped under configLock, so a publish in progress sees the new generation and prepares
        // its new slots itself.
        const std::lock_guard<std::mutex> sl (configLock);
        config.sampleRate = sampleRate;
        config.blockSize = juce::jmax (1, blockSize);
        ++config.generation;
        with = config;
    }

    // The Reader keeps the chain alive while its plug-ins are prepared, with no lock held.
    const Reader chain (*this);
    const auto channels = juce::jmax (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
    // E.g. a stereo chain gets 8 channels; a 10-channel plug-in widens it to 10.
    int widest = juce::jmax (channels, preparedChannels);
    for (auto& slot : chain->slots)
        if (slot != nullptr)
        {
            prepareSlot (*slot, with, channels);
            widest = juce::jmax (widest, slot->instance->getTotalNumInputChannels(), slot->instance->getTotalNumOutputChannels());
        }

    // Existing storage is reused where it fits; its contents are not kept.
    workBuffer.setSize (widest, with.blockSize, false, false, true);
    bypassSmoother.setSampleRate ((float) sampleRate);
    bypassSmoother.timeMs = 20.0f;
    bypassSmoother.updateCoefficient();
    bypassDelay.reset();
}

int ModuleChain::getTotalLatency() const
{
    const Reader chain (*this);
    int total = 0;
    for (auto& slot : chain->slots)
        if (slot != nullptr)
            total += slot->instance->getLatencySamples();
    return total;
}

void ModuleChain::setBypassDelay (int samples)
{
    // Clamped to 0..maxBypassDelay, the size the bypass ring was built with.
    bypassDelaySamples.store (juce::jlimit (0, maxBypassDelay, samples));
}

//==============================================================================
void ModuleChain::processSlot (ModuleSlot& slot, int numSamples, juce::MidiBuffer& midi, bool metering)
{
    // Both are dereferenced below; a slot without them is skipped and leaves the block unchanged.
    if (slot.power == nullptr || slot.meter == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("slot without parameters or meter");
        return;
    }

    // Parameters are stored as floats; 0.5 is the switch point, so a boolean's 0 and 1 map to off
    // and on.
    const bool powered = slot.power->load() >= 0.5f;
    const bool isParallel = slot.parallel->load() >= 0.5f;
    slot.inputGain.target = ParameterTexts::dbToGain (slot.inputDb->load());

    // channels covers the whole work view and mixChannels its first two: input gain, the dry mix
    // and the meters cover only those.
    const auto channels = workView.getNumChannels();
    const auto mixChannels = juce::jmin (channels, 2);
    applyGain (slot.inputGain, workView, mixChannels, numSamples);

    // Only a host that exceeds the block size it announced makes these allocate.
    const bool mixesDry = powered && isParallel;
    if (mixesDry && (slot.dryBuffer.getNumChannels() < channels || slot.dryBuffer.getNumSamples() < numSamples))
        slot.dryBuffer.setSize (channels, numSamples, false, false, true);
    if (metering && slot.inputMagnitudes.size() < (size_t) numSamples)
        slot.inputMagnitudes.resize ((size_t) numSamples);
    // Only read when metering, after the resize above.
    auto* inputMagnitudes = slot.inputMagnitudes.data();
    if (metering)
        ModuleMeter::magnitudesOf (workView.getReadPointer (0), rightOrNull (workView), inputMagnitudes, numSamples);
    if (mixesDry)
        for (int c = 0; c < channels; ++c)
            slot.dryBuffer.copyFrom (c, 0, workView, c, 0, numSamples);

    auto& instance = *slot.instance;
    // The plug-in sees the full work view when its input count equals the chain's widest input
    // count or it has more than two channels; otherwise it sees the stereo view of the first one
    // or two channels.
    const auto pluginChannels = juce::jmax (instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    // A plug-in of more than two channels always gets every channel it processes.
    auto& target = (instance.getTotalNumInputChannels() == maxInputChannels || pluginChannels > 2) ? workView : stereoView;

    if (powered)
        instance.processBlock (target, midi);
    else
        instance.processBlockBypassed (target, midi);

    // A plug-in narrower than the stereo view, such as a mono one in a stereo chain, fills only
    // channel 0; copying it to channel 1 puts its output on both sides.
    if (instance.getTotalNumInputChannels() < stereoView.getNumChannels())
        workView.copyFrom (1, 0, workView, 0, 0, numSamples);

    if (! powered)
    {
        // Unpowered: the meter is given the input with no output channels.
        if (metering)
            slot.meter->pushBlock (inputMagnitudes, nullptr, nullptr, numSamples);
        return;
    }

    if (! isParallel)
    {
        if (metering)
            slot.meter->pushBlock (inputMagnitudes, workView.getReadPointer (0), rightOrNull (workView), numSamples);
        return;
    }

    // The dry signal waits for the plug-in's latency, in place in the dry buffer.
    const auto delay = juce::jlimit (0, ModuleSlot::maxDryDelay, instance.getLatencySamples());
    // Each dry channel runs through the ring in place, read and written at the same pointer; a
    // mono chain also feeds its left channel to the ring's channel 1, with no destination there.
    const auto* dryLeft = slot.dryBuffer.getReadPointer (0);
    slot.dryDelay.process (0, dryLeft, slot.dryBuffer.getWritePointer (0), numSamples, delay);
    slot.dryDelay.process (1, channels > 1 ? slot.dryBuffer.getReadPointer (1) : dryLeft,
                           channels > 1 ? slot.dryBuffer.getWritePointer (1) : nullptr, numSamples, delay);
    slot.dryDelay.advance (numSamples);

    slot.dryGain.target = ParameterTexts::dbToGain (slot.dryDb->load());
    slot.wetGain.target = ParameterTexts::dbToGain (slot.wetDb->load());

    const auto* delayedLeft = slot.dryBuffer.getReadPointer (0);
    const auto* delayedRight = channels > 1 ? slot.dryBuffer.getReadPointer (1) : delayedLeft;
    auto* wetLeft = workView.getWritePointer (0);
    auto* wetRight = channels > 1 ? workView.getWritePointer (1) : nullptr;
    // out = w * wet + d * delayed dry for each sample, each gain stepping its own smoother; e.g. w
    // and d both at 1 give the plug-in's output plus the latency-aligned input.
    for (int s = 0; s < numSamples; ++s)
    {
        const auto d = slot.dryGain.smoother.step (slot.dryGain.target);
        const auto w = slot.wetGain.smoother.step (slot.wetGain.target);
        wetLeft[s] = w * wetLeft[s] + d * delayedLeft[s];
        if (wetRight != nullptr)
            wetRight[s] = w * wetRight[s] + d * delayedRight[s];
    }
    if (metering)
        slot.meter->pushBlock (inputMagnitudes, wetLeft, wetRight, numSamples);
}

void ModuleChain::process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, juce::AudioPlayHead* playHead)
{
    // The hazard is set before it is checked: a publisher that retired this chain meanwhile
    // either sees it, or this thread sees the newer chain and takes that one.
    const Snapshot* chain = nullptr;
    do
    {
        chain = current.load();
        audioSnapshot.store (chain);
    } while (current.load() != chain);

    const int numSamples = buffer.getNumSamples();
    // Recomputed each block from the processor and every slot; processSlot reads maxInputChannels
    // to choose a plug-in's view.
    maxInputChannels = processor.getTotalNumInputChannels();
    auto maxOutputChannels = processor.getTotalNumOutputChannels();
    for (auto& slot : chain->slots)
        if (slot != nullptr)
        {
            maxInputChannels = juce::jmax (maxInputChannels, slot->instance->getTotalNumInputChannels());
            maxOutputChannels = juce::jmax (maxOutputChannels, slot->instance->getTotalNumOutputChannels());
            // Each plug-in is given the host's playhead every block when the host supplies one.
            if (playHead != nullptr)
                slot->instance->setPlayHead (playHead);
        }

    const auto channels = juce::jmax (maxInputChannels, maxOutputChannels);
    // With no channels or no samples the host's buffer is left as it came.
    if (channels > 0 && numSamples > 0)
    {
        // Only a module wider than any before, or a host exceeding its announced block, allocates.
        if (workBuffer.getNumChannels() < channels || workBuffer.getNumSamples() < numSamples)
            workBuffer.setSize (juce::jmax (channels, workBuffer.getNumChannels()), juce::jmax (numSamples, workBuffer.getNumSamples()),
                                false, false, true);
        // Views, not copies: both point at the work buffer's first channels for this block's
        // length.
        workView.setDataToReferTo (workBuffer.getArrayOfWritePointers(), channels, numSamples);
        stereoView.setDataToReferTo (workBuffer.getArrayOfWritePointers(), juce::jmin (channels, 2), numSamples);

        // Channels the host does not supply, needed by a wider plug-in, start silent.
        for (int c = 0; c < channels; ++c)
        {
            if (c < buffer.getNumChannels())
                workView.copyFrom (c, 0, buffer, c, 0, numSamples);
            else
                workView.clear (c, 0, numSamples);
        }

        const auto* shared = sharedBypass.load();
        const auto* own = ownBypass.load();
        const bool bypassed = (shared != nullptr && shared->load() != 0.0f) || (own != nullptr && own->load() != 0.0f);

        // Measuring is most of what a slot costs of its own; nobody looks at a closed view.
        const bool metering = meterWatchers.load (std::memory_order_relaxed) > 0;
        for (auto& slot : chain->slots)
            if (slot != nullptr)
            {
                // Metering resumes after a block without it, so old peaks are cleared first.
                if (metering && ! metered && slot->meter != nullptr)
                    slot->meter->reset();
                processSlot (*slot, numSamples, midi, metering);
            }
        metered = metering;

        // The host's input, delayed by the chain's latency, is what the bypass fades to.
        const auto channelsOut = juce::jmin (channels, 2, buffer.getNumChannels());
        const auto gainTarget = bypassed ? 0.0f : 1.0f;
        // Settled means the fade has ended at its target: fully wet (1) or fully bypassed (0).
        const bool settled = settle (bypassSmoother, gainTarget);
        const auto delay = bypassDelaySamples.load();
        for (int c = 0; c < channelsOut; ++c)
            bypassDelay.process (c, buffer.getReadPointer (c), settled && ! bypassed ? nullptr : buffer.getWritePointer (c), numSamples, delay);
        bypassDelay.advance (numSamples);

        // Settled and bypassed needs nothing more: the buffer already holds the delayed input.
        if (settled && ! bypassed)
        {
            for (int c = 0; c < channelsOut; ++c)
                buffer.copyFrom (c, 0, workView, c, 0, numSamples);
        }
        else if (! settled)
        {
            // A per-sample crossfade: g moves toward gainTarget, so at g = 0.25 the output is 0.75
            // of the delayed input plus 0.25 of the chain.
            for (int s = 0; s < numSamples; ++s)
            {
                const auto g = bypassSmoother.step (gainTarget);
                for (int c = 0; c < channelsOut; ++c)
                    buffer.setSample (c, s, buffer.getSample (c, s) * (1.0f - g) + g * workView.getSample (c, s));
            }
        }
    }

    // Cleared after the block, so collect may free the snapshot this block ran.
    audioSnapshot.store (nullptr);
}
