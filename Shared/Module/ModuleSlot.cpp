/*
 * Readies a slot's gain smoothers, dry delay, meter and buffers for a new rate and block size, and
 * unregisters its listener from the plug-in on destruction.
 */
#include "Module/ModuleSlot.h"

#include "Module/ModuleMeter.h"

ModuleSlot::ModuleSlot() = default;
ModuleSlot::~ModuleSlot()
{
    if (instance != nullptr && listener != nullptr)
        instance->removeListener (listener);
}

void ModuleSlot::prepare (double sampleRate, int blockSize, int channels)
{
    for (auto* gain : { &dryGain, &wetGain, &inputGain })
        gain->smoother.setSampleRate ((float) sampleRate);
    dryDelay.reset();
    if (meter != nullptr)
        meter->setSampleRate ((float) sampleRate);
    // jmax keeps the buffers at least one channel and one sample even when zero is passed; the
    // last flag avoids reallocating when shrinking.
    dryBuffer.setSize (juce::jmax (1, channels), juce::jmax (1, blockSize), false, false, true);
    inputMagnitudes.resize ((size_t) juce::jmax (1, blockSize));
}
