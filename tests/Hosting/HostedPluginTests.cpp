// The fixtures seen through the harness, and our VST2 interface spoken by a bare VST2 host.
#include "TestSupport.h"

#include "host/PluginHost.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pluginterfaces/vst2.x/aeffectx.h>

using KorvelTest::PluginHost;

TEST (Fixtures, behaveAsTheHostingTestsExpect)
{
    juce::String error;
    // Sample i is (i + 1) / 1024, negated on channel 1, so every sample is nonzero and distinct
    // and a shift shows. With the 100-sample latency, output 100 equals input 0 (1/1024), and
    // output 1023 equals input 923.
    juce::AudioBuffer<float> ramp (2, 1024);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < ramp.getNumSamples(); ++i)
            ramp.setSample (c, i, (float) (i + 1) / 1024.0f * (c == 0 ? 1.0f : -1.0f));

    auto latency = PluginHost::load (juce::File (KorvelTest::Built::fixtureLatencyVst3), error);
    ASSERT_NE (latency, nullptr) << error;
    // The latency fixture must report 100 samples and delay the audio by exactly that much, with
    // silence before.
    EXPECT_EQ (latency->latencySamples(), 100);
    const auto delayed = latency->process (ramp, false);
    EXPECT_EQ (delayed.getSample (0, 99), 0.0f);
    EXPECT_EQ (delayed.getSample (0, 100), ramp.getSample (0, 0));
    EXPECT_EQ (delayed.getSample (1, 1023), ramp.getSample (1, 923));

    auto gain = PluginHost::load (juce::File (KorvelTest::Built::fixtureGainVst3), error);
    ASSERT_NE (gain, nullptr) << error;
    gain->setParameter ("gain", 0.25f); // 0..2: a gain of 0.5
    const auto halved = gain->process (ramp, false);
    EXPECT_FLOAT_EQ (halved.getSample (0, 1000), ramp.getSample (0, 1000) * 0.5f);

    auto mono = PluginHost::load (juce::File (KorvelTest::Built::fixtureMonoVst3), error);
    ASSERT_NE (mono, nullptr) << error;
    // A stereo request for the mono fixture must be refused, and the plug-in keeps one input
    // channel.
    auto layout = mono->plugin().getBusesLayout();
    layout.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    EXPECT_FALSE (mono->supportsLayout (layout));
    EXPECT_EQ (mono->plugin().getTotalNumInputChannels(), 1);

    auto synth = PluginHost::load (juce::File (KorvelTest::Built::fixtureSynthVst3), error);
    ASSERT_NE (synth, nullptr) << error;
    EXPECT_TRUE (synth->description().isInstrument);
}

namespace
{
// Counts audioMasterIOChanged calls. It is atomic because the wrapper calls from its own message
// thread while the test reads it.
std::atomic<int> ioChangedCalls { 0 };

// The smallest host the wrapper accepts: it reports version 2400, counts IOChanged, and answers 0
// to every other opcode.
VstIntPtr bareHost (AEffect*, int opcode, int, VstIntPtr, void*, float)
{
    if (opcode == audioMasterVersion)
        return 2400;
    if (opcode == audioMasterIOChanged)
        ++ioChangedCalls;
    return 0;
}
} // namespace

// A JUCE VST2 plug-in built on our interface adapter tells the host of a latency change with the
// opcode real hosts know (FST leaves it as a placeholder).
TEST (Vst2Interface, aLatencyChangeReachesTheHostAsIOChanged)
{
    // Loaded directly with RTLD_LOCAL, so the plug-in's symbols are not mixed with the test
    // binary's, and no JUCE hosting code is involved.
    void* module = ::dlopen (KorvelTest::Built::fixtureLatencyChangeVst2, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (module, nullptr) << ::dlerror();
    using Main = AEffect* (*) (audioMasterCallback);
    auto entry = reinterpret_cast<Main> (::dlsym (module, "VSTPluginMain"));
    ASSERT_NE (entry, nullptr);

    auto* effect = entry (&bareHost);
    ASSERT_NE (effect, nullptr);
    EXPECT_EQ (effect->magic, kEffectMagic);
    // Open, sample rate, block size, then switched on, in the order hosts call them.
    effect->dispatcher (effect, effOpen, 0, 0, nullptr, 0.0f);
    effect->dispatcher (effect, effSetSampleRate, 0, 0, nullptr, 48000.0f);
    effect->dispatcher (effect, effSetBlockSize, 0, 64, nullptr, 0.0f);
    effect->dispatcher (effect, effMainsChanged, 0, 1, nullptr, 0.0f);

    // The wrapper tells the host from its own message thread.
    EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([] { return ioChangedCalls.load() > 0; }, 30000));
    // After the change, initialDelay reads 64, which equals the block size given above.
    EXPECT_EQ (effect->initialDelay, 64);

    // Switched off before it is closed.
    effect->dispatcher (effect, effMainsChanged, 0, 0, nullptr, 0.0f);
    effect->dispatcher (effect, effClose, 0, 0, nullptr, 0.0f);
}
