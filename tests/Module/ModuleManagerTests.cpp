// Module hosting in the Leader's processor: the list, loading from the known plug-ins, the audio
// path, and the built Leader hosting a plug-in as a DAW loads it.
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Module/ModuleManager.h"
#include "Module/Sondrak.h"
#include "Platform/BinaryXml.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

namespace
{
juce::PluginDescription describe (const juce::String& path)
{
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VST3PluginFormat().findAllTypesForFile (found, path);
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}

struct Known
{
    juce::PluginDescription gain = describe (KORVEL_FIXTURE_GAIN_VST3);
    juce::PluginDescription latency = describe (KORVEL_FIXTURE_LATENCY_VST3);
    juce::PluginDescription mono = describe (KORVEL_FIXTURE_MONO_VST3);
};

const Known& known()
{
    static Known k;
    return k;
}

struct Recorder : ModuleManager::Listener
{
    void moduleChanged (int i) override { events.add ("changed " + juce::String (i)); }
    void moduleLoaded (int i) override { events.add ("loaded " + juce::String (i)); }
    void modulesSwapped (int a, int b) override { events.add ("swapped " + juce::String (a) + " " + juce::String (b)); }
    void moduleMoved (int a, int b) override { events.add ("moved " + juce::String (a) + " " + juce::String (b)); }
    void moduleRemoved (int i) override { events.add ("removed " + juce::String (i)); }
    void moduleInserted (int i, bool r, juce::ValueTree) override { events.add ("inserted " + juce::String (i) + (r ? " replaced" : "")); }
    void stateRestored() override { events.add ("stateRestored"); }
    void allModulesChanged() override { events.add ("allModulesChanged"); }
    juce::StringArray events;
};

struct HostingFixture : ::testing::Test
{
    HostingFixture()
    {
        KorvelTest::freshDataFolder();
        Sondrak::saveCachedPlugins ({ known().gain, known().latency, known().mono });
        leader = std::make_unique<KorvelAudioProcessor>();
        leader->prepareToPlay (48000.0, 256);
        modules().addListener (&recorder);
    }
    ~HostingFixture() override { modules().removeListener (&recorder); }

    ModuleManager& modules() { return leader->getModuleManager(); }

    juce::String lettersBySlot()
    {
        juce::String result;
        for (int i = 0; i < ModuleManager::numSlots; ++i)
            result << (modules().getParamPrefix (i).isEmpty() ? "-" : modules().getParamPrefix (i));
        return result;
    }

    // Runs the host's audio through the Leader in blocks of 256 samples.
    juce::AudioBuffer<float> run (const juce::AudioBuffer<float>& input)
    {
        juce::AudioBuffer<float> out (input);
        juce::MidiBuffer midi;
        for (int start = 0; start < out.getNumSamples(); start += 256)
        {
            const auto n = juce::jmin (256, out.getNumSamples() - start);
            juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), out.getNumChannels(), start, n);
            leader->processBlock (block, midi);
        }
        return out;
    }

    static juce::AudioBuffer<float> noise (int samples, int seed = 1)
    {
        juce::Random random (seed);
        juce::AudioBuffer<float> b (2, samples);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < samples; ++i)
                b.setSample (c, i, random.nextFloat() - 0.5f);
        return b;
    }

    std::unique_ptr<KorvelAudioProcessor> leader;
    Recorder recorder;
};
} // namespace

TEST_F (HostingFixture, addRemoveAndMoveKeepTheListPackedAndTheLettersWithTheirModules)
{
    const auto uid = known().gain.uniqueId;
    ASSERT_TRUE (modules().addModule (0, uid));
    ASSERT_TRUE (modules().addModule (1, uid));
    ASSERT_TRUE (modules().addModule (2, uid));
    EXPECT_EQ (lettersBySlot(), "ABC-------");
    EXPECT_EQ (modules().getNumModules(), 3);

    recorder.events.clear();
    ASSERT_TRUE (modules().removeModule (1));
    EXPECT_EQ (lettersBySlot(), "AC--------");
    EXPECT_EQ ((int) modules().getModuleRecord (1)["module_index"], 1);
    juce::StringArray expected { "changed 1" };
    for (int i = 1; i < 9; ++i)
        expected.add ("swapped " + juce::String (i) + " " + juce::String (i + 1));
    expected.add ("removed 1");
    EXPECT_EQ (recorder.events, expected);

    ASSERT_TRUE (modules().addModule (2, uid));
    EXPECT_EQ (lettersBySlot(), "ACB-------");

    recorder.events.clear();
    ASSERT_TRUE (modules().moveModule (0, 2));
    EXPECT_EQ (lettersBySlot(), "CBA-------");
    EXPECT_EQ (recorder.events, juce::StringArray ({ "swapped 0 2", "swapped 0 1", "swapped 0 0", "moved 0 2" }));

    ASSERT_TRUE (modules().moveModule (2, 0));
    EXPECT_EQ (lettersBySlot(), "ACB-------");

    ASSERT_TRUE (modules().insertModule (1, [&] {
        juce::ValueTree r ("module");
        r.setProperty ("module_index", 1, nullptr);
        r.setProperty ("param_prefix", "D", nullptr);
        r.setProperty ("module_uid", uid, nullptr);
        return r;
    }()));
    EXPECT_EQ (lettersBySlot(), "ADCB------");

    ASSERT_TRUE (modules().addModule (0, 0)); // uid 0 removes
    EXPECT_EQ (lettersBySlot(), "DCB-------");
    EXPECT_FALSE (modules().addModule (10, uid));
    EXPECT_FALSE (modules().moveModule (0, -1));
    EXPECT_FALSE (modules().removeModule (12));
}

TEST_F (HostingFixture, aRecordThatCannotLoadLeavesNoTraceAndNoHole)
{
    const auto uid = known().gain.uniqueId;
    ASSERT_TRUE (modules().addModule (0, uid));
    ASSERT_TRUE (modules().addModule (1, uid));
    recorder.events.clear();

    juce::ValueTree unknown ("module");
    unknown.setProperty ("param_prefix", "C", nullptr);
    unknown.setProperty ("module_uid", 12345, nullptr);
    EXPECT_FALSE (modules().insertModule (0, unknown));
    EXPECT_FALSE (modules().addModule (1, 777));
    EXPECT_EQ (lettersBySlot(), "AB--------");
    EXPECT_TRUE (modules().getFreePrefixes().contains ("C"));
    EXPECT_FALSE (recorder.events.contains ("inserted 0"));
    EXPECT_FALSE (recorder.events.contains ("loaded 0"));
    EXPECT_EQ (modules().getModuleTree().getNumChildren(), 2);

    while (modules().getNumModules() < 10)
        ASSERT_TRUE (modules().addModule (modules().getNumModules(), uid));
    EXPECT_FALSE (modules().addModule (3, uid)) << "a full list takes no more";
    EXPECT_EQ (modules().getNumModules(), 10);
}

TEST_F (HostingFixture, restoringATreeDropsEveryRecordItCannotHold)
{
    const auto uid = known().gain.uniqueId;
    juce::ValueTree tree ("ModuleParamState");
    tree.setProperty ("name", "Drums", nullptr);
    auto add = [&] (int index, const char* letter, int id)
    {
        juce::ValueTree r ("module");
        r.setProperty ("module_index", index, nullptr);
        r.setProperty ("param_prefix", letter, nullptr);
        r.setProperty ("module_uid", id, nullptr);
        tree.appendChild (r, nullptr);
    };
    add (0, "B", uid);
    add (1, "C", 4242);   // not a known plug-in
    add (2, "A", uid);
    add (12, "D", uid);   // no such slot
    add (-1, "E", uid);
    add (3, "A", uid);    // letter already taken
    add (4, "Q", uid);    // not a letter of ours
    add (2, "F", uid);    // slot already taken

    modules().setState (tree);
    EXPECT_EQ (lettersBySlot(), "B-A-------");
    EXPECT_EQ (modules().getModuleTree().getNumChildren(), 2);
    EXPECT_EQ (modules().getName(), "Drums");
    EXPECT_EQ (modules().getFreePrefixes(), juce::StringArray ({ "C", "D", "E", "F", "G", "H", "I", "J" }));
    EXPECT_EQ (recorder.events.joinIntoString (","), "changed 0,loaded 0,changed 2,loaded 2,stateRestored,allModulesChanged");

    // Restoring again gives back every letter of what it unloads.
    modules().setState (juce::ValueTree ("ModuleParamState"));
    EXPECT_EQ (modules().getNumModules(), 0);
    EXPECT_EQ (modules().getFreePrefixes().size(), 10);
}

TEST_F (HostingFixture, serialOutputIsThePluginsOutput)
{
    ASSERT_TRUE (modules().addModule (0, known().gain.uniqueId));
    auto* gain = modules().getInstance (0);
    ASSERT_NE (gain, nullptr);
    gain->getParameters()[0]->setValue (0.25f); // a gain of 0.5
    // Dry and wet do nothing in serial mode.
    leader->getParameterManager().setValue ("A_dry", 0.0f);
    leader->getParameterManager().setValue ("A_wet", -20.0f);

    const auto input = noise (48000);
    const auto output = run (input);
    // After the 20 ms start-up fade the output is the plug-in's.
    for (int c = 0; c < 2; ++c)
        for (int i = 4800; i < input.getNumSamples(); i += 7)
            ASSERT_NEAR (output.getSample (c, i), input.getSample (c, i) * 0.5f, 1.0e-6f) << c << " " << i;
}

TEST_F (HostingFixture, parallelDryAroundALatencyIsExactlyAligned)
{
    ASSERT_TRUE (modules().addModule (0, known().latency.uniqueId));
    EXPECT_EQ (leader->getLatencySamples(), 100);
    auto& pm = leader->getParameterManager();
    pm.setValue ("A_parallel", 1.0f);
    pm.setValue ("A_dry", 0.0f);
    pm.setValue ("A_wet", -96.0f);

    const auto input = noise (24000, 2);
    const auto output = run (input);
    for (int i = 4800; i < input.getNumSamples(); ++i)
        ASSERT_NEAR (output.getSample (0, i), input.getSample (0, i - 100), 1.0e-6f) << i;

    pm.setValue ("A_power", 0.0f);
    leader->prepareToPlay (48000.0, 256);
    EXPECT_EQ (leader->getLatencySamples(), 100) << "a powered-off module still counts";
}

TEST_F (HostingFixture, bypassGivesTheInputDelayedByTheTotalLatency)
{
    ASSERT_TRUE (modules().addModule (0, known().latency.uniqueId));
    ASSERT_TRUE (modules().addModule (1, known().gain.uniqueId));
    ASSERT_TRUE (modules().addModule (2, known().latency.uniqueId));
    EXPECT_EQ (leader->getLatencySamples(), 200);

    for (auto id : { "bypass_param", "individual_bypass" })
    {
        leader->getParameterManager().setValue (id, 1.0f);
        const auto input = noise (24000, 3);
        const auto output = run (input);
        for (int i = 4800; i < input.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (1, i), input.getSample (1, i - 200)) << id << " " << i;
        leader->getParameterManager().setValue (id, 0.0f);
        run (noise (4800));
    }
}

TEST_F (HostingFixture, aMonoPluginFeedsBothSides)
{
    ASSERT_TRUE (modules().addModule (0, known().mono.uniqueId));
    const auto input = noise (9600, 4);
    const auto output = run (input);
    for (int i = 4800; i < input.getNumSamples(); ++i)
    {
        ASSERT_NEAR (output.getSample (0, i), input.getSample (0, i) * 0.5f, 1.0e-6f);
        ASSERT_EQ (output.getSample (1, i), output.getSample (0, i));
    }
}

TEST_F (HostingFixture, theHostedPluginsStatesTravelInTheSavedState)
{
    ASSERT_TRUE (modules().addModule (0, known().gain.uniqueId));
    modules().getInstance (0)->getParameters()[0]->setValue (0.125f);
    juce::MemoryBlock saved;
    leader->getStateInformation (saved);

    auto root = BinaryXml::decode (saved);
    ASSERT_NE (root, nullptr);
    auto* record = root->getChildByName ("P")->getChildByName ("ModuleParamState")->getChildByName ("module");
    ASSERT_NE (record, nullptr);
    EXPECT_TRUE (record->hasAttribute ("base64:proc_state"));

    KorvelAudioProcessor other;
    other.setStateInformation (saved.getData(), (int) saved.getSize());
    auto* restored = other.getModuleManager().getInstance (0);
    ASSERT_NE (restored, nullptr);
    EXPECT_NEAR (restored->getParameters()[0]->getValue(), 0.125f, 1.0e-6f);
}

namespace
{
// A VST3 host keeps a plug-in's own state base64-encoded in "IComponent" of its own wrapper; JUCE's
// plug-in side may append data of its own after ours.
juce::MemoryBlock leaderStateIn (const juce::MemoryBlock& hostState)
{
    auto head = BinaryXml::decode (hostState);
    juce::MemoryBlock component;
    if (head != nullptr && head->getChildByName ("IComponent") != nullptr)
        component.fromBase64Encoding (head->getChildByName ("IComponent")->getAllSubText());
    if (component.getSize() < 9)
        return {};
    const auto textLength = (size_t) juce::ByteOrder::littleEndianInt (static_cast<const char*> (component.getData()) + 4);
    return juce::MemoryBlock (component.getData(), juce::jmin (component.getSize(), textLength + 9));
}

juce::MemoryBlock withLeaderState (const juce::MemoryBlock& hostState, const juce::MemoryBlock& leaderState)
{
    auto head = BinaryXml::decode (hostState);
    if (head == nullptr)
        return {};
    if (auto* component = head->getChildByName ("IComponent"))
    {
        component->deleteAllTextElements();
        component->addTextElement (leaderState.toBase64Encoding());
    }
    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*head, result);
    return result;
}
} // namespace

// The built Leader, loaded as a DAW loads it, hosting the fixture its restored project names.
TEST (LeaderHosting, theBuiltLeaderSoundsLikeThePluginItHosts)
{
    KorvelTest::freshDataFolder();
    Sondrak::saveCachedPlugins ({ known().gain });

    juce::XmlElement s ("S");
    auto* tree = s.createNewChildElement ("P")->createNewChildElement ("ModuleParamState");
    auto* record = tree->createNewChildElement ("module");
    record->setAttribute ("module_index", 0);
    record->setAttribute ("param_prefix", "A");
    record->setAttribute ("module_uid", known().gain.uniqueId);

    juce::String error;
    auto host = KorvelTest::PluginHost::load (KorvelTest::leaderVst3(), error);
    ASSERT_NE (host, nullptr) << error;
    host->setState (withLeaderState (host->getState(), BinaryXml::encode (s)));
    // Until the restore is applied the host reads back the state it gave; the hosted plug-in's own
    // state ("proc_state") only appears once the Leader has loaded it.
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] {
        auto saved = BinaryXml::decode (leaderStateIn (host->getState()));
        auto* p = saved != nullptr ? saved->getChildByName ("P") : nullptr;
        auto* tree = p != nullptr ? p->getChildByName ("ModuleParamState") : nullptr;
        auto* module = tree != nullptr ? tree->getChildByName ("module") : nullptr;
        return module != nullptr && module->hasAttribute ("base64:proc_state");
    }, 5000));

    juce::AudioBuffer<float> input (2, 24000);
    juce::Random random (5);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample (c, i, random.nextFloat() - 0.5f);
    const auto output = host->process (input, false);

    auto alone = KorvelTest::PluginHost::load (juce::File (KORVEL_FIXTURE_GAIN_VST3), error);
    ASSERT_NE (alone, nullptr) << error;
    const auto expected = alone->process (input, false);
    // After the start-up fade the Leader's output is the plug-in's own.
    for (int c = 0; c < 2; ++c)
        for (int i = 4800; i < input.getNumSamples(); ++i)
            ASSERT_NEAR (output.getSample (c, i), expected.getSample (c, i), 1.0e-6f) << c << " " << i;
}

// A real third-party plug-in in a slot sounds as it does on its own.
TEST (RealPluginHosting, anLspEffectInTheLeaderSoundsAsItDoesAlone)
{
    const juce::File file ("/usr/lib/vst/lsp-plugins/compressor-stereo.so");
    if (! file.existsAsFile())
        GTEST_SKIP() << "lsp-plugins-vst is not installed";

    KorvelTest::freshDataFolder();
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VSTPluginFormat().findAllTypesForFile (found, file.getFullPathName());
    ASSERT_FALSE (found.isEmpty());
    Sondrak::saveCachedPlugins ({ *found[0] });

    KorvelAudioProcessor leader;
    leader.prepareToPlay (48000.0, 256);
    ASSERT_TRUE (leader.getModuleManager().addModule (0, found[0]->uniqueId));

    juce::AudioPluginFormatManager formats;
    formats.addFormat (new juce::VSTPluginFormat());
    juce::String error;
    auto alone = formats.createPluginInstance (*found[0], 48000.0, 256, error);
    ASSERT_NE (alone, nullptr) << error;
    alone->setBusesLayout (leader.getModuleManager().getInstance (0)->getBusesLayout());
    alone->prepareToPlay (48000.0, 256);

    juce::Random random (11);
    juce::MidiBuffer midi;
    double worst = 0.0, changed = 0.0;
    for (int block = 0; block < 100; ++block)
    {
        juce::AudioBuffer<float> a (2, 256), b (alone->getTotalNumInputChannels() > 2 ? alone->getTotalNumInputChannels() : 2, 256);
        b.clear();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 256; ++i)
            {
                const auto v = random.nextFloat() - 0.5f;
                a.setSample (c, i, v);
                b.setSample (c, i, v);
            }
        const juce::AudioBuffer<float> input (a);
        leader.processBlock (a, midi);
        alone->processBlock (b, midi);
        for (int i = 0; i < 256; ++i)
            changed = std::max (changed, (double) std::abs (b.getSample (0, i) - input.getSample (0, i)));
        if (block >= 10) // past the Leader's 20 ms start-up fade
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                    worst = std::max (worst, (double) std::abs (a.getSample (c, i) - b.getSample (c, i)));
    }
    EXPECT_LT (worst, 1.0e-6);
    EXPECT_GT (changed, 1.0e-3) << "the effect must do something for the comparison to mean anything";
}
