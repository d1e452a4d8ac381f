// The built Leader files (VST3 bundle and VST2 .so), loaded and driven as a DAW does.
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Platform/BinaryXml.h"

#include <gtest/gtest.h>

using KorvelTest::PluginHost;

namespace
{
struct Build
{
    const char* format;
    juce::File (*file)();
};

class LeaderPlugin : public ::testing::TestWithParam<Build>
{
protected:
    void SetUp() override
    {
        KorvelTest::freshDataFolder();
        host = load();
        ASSERT_NE (host, nullptr) << loadError;
    }

    std::unique_ptr<PluginHost> load()
    {
        return PluginHost::load (GetParam().file(), loadError, 48000.0, 256);
    }

    static juce::AudioBuffer<float> noise (int channels, int samples, int seed)
    {
        juce::Random random (seed);
        juce::AudioBuffer<float> buffer (channels, samples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);
        return buffer;
    }

    static bool identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int channels)
    {
        if (a.getNumSamples() != b.getNumSamples() || a.getNumChannels() < channels || b.getNumChannels() < channels)
            return false;
        for (int c = 0; c < channels; ++c)
            if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
                return false;
        return true;
    }

    juce::String loadError;
    std::unique_ptr<PluginHost> host;
};

// The main buses as given, any further input bus (the sidechain) off unless asked for.
juce::AudioProcessor::BusesLayout layoutOf (juce::AudioProcessor& plugin, juce::AudioChannelSet in, juce::AudioChannelSet out,
                                            bool sidechain = false)
{
    auto layout = plugin.getBusesLayout();
    for (int i = 0; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference (i) = i == 0 ? in : (sidechain ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled());
    layout.outputBuses.getReference (0) = out;
    return layout;
}
} // namespace

TEST_P (LeaderPlugin, presentsItselfAsTheLeader)
{
    auto& plugin = host->plugin();
    EXPECT_EQ (host->name(), "Korvel Leader");
    EXPECT_EQ (host->description().manufacturerName, "Ombrel Audio");
    EXPECT_TRUE (host->description().version.startsWith ("1.0.3")) << host->description().version;
    EXPECT_FALSE (host->description().isInstrument);
    EXPECT_EQ (host->latencySamples(), 0);
    EXPECT_FALSE (plugin.acceptsMidi());

    // Two stereo input buses (main, sidechain) and one stereo output, in both formats.
    ASSERT_EQ (plugin.getBusCount (true), 2);
    ASSERT_EQ (plugin.getBusCount (false), 1);
    EXPECT_EQ (plugin.getBus (false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (plugin.getBus (true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (plugin.getBus (true, 1)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    if (juce::String (GetParam().format) == "VST3")
    {
        // VST2 names pins, not buses, and cannot switch a bus off: only a VST3 host sees these.
        EXPECT_EQ (plugin.getBus (true, 0)->getName(), "Input");
        EXPECT_EQ (plugin.getBus (true, 1)->getName(), "Sidechain");
        EXPECT_FALSE (plugin.getBus (true, 1)->isEnabled());
        EXPECT_EQ (plugin.getBus (false, 0)->getName(), "Output");
    }
}

TEST_P (LeaderPlugin, acceptsMonoAndStereoOnly)
{
    using S = juce::AudioChannelSet;
    auto& p = host->plugin();
    EXPECT_TRUE (host->supportsLayout (layoutOf (p, S::stereo(), S::stereo(), true)));
    if (juce::String (GetParam().format) == "VST2")
        GTEST_SKIP() << "a VST2 host cannot change the layout of a plug-in that has a sidechain bus";

    EXPECT_TRUE (host->supportsLayout (layoutOf (p, S::stereo(), S::stereo())));
    EXPECT_TRUE (host->supportsLayout (layoutOf (p, S::mono(), S::mono())));
    EXPECT_FALSE (host->supportsLayout (layoutOf (p, S::mono(), S::stereo())));
    EXPECT_FALSE (host->supportsLayout (layoutOf (p, S::create5point1(), S::create5point1())));
}

TEST_P (LeaderPlugin, passesAudioThroughUnchanged)
{
    const auto input = noise (2, 48000 / 4, 7);
    const auto output = host->process (input, true);
    ASSERT_EQ (output.getNumChannels(), 2);
    EXPECT_TRUE (identical (input, output, 2));

    if (juce::String (GetParam().format) == "VST3")
    {
        ASSERT_TRUE (host->setLayout (layoutOf (host->plugin(), juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono())));
        const auto mono = noise (1, 4096, 8);
        EXPECT_TRUE (identical (mono, host->process (mono, false), 1));
    }
}

TEST_P (LeaderPlugin, showsExactlyTheHostParametersInOrder)
{
    const auto& params = host->plugin().getParameters();
    ASSERT_EQ (params.size(), 122);
    EXPECT_EQ (params[0]->getName (64), "Shared Bypass");
    EXPECT_EQ (params[1]->getName (64), "Bypass");
    EXPECT_EQ (params[2]->getName (64), "A input gain");
    EXPECT_EQ (params[61]->getName (64), "J parallel menu");
    EXPECT_EQ (params[62]->getName (64), "Macro 1");
    EXPECT_EQ (params[71]->getName (64), "Macro 10");
    EXPECT_EQ (params[72]->getName (64), "Macro 1 min");
    EXPECT_EQ (params[121]->getName (64), "Macro 25 max");

    struct Case
    {
        int index;
        float normalised;
        const char* text;
    };
    EXPECT_NEAR (params[2]->getValue(), 0.5f, 1.0e-4f);
    EXPECT_NEAR (params[4]->getValue(), 0.0f, 1.0e-6f);   // A dry starts silent
    EXPECT_NEAR (params[62]->getValue(), 1.0f, 1.0e-6f);  // Macro 1 starts at 1
    EXPECT_EQ (params[95]->getCurrentValueAsText(), "1.00");

    // The text a host shows for the current value (all a VST2 host can ask for).
    for (auto c : { Case { 2, 0.5f, "0.0dB" }, { 2, 0.0f, "-inf" }, { 2, 1.0f, "20.0dB" }, { 5, 0.5f, "0.0dB" },
                    { 64, 0.257f, "26%" }, { 95, 0.5f, "0.50" } })
    {
        params[c.index]->setValueNotifyingHost (c.normalised);
        EXPECT_EQ (params[c.index]->getCurrentValueAsText(), c.text) << c.index << " at " << c.normalised;
    }

    if (juce::String (GetParam().format) == "VST3")
        EXPECT_NEAR (params[2]->getValueForText ("-inf"), 0.0f, 1.0e-6f);
}

TEST_P (LeaderPlugin, stateSurvivesTheHostAndBadDataChangesNothing)
{
    auto& params = host->plugin().getParameters();
    params[2]->setValueNotifyingHost (0.25f);
    params[66]->setValueNotifyingHost (0.75f);
    host->process (noise (2, 1024, 3), false); // lets the host-side changes reach the plug-in
    const auto saved = host->getState();
    ASSERT_GT (saved.getSize(), 0u);

    auto fresh = load();
    ASSERT_NE (fresh, nullptr) << loadError;
    fresh->setState (saved); // the host parameters are there when it returns
    EXPECT_NEAR (fresh->plugin().getParameters()[2]->getValue(), 0.25f, 1.0e-3f);
    EXPECT_NEAR (fresh->plugin().getParameters()[66]->getValue(), 0.75f, 1.0e-3f);
    // The restored Leader registers again: only its group and name may differ.
    const auto sameAsSaved = [&saved] (const juce::MemoryBlock& state)
    {
        return KorvelTest::withoutRegistration (KorvelTest::pluginStateIn (state))
            == KorvelTest::withoutRegistration (KorvelTest::pluginStateIn (saved));
    };
    const auto again = fresh->getState();
    EXPECT_TRUE (sameAsSaved (again));

    // Refused when it is restored. The registration is left out of the comparison: the restore
    // before it renews it on the plug-in's message thread whenever that runs.
    juce::MemoryBlock garbage ("\x01\x02\x03 nothing a Leader wrote", 26);
    fresh->setState (garbage);
    EXPECT_TRUE (sameAsSaved (fresh->getState()));

    // From another thread, the way some hosts restore a project.
    auto third = load();
    ASSERT_NE (third, nullptr) << loadError;
    third->setStateFromOtherThread (saved);
    EXPECT_TRUE (sameAsSaved (third->getStateFromOtherThread()));
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return std::abs (third->plugin().getParameters()[2]->getValue() - 0.25f) < 1.0e-3f; }, 30000));
}

INSTANTIATE_TEST_SUITE_P (Builds, LeaderPlugin,
                          ::testing::Values (Build { "VST3", &KorvelTest::leaderVst3 }, Build { "VST2", &KorvelTest::leaderVst2 }),
                          [] (const auto& info) { return std::string (info.param.format); });

// A real third-party VST2 plug-in hosted through our VST2 interface adapter: under
// AddressSanitizer this catches any layout JUCE and the adapter disagree on.
TEST (Vst2Hosting, aDebianPluginLoadsAndProcesses)
{
    const juce::File reverb ("/usr/lib/lxvst/DragonflyRoomReverb-vst.so");
    if (! reverb.existsAsFile())
        GTEST_SKIP() << "dragonfly-reverb-vst is not installed";

    juce::String error;
    auto host = PluginHost::load (reverb, error);
    ASSERT_NE (host, nullptr) << error;
    EXPECT_EQ (host->description().pluginFormatName, "VST");
    EXPECT_TRUE (host->supportsLayout (layoutOf (host->plugin(), juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo())));

    juce::AudioBuffer<float> impulse (2, 24000);
    impulse.clear();
    impulse.setSample (0, 0, 1.0f);
    impulse.setSample (1, 0, 1.0f);
    const auto out = host->process (impulse, false);
    EXPECT_GT (out.getRMSLevel (0, 0, out.getNumSamples()), 0.0f);
}
