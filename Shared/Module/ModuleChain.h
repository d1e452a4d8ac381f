// The audio side of the module list: the chain the audio thread runs, published whole by the
// message thread and never locked, so a block is never skipped and nothing waits on a plug-in.
#pragma once

#include "Module/DelayRing.h"
#include "Module/Limits.h"
#include "Module/MacroMappingRow.h"
#include "Module/ModuleSlot.h"
#include "Module/SmootherGeneric.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class ModuleChain : private juce::Timer
{
public:
    /** What one block runs: the slots by index (null where empty) and the macro table. Never
        changed once published, but for the slots' own audio state. */
    struct Snapshot
    {
        std::array<std::shared_ptr<ModuleSlot>, Limits::numSlots> slots;
        MacroMappingTable macros;
    };

    /** Any thread, never waits: the chain published last, kept alive while the reader lives. */
    class Reader
    {
    public:
        explicit Reader (const ModuleChain& chain);
        ~Reader();
        const Snapshot& operator*() const { return *snapshot; }
        const Snapshot* operator->() const { return snapshot; }

    private:
        const ModuleChain& chain;
        const Snapshot* snapshot;
        JUCE_DECLARE_NON_COPYABLE (Reader)
    };

    /** The rate and block size new plug-ins are prepared for, and which prepare they came from. */
    struct Config
    {
        double sampleRate = 48000.0;
        int blockSize = 32;
        juce::uint64 generation = 1;
    };

    explicit ModuleChain (juce::AudioProcessor& processor);
    ~ModuleChain() override;

    /** Any thread. The two bypass switches ("bypass_param", "individual_bypass"), read each block. */
    void setBypassValues (std::atomic<float>* shared, std::atomic<float>* own);

    /** Any thread. */
    Config getConfig() const;

    /** Message thread. The plug-in's buses set to the processor's; its channel counts. */
    void configure (juce::AudioPluginInstance& instance) const;
    /** Message thread. Makes the snapshot the chain the next block runs. A slot that is new to
        the chain and was prepared for an older rate or block size is prepared again first. */
    void publish (std::unique_ptr<Snapshot> next);

    /** Message thread, before the slot is published: its plug-in prepared for the chain's
        current rate and block size. */
    void prepareNew (ModuleSlot& slot) const;

    /** Message thread. A copy of the chain published last, to build the next one from. */
    std::unique_ptr<Snapshot> copyCurrent() const;

    /** The host's thread while it does not process: every published plug-in is prepared for the
        new rate and block size, with none of our locks held. */
    void prepare (double sampleRate, int blockSize);

    /** Audio thread. Never waits, never skips the chain. */
    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, juce::AudioPlayHead* playHead);

    /** Any thread: a view of the slots' meters opens (true) or closes (false). The audio thread
        measures only while one is open; each slot's meter starts from silence when it resumes. */
    void watchMeters (bool watching) { meterWatchers.fetch_add (watching ? 1 : -1); }

    /** Any thread. The sum of the published plug-ins' latencies, in samples. */
    int getTotalLatency() const;
    /** Any thread: the latency the bypass path makes up for, applied by the audio thread. */
    void setBypassDelay (int samples);

    /** Any thread. Keeps an object alive until no reader can still be using it. */
    void retire (std::shared_ptr<void> object);
    /** Message thread. Returns once no other thread reads what was published before the call. */
    void waitForReaders() const;

    /** The longest latency the bypass path makes up for, in samples. */
    static constexpr int maxBypassDelay = 96000 - 1;

private:
    void timerCallback() override;
    /** Any thread. Frees what no reader can reach any more. */
    void collect();
    void prepareSlot (ModuleSlot& slot, const Config& config, int channels) const;
    void processSlot (ModuleSlot& slot, int numSamples, juce::MidiBuffer& midi, bool metering);

    juce::AudioProcessor& processor;
    std::atomic<std::atomic<float>*> sharedBypass { nullptr }, ownBypass { nullptr };

    // The config is read and the chain published under this lock, so that a prepare from
    // another thread either sees a new slot or makes its publisher prepare it again.
    mutable std::mutex configLock;
    Config config;

    std::atomic<Snapshot*> current { nullptr };
    // The audio thread's snapshot while it runs a block; every other reader is counted.
    mutable std::atomic<const Snapshot*> audioSnapshot { nullptr };
    mutable std::atomic<int> readers { 0 };
    static thread_local int readDepth;

    struct Retired
    {
        std::unique_ptr<Snapshot> snapshot;
        std::shared_ptr<void> object;
    };
    /** Any thread (a host may add or remove a listener from its own). */
    void keep (Retired retiredItem);
    // Mostly the message thread's, but a host's thread may retire too.
    std::mutex retiredLock;
    std::vector<Retired> retired;

    // The audio thread's own (and the host's prepare while it does not process).
    juce::AudioBuffer<float> workBuffer, workView, stereoView;
    int maxInputChannels = 0;
    SmootherGeneric<float> bypassSmoother;
    DelayRing bypassDelay { maxBypassDelay };
    std::atomic<int> bypassDelaySamples { 0 };
    std::atomic<int> meterWatchers { 0 };
    bool metered = false; // the audio thread's: whether the last block measured

    JUCE_DECLARE_NON_COPYABLE (ModuleChain)
};
