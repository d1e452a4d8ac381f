// The Leader's processor in this process: its host parameters, buses and saved state "S".
#include "TestSupport.h"

#include "host/PluginHost.h"

#include "PluginProcessor.h"
#include "Net/Broadcast.h"
#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
// Asks the processor for its state the way a host does, into a fresh block. The tests compare
// these blocks byte for byte, so any change in what a save writes shows up as a difference.
juce::MemoryBlock stateOf (juce::AudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

struct LeaderFixture : ::testing::Test
{
    // Each test starts from a fresh data folder, made before any processor exists, so nothing
    // saved by an earlier test is there when a Leader is built.
    LeaderFixture() { KorvelTest::freshDataFolder(); }

    // Each call builds an independent processor. Several tests keep two alive at once: a source
    // that saves, and a second one that restores.
    std::unique_ptr<Leader::KorvelAudioProcessor> make() { return std::make_unique<Leader::KorvelAudioProcessor>(); }

    // Asks for the text of a normalised value, cut to 64 characters, without setting the parameter
    // to that value.
    static juce::String textOf (juce::AudioProcessorParameter* p, float normalised) { return p->getText (normalised, 64); }
};

// Turns XML text into the BinaryXml bytes a state is made of. If the text does not parse, it
// returns an empty block instead of throwing.
juce::MemoryBlock wrap (const juce::String& xml)
{
    auto element = juce::parseXML (xml);
    return element != nullptr ? BinaryXml::encode (*element) : juce::MemoryBlock();
}
} // namespace

TEST_F (LeaderFixture, declaresTheHostParametersInOrder)
{
    auto leader = make();
    const auto& params = leader->getParameters();
    // The 122 parameters are 2 bypasses, 60 per-letter parameters (10 letters times 6), 10 macros,
    // and 50 ranges (25 macros times a min and a max).
    ASSERT_EQ (params.size(), 122);

    juce::StringArray ids, names;
    for (auto* p : params)
    {
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p);
        // This is a fatal check: a parameter without an ID ends the test at once, before any ID or
        // name is compared.
        ASSERT_NE (withId, nullptr);
        ids.add (withId->getParameterID());
        names.add (p->getName (100));
    }

    juce::StringArray expectedIds { "bypass_param", "individual_bypass" }, expectedNames { "Shared Bypass", "Bypass" };
    // Each letter A..J adds six parameters after the two bypasses. So A_in sits at index 2, and
    // J_parallel_menu at 2 + 9 × 6 + 5 = 61.
    for (char letter = 'A'; letter <= 'J'; ++letter)
    {
        const juce::String l = juce::String::charToString (letter);
        for (auto [suffix, name] : { std::pair { "_in", " input gain" }, { "_power", " power" }, { "_dry", " dry" },
                                     { "_wet", " wet" }, { "_parallel", " parallel" }, { "_parallel_menu", " parallel menu" } })
        {
            expectedIds.add (l + suffix);
            expectedNames.add (l + name);
        }
    }
    // The macros carry the IDs "Param1".."Param10" while their names read "Macro 1".."Macro 10".
    // They fill indices 62..71.
    for (int j = 1; j <= 10; ++j)
    {
        expectedIds.add ("Param" + juce::String (j));
        expectedNames.add ("Macro " + juce::String (j));
    }
    // Each min is followed by its own max. Macro1_min sits at 72 and Macro1_max at 73, and so on
    // up to Macro25_max at 72 + 49 = 121.
    for (int k = 1; k <= 25; ++k)
    {
        expectedIds.add ("Macro" + juce::String (k) + "_min");
        expectedNames.add ("Macro " + juce::String (k) + " min");
        expectedIds.add ("Macro" + juce::String (k) + "_max");
        expectedNames.add ("Macro " + juce::String (k) + " max");
    }
    EXPECT_EQ (ids, expectedIds);
    EXPECT_EQ (names, expectedNames);
    EXPECT_EQ (ids[2], "A_in");
    EXPECT_EQ (ids[61], "J_parallel_menu");
}

TEST_F (LeaderFixture, parameterRangesDefaultsAndTexts)
{
    auto leader = make();
    auto& pm = leader->getParameterManager();
    auto* aIn = pm.getParameter ("A_in");

    struct TextCase
    {
        const char* id;
        float plain;
        const char* text;
    };
    // Each plain value is turned into a normalised one through the parameter's own range, then
    // read back as text. The bottom of the level range, -96 dB, reads as "-inf". Macros show whole
    // percents, so 0.257 reads as "26%". Min and max rows show two decimals.
    for (const auto& c : { TextCase { "A_in", 0.0f, "0.0dB" }, { "A_in", -96.0f, "-inf" }, { "A_in", 20.0f, "20.0dB" },
                           { "B_wet", -12.0f, "-12.0dB" }, { "A_dry", -96.0f, "-inf" }, { "Param3", 0.257f, "26%" },
                           { "Param1", 0.5f, "50%" }, { "Macro12_max", 1.0f, "1.00" }, { "Macro7_min", 0.5f, "0.50" } })
    {
        auto* p = pm.getParameter (c.id);
        ASSERT_NE (p, nullptr) << c.id;
        EXPECT_EQ (textOf (p, p->convertTo0to1 (c.plain)), c.text) << c.id << " at " << c.plain;
    }

    // Level range: 0 dB in the middle, the skew computed in single precision.
    EXPECT_NEAR (aIn->getDefaultValue(), 0.5f, 1.0e-6f);
    // The level range runs from -96 to 20 dB, a span of 116 dB, so 0 dB lies 96/116 of the way up.
    // To put 0 dB at 0.5, the skew must satisfy (96/116)^skew = 0.5, which gives skew = log 0.5 /
    // log(96/116) ≈ 3.66. Both logs are taken in float.
    EXPECT_NEAR (aIn->getNormalisableRange().skew, std::log (0.5f) / std::log (96.0f / 116.0f), 1.0e-6f);
    EXPECT_FLOAT_EQ (aIn->getValueForText ("-inf"), 0.0f);
    EXPECT_NEAR (aIn->getValueForText ("0.0dB"), 0.5f, 1.0e-6f);

    struct DefaultCase
    {
        const char* id;
        float plain;
    };
    // A fresh Leader starts every dry level at -96 dB, every power at 1, every macro at 1, and
    // every range at 0..1.
    for (const auto& c : { DefaultCase { "bypass_param", 0.0f }, { "individual_bypass", 0.0f }, { "C_in", 0.0f }, { "C_power", 1.0f },
                           { "C_dry", -96.0f }, { "C_wet", 0.0f }, { "C_parallel", 0.0f }, { "C_parallel_menu", 0.0f },
                           { "Param10", 1.0f }, { "Macro25_min", 0.0f }, { "Macro25_max", 1.0f } })
        EXPECT_NEAR (pm.getValue (c.id), c.plain, 1.0e-4f) << c.id;

    // A percent text is read as its number: 26% clamps to 1, 0.26 is 0.26.
    auto* p3 = pm.getParameter ("Param3");
    // The "%" is dropped and the number is read as it stands. "26%" becomes 26, which clamps to
    // the top of the 0..1 range, so it reads back as 1 rather than 0.26.
    EXPECT_FLOAT_EQ (p3->convertFrom0to1 (p3->getValueForText ("26%")), 1.0f);
    EXPECT_NEAR (p3->convertFrom0to1 (p3->getValueForText ("0.26")), 0.26f, 1.0e-6f);
    // The macro reports JUCE's default step count, the value a parameter without discrete steps
    // gives.
    EXPECT_EQ (p3->getNumSteps(), juce::AudioProcessor::getDefaultNumParameterSteps());
}

TEST_F (LeaderFixture, busesAndLayouts)
{
    auto leader = make();
    ASSERT_EQ (leader->getBusCount (true), 2);
    ASSERT_EQ (leader->getBusCount (false), 1);
    EXPECT_EQ (leader->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (leader->getBus (true, 1)->getName(), "Sidechain");
    EXPECT_EQ (leader->getBus (false, 0)->getName(), "Output");
    EXPECT_TRUE (leader->getBus (true, 0)->isEnabled());
    EXPECT_FALSE (leader->getBus (true, 1)->isEnabled());
    EXPECT_EQ (leader->getBus (true, 1)->getDefaultLayout(), juce::AudioChannelSet::stereo());

    // The sidechain stays stereo in every case, so only the main input and output vary. Matching
    // mono or stereo is accepted; mismatched channel counts and 5.1 are refused.
    auto layout = [] (juce::AudioChannelSet in, juce::AudioChannelSet out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses = { in, juce::AudioChannelSet::stereo() };
        l.outputBuses = { out };
        return l;
    };
    using S = juce::AudioChannelSet;
    EXPECT_TRUE (leader->checkBusesLayoutSupported (layout (S::mono(), S::mono())));
    EXPECT_TRUE (leader->checkBusesLayoutSupported (layout (S::stereo(), S::stereo())));
    EXPECT_FALSE (leader->checkBusesLayoutSupported (layout (S::mono(), S::stereo())));
    EXPECT_FALSE (leader->checkBusesLayoutSupported (layout (S::stereo(), S::mono())));
    EXPECT_FALSE (leader->checkBusesLayoutSupported (layout (S::create5point1(), S::create5point1())));
    EXPECT_EQ (leader->getLatencySamples(), 0);
    EXPECT_EQ (leader->getName(), "Korvel Leader");
}

TEST_F (LeaderFixture, savedStateOfAFreshUnregisteredLeader)
{
    auto leader = make();
    // The state is decoded as BinaryXml. A null result would mean the bytes are not in that form.
    auto root = BinaryXml::decode (stateOf (*leader));
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getTagName(), "S");
    // A Leader that has not registered yet writes exactly two root attributes, in this order: id
    // "-1" and an empty name.
    ASSERT_EQ (root->getNumAttributes(), 2);
    EXPECT_EQ (root->getAttributeName (0), "id");
    EXPECT_EQ (root->getAttributeValue (0), "-1");
    EXPECT_EQ (root->getAttributeName (1), "name");
    EXPECT_EQ (root->getAttributeValue (1), "");

    // The single child "P" holds the preset name and two trees. The parameter tree has one element
    // per host parameter, 122 in all.
    ASSERT_EQ (root->getNumChildElements(), 1);
    auto* p = root->getChildElement (0);
    EXPECT_EQ (p->getTagName(), "P");
    EXPECT_EQ (p->getStringAttribute ("currentPresetName"), "Default");
    ASSERT_EQ (p->getNumChildElements(), 2);
    EXPECT_EQ (p->getChildElement (0)->getTagName(), "ParamState");
    EXPECT_EQ (p->getChildElement (1)->getTagName(), "ModuleParamState");
    EXPECT_EQ (p->getChildElement (0)->getNumChildElements(), 122);
    EXPECT_NE (p->getChildElement (0)->getChildByAttribute ("id", "A_in"), nullptr);
}

TEST_F (LeaderFixture, saveRestoreSaveGivesTheSameBytes)
{
    juce::MemoryBlock saved;
    {
        // The source is destroyed when this scope closes, before the restore. The restore
        // therefore works from the saved bytes alone.
        auto leader = make();
        auto& pm = leader->getParameterManager();
        pm.setValue ("A_in", -12.0f);
        pm.setValue ("Param3", 0.25f);
        pm.setValue ("Macro4_max", 0.5f);
        pm.setValue ("individual_bypass", 1.0f);
        // Properties on the tree's root, which are not host parameters, must survive the round
        // trip too.
        pm.getValueTreeState().state.setProperty ("selected_bypass_mode", 1, nullptr);
        pm.getValueTreeState().state.setProperty ("scale_fac_id", 1.25, nullptr);
        saved = stateOf (*leader);
    }

    auto restored = make();
    restored->setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_NEAR (restored->getParameterManager().getValue ("A_in"), -12.0f, 1.0e-4f);
    EXPECT_NEAR (restored->getParameterManager().getValue ("Param3"), 0.25f, 1.0e-6f);
    EXPECT_EQ ((int) restored->getParameterManager().getValueTreeState().state["selected_bypass_mode"], 1);
    // The restored Leader registers again, so only its group and name may differ.
    EXPECT_EQ (KorvelTest::withoutRegistration (stateOf (*restored)), KorvelTest::withoutRegistration (saved));
}

TEST_F (LeaderFixture, badStatesChangeNothing)
{
    auto leader = make();
    // The baseline is taken after a change, so a bad state that reset the Leader to its defaults
    // would also fail the comparison.
    leader->getParameterManager().setValue ("B_wet", -3.0f);
    const auto before = stateOf (*leader);

    const auto good = before;
    const auto* g = static_cast<const char*> (good.getData());
    // Four kinds of bad data: bytes that are not BinaryXml; the first half of a valid state; a
    // valid state with four zero bytes after it; and well-formed XML under the root "A" instead of
    // "S", which tries to set B_wet to 5.
    std::vector<std::pair<const char*, juce::MemoryBlock>> cases {
        { "garbage", juce::MemoryBlock ("not a state at all", 18) },
        { "truncated", juce::MemoryBlock (g, good.getSize() / 2) },
        { "over-long", [&] { juce::MemoryBlock b (good); b.append ("\0\0\0\0", 4); return b; }() },
        { "another root", wrap ("<A id=\"3\"><P currentPresetName=\"x\"><ParamState><PARAM id=\"B_wet\" value=\"5\"/></ParamState></P></A>") },
    };
    for (auto& [what, data] : cases)
    {
        leader->setStateInformation (data.getData(), (int) data.getSize());
        // The whole saved state is compared, so a change to any parameter, tree or attribute
        // counts.
        EXPECT_EQ (stateOf (*leader), before) << what;
    }
}

TEST_F (LeaderFixture, valuesFromAStateAreKeptInRange)
{
    auto leader = make();
    // The state has no id or name attributes and no module tree, only host parameter values. The
    // list includes an ID that no parameter has.
    const auto state = wrap ("<S><P><ParamState>"
                             "<PARAM id=\"A_in\" value=\"nan\"/><PARAM id=\"B_in\" value=\"inf\"/>"
                             "<PARAM id=\"C_in\" value=\"500\"/><PARAM id=\"D_in\" value=\"-6\"/>"
                             "<PARAM id=\"Param2\" value=\"-3\"/><PARAM id=\"nobody\" value=\"1\"/>"
                             "</ParamState></P></S>");
    leader->setStateInformation (state.getData(), (int) state.getSize());

    auto& pm = leader->getParameterManager();
    // nan and inf both end at 0 dB, which is the default. 500 clamps to the top, 20 dB. -6 dB is
    // kept as it is. -3 on a macro clamps to its bottom, 0.
    EXPECT_NEAR (pm.getValue ("A_in"), 0.0f, 1.0e-4f);
    EXPECT_NEAR (pm.getValue ("B_in"), 0.0f, 1.0e-4f);
    EXPECT_NEAR (pm.getValue ("C_in"), 20.0f, 1.0e-4f);
    EXPECT_NEAR (pm.getValue ("D_in"), -6.0f, 1.0e-4f);
    EXPECT_NEAR (pm.getValue ("Param2"), 0.0f, 1.0e-6f);
    // Every parameter, not just the five named above, must hold a finite value after this restore.
    for (auto* p : leader->getParameters())
        EXPECT_TRUE (std::isfinite (p->getValue())) << p->getName (64);
}

TEST_F (LeaderFixture, aRestoreFromAnotherThreadSetsTheHostParametersAtOnceAndTheRestOnTheMessageThread)
{
    juce::MemoryBlock saved;
    {
        auto source = make();
        source->getParameterManager().setValue ("E_dry", -20.0f);
        source->getParameterManager().getValueTreeState().state.setProperty ("selected_bypass_mode", 1, nullptr);
        source->getModuleManager().setName ("Drums");
        saved = stateOf (*source);
    }

    auto leader = make();
    // The restore runs on a thread of its own and is joined before any check. Nothing has pumped
    // this thread's posted messages in between.
    std::thread ([&] { leader->setStateInformation (saved.getData(), (int) saved.getSize()); }).join();

    // The host parameters are there when the call returns; the trees wait for the message
    // thread, on which nothing has run since.
    EXPECT_NEAR (leader->getParameterManager().getValue ("E_dry"), -20.0f, 1.0e-3f);
    // The tree property and the module name are not there yet: that part of the restore waits in
    // the posted messages.
    EXPECT_FALSE (leader->getParameterManager().getValueTreeState().state.hasProperty ("selected_bypass_mode"));
    EXPECT_EQ (leader->getModuleManager().getModuleTree()["name"].toString(), "");
    // A host asking now gets the state it restored, not the old one, from any thread.
    EXPECT_EQ (stateOf (*leader), saved);
    juce::MemoryBlock fromOtherThread;
    std::thread ([&] { leader->getStateInformation (fromOtherThread); }).join();
    // Neither waits for the message thread, which has still not run the rest.
    EXPECT_EQ (KorvelTest::withoutRegistration (fromOtherThread), KorvelTest::withoutRegistration (saved));

    // This runs the posted rest of the restore on this thread, which stands in for the message
    // thread.
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (leader->getModuleManager().getModuleTree()["name"].toString(), "Drums");
    EXPECT_EQ ((int) leader->getParameterManager().getValueTreeState().state["selected_bypass_mode"], 1);
    EXPECT_NEAR (leader->getParameterManager().getValue ("E_dry"), -20.0f, 1.0e-3f);
    // Once the rest has run, the Leader has registered again, so its id and name are left out of
    // the comparison.
    EXPECT_EQ (KorvelTest::withoutRegistration (stateOf (*leader)), KorvelTest::withoutRegistration (saved));
}

TEST_F (LeaderFixture, aHostParameterChangedBetweenARestoreAndItsRestStaysAsTheHostSetIt)
{
    juce::MemoryBlock saved;
    {
        auto source = make();
        source->getParameterManager().setValue ("E_dry", -20.0f);
        source->getParameterManager().setValue ("F_wet", -6.0f);
        saved = stateOf (*source);
    }

    auto leader = make();
    std::thread ([&] { leader->setStateInformation (saved.getData(), (int) saved.getSize()); }).join();
    // A host change made after the restore returned but before its rest ran. The rest must not put
    // back the -6 dB from the saved state.
    leader->getParameterManager().setValue ("F_wet", -1.0f); // automation, before the rest ran
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_NEAR (leader->getParameterManager().getValue ("E_dry"), -20.0f, 1.0e-3f);
    EXPECT_NEAR (leader->getParameterManager().getValue ("F_wet"), -1.0f, 1.0e-3f);
}

// Restores back to back (a host browsing presets): the rest of one that has not run yet never
// runs, from whichever thread the later one comes; the later one's values and trees stay.
TEST_F (LeaderFixture, aLaterRestoreTakesThePlaceOfOneWhoseRestHasNotRun)
{
    // Each call builds a source, sets its name and dry level, saves it, and destroys it. This
    // yields two states that differ in both the name and E_dry.
    const auto stateNamed = [this] (const juce::String& name, float dry)
    {
        auto source = make();
        source->getParameterManager().setValue ("E_dry", dry);
        source->getModuleManager().setName (name);
        return stateOf (*source);
    };
    const auto first = stateNamed ("First", -20.0f), second = stateNamed ("Second", -3.0f);

    // The second restore comes either from another thread or from this thread, which runs the
    // posted messages. Each pass uses a fresh Leader.
    for (const bool secondOnTheMessageThread : { false, true })
    {
        auto leader = make();
        std::thread ([&] { leader->setStateInformation (first.getData(), (int) first.getSize()); }).join();
        if (secondOnTheMessageThread)
            leader->setStateInformation (second.getData(), (int) second.getSize());
        else
            std::thread ([&] { leader->setStateInformation (second.getData(), (int) second.getSize()); }).join();
        // The second restore's host value is in place at once, before any posted message runs.
        EXPECT_NEAR (leader->getParameterManager().getValue ("E_dry"), -3.0f, 1.0e-3f);

        ASSERT_TRUE (KorvelTest::runPostedMessages());
        // The first restore's pending rest must not run after the second one, or the name would
        // end up "First".
        EXPECT_EQ (leader->getModuleManager().getModuleTree()["name"].toString(), "Second") << secondOnTheMessageThread;
        EXPECT_NEAR (leader->getParameterManager().getValue ("E_dry"), -3.0f, 1.0e-3f);
        EXPECT_EQ (KorvelTest::withoutRegistration (stateOf (*leader)), KorvelTest::withoutRegistration (second));
    }
}

TEST_F (LeaderFixture, aStateWrittenFromAnotherThreadIsTheOneTheMessageThreadWrites)
{
    auto leader = make();
    leader->getParameterManager().setValue ("F_wet", -1.0f);
    const auto expected = stateOf (*leader);

    std::atomic<bool> done { false };
    juce::MemoryBlock fromOtherThread;
    // The save runs on another thread while waitUntil keeps this thread busy until the flag is
    // set. The result must match, byte for byte, the save made earlier on this thread.
    std::thread writer ([&] { leader->getStateInformation (fromOtherThread); done = true; });
    EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return done.load(); }, 30000));
    writer.join();
    EXPECT_EQ (fromOtherThread, expected);
}

TEST_F (LeaderFixture, destroyedBeforeAPostedRestoreRuns)
{
    juce::MemoryBlock saved;
    {
        auto source = make();
        source->getParameterManager().setValue ("G_in", 3.0f);
        // The saved state carries id "-1", so restoring it registers the Leader afresh.
        saved = stateOf (*source); // unregistered: a restore of it registers in the lowest free group
    }
    const auto restoreFromAnotherThread = [&saved] (Leader::KorvelAudioProcessor& leader)
    {
        std::thread ([&] { leader.setStateInformation (saved.getData(), (int) saved.getSize()); }).join();
    };
    // A registry the test reads directly. It starts empty, and a restored Leader that registers
    // appears in it as an entry.
    Net::Broadcast registry;

    auto leader = make();
    // The count is taken now so that only reports made from here on are compared later.
    const auto reportsBefore = Invariant::reportCount();
    restoreFromAnotherThread (*leader);
    EXPECT_NEAR (leader->getParameterManager().getValue ("G_in"), 3.0f, 1.0e-3f);
    EXPECT_TRUE (registry.getEntries().isEmpty());
    // The Leader is destroyed after the restore posted its rest, and before that rest has run.
    leader.reset();

    // The posted rest has run by now, and found no processor: nothing registered, nothing
    // reported (and under AddressSanitizer, nothing touched the deleted one).
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_TRUE (registry.getEntries().isEmpty()) << "a restore was applied to a deleted processor";
    EXPECT_EQ (Invariant::reportCount(), reportsBefore);

    // The same restore into a processor that is still there does register it.
    auto living = make();
    restoreFromAnotherThread (*living);
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    // The registration shows up in the registry only after some delay, so the test waits up to 30
    // s for exactly one entry.
    EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return registry.getEntries().size() == 1; }, 30000));
}

// The value-tree state can lose a value from its tree when it is made on a host's thread (its
// timer on the message thread races with its construction); the saved state has it anyway.
TEST_F (LeaderFixture, aParameterWhoseTreeLacksItsValueIsSavedWithItsValue)
{
    auto leader = make();
    auto& pm = leader->getParameterManager();
    // Taking a value out of the tree sets a parameter to its default, which all of them hold
    // here: nothing moves, and nothing writes the values back.
    for (auto child : pm.getValueTreeState().state)
        child.removeProperty ("value", nullptr);
    // The check is made on a copy of the tree, confirming that the removal reached it.
    ASSERT_FALSE (pm.getValueTreeState().copyState().getChild (0).hasProperty ("value"));

    auto root = BinaryXml::decode (stateOf (*leader));
    ASSERT_NE (root, nullptr);
    auto* params = root->getChildByName ("P")->getChildByName ("ParamState");
    ASSERT_EQ (params->getNumChildElements(), 122);
    for (auto* param : params->getChildWithTagNameIterator ("PARAM"))
    {
        const auto id = param->getStringAttribute ("id");
        ASSERT_TRUE (param->hasAttribute ("value")) << id;
        // Each saved value must equal the parameter's live value as a float, even though the tree
        // no longer holds it.
        EXPECT_EQ ((float) param->getDoubleAttribute ("value"), pm.getValue (id)) << id;
    }
}
