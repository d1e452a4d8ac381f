// One hosted plug-in with everything the audio path keeps for it: its gains, dry path and meter.
#pragma once

#include "Module/DelayRing.h"
#include "Module/SmoothedGain.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <vector>

class ModuleMeter;

struct ModuleSlot
{
    /** The longest latency the dry path makes up for, in samples. */
    static constexpr int maxDryDelay = 48000 - 1;

    ModuleSlot();
    ~ModuleSlot();

    /** Host thread while it does not process, or the message thread before the slot is
        published: the slot's own audio state for a new rate and block size. */
    void prepare (double sampleRate, int blockSize, int channels);

    std::unique_ptr<juce::AudioPluginInstance> instance;
    /** Registered on the plug-in, and unregistered only when the slot goes: until then the
        audio thread may still be running the plug-in, and JUCE reads its listener list there. */
    juce::AudioProcessorListener* listener = nullptr;
    std::shared_ptr<ModuleMeter> meter;
    juce::String name;

    // The audio thread's own, once the slot is published.
    juce::AudioBuffer<float> dryBuffer;
    std::vector<float> inputMagnitudes; // the meter's input side, until the output is known
    SmoothedGain dryGain, wetGain, inputGain;
    DelayRing dryDelay { maxDryDelay };

    // The module's letter and its host parameters' values, for the audio thread.
    char letter = 0;
    std::atomic<float>* inputDb = nullptr;
    std::atomic<float>* power = nullptr;
    std::atomic<float>* dryDb = nullptr;
    std::atomic<float>* wetDb = nullptr;
    std::atomic<float>* parallel = nullptr;

    /** The generation of the chain's rate and block size the plug-in was last prepared for. */
    std::atomic<juce::uint64> preparedFor { 0 };

    JUCE_DECLARE_NON_COPYABLE (ModuleSlot)
};
