// Module hosting in the Leader's processor: the list, loading from the known plug-ins, the audio
// path, and the built Leader hosting a plug-in as a DAW loads it.
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Net/NetTestSupport.h"
#include "Module/Limits.h"
#include "Module/ModuleManager.h"
#include "Module/ModuleSlot.h"
#include "Platform/BinaryXml.h"
#include "Scan/Sondrak.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>


namespace
{
using KorvelTest::describeVst3;

// Descriptions of the three built fixture plug-ins, which the tests put in the plug-in cache and
// pass to the manager by unique id.
struct Known
{
    juce::PluginDescription gain = describeVst3 (KorvelTest::Built::fixtureGainVst3);
    juce::PluginDescription latency = describeVst3 (KorvelTest::Built::fixtureLatencyVst3);
    juce::PluginDescription mono = describeVst3 (KorvelTest::Built::fixtureMonoVst3);
};

const Known& known()
{
    // A function-local static is built on the first call only, so each fixture is described once
    // per test run and every test shares the same descriptions.
    static Known k;
    return k;
}

// Turns each list callback into one string in the order it arrives, so a test can compare the
// exact sequence of notifications with an expected StringArray.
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

// Each test starts from a fresh data folder whose plug-in cache holds exactly the three fixtures,
// so addModule can resolve their ids and no other id; the Leader is prepared at 48000 Hz with
// 256-sample blocks.
struct HostingFixture : ::testing::Test
{
    HostingFixture()
    {
        KorvelTest::freshDataFolder();
        Sondrak::saveCachedPlugins ({ known().gain, known().latency, known().mono });
        leader = std::make_unique<Leader::KorvelAudioProcessor>();
        leader->prepareToPlay (48000.0, 256);
        // The recorder is attached only after the Leader is built, so whatever construction
        // reports is not in its events.
        modules().addListener (&recorder);
    }
    // This needs a live Leader; the window test destroys it on purpose and builds a new one at its
    // end so this still has a manager to detach from.
    ~HostingFixture() override { modules().removeListener (&recorder); }

    ModuleManager& modules() { return leader->getModuleManager(); }

    // One character per slot, the module's letter or "-" for a slot with no prefix; three modules
    // in the first slots read "ABC-------" in the ten-character strings these tests expect.
    juce::String lettersBySlot()
    {
        juce::String result;
        for (int i = 0; i < Limits::numSlots; ++i)
            result << (modules().getParamPrefix (i).isEmpty() ? "-" : modules().getParamPrefix (i));
        return result;
    }

    // Runs the host's audio through the Leader in blocks of 256 samples.
    juce::AudioBuffer<float> run (const juce::AudioBuffer<float>& input)
    {
        // The copy is processed in place: each block below is a view onto this buffer's channels,
        // starting at `start`, so the results land in `out`.
        juce::AudioBuffer<float> out (input);
        juce::MidiBuffer midi;
        for (int start = 0; start < out.getNumSamples(); start += 256)
        {
            // The last block is shorter when the length is not a multiple of 256: 24000 samples
            // give 93 full blocks and one of 192.
            const auto n = juce::jmin (256, out.getNumSamples() - start);
            juce::AudioBuffer<float> block (out.getArrayOfWritePointers(), out.getNumChannels(), start, n);
            // The same empty MIDI buffer is passed to every block.
            leader->processBlock (block, midi);
        }
        return out;
    }

    static juce::AudioBuffer<float> noise (int samples, int seed = 1)
    {
        // A fixed seed makes the noise repeatable, so the input can be regenerated and compared
        // sample by sample.
        juce::Random random (seed);
        juce::AudioBuffer<float> b (2, samples);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < samples; ++i)
                b.setSample (c, i, random.nextFloat() - 0.5f);
        return b;
    }

    std::unique_ptr<Leader::KorvelAudioProcessor> leader;
    Recorder recorder;
};
} // namespace

TEST_F (HostingFixture, addRemoveAndMoveKeepTheListPackedAndTheLettersWithTheirModules)
{
    const auto uid = known().gain.uniqueId;
    // Each new module takes the lowest free letter, so three additions give A, B and C in order.
    ASSERT_TRUE (modules().addModule (0, uid));
    ASSERT_TRUE (modules().addModule (1, uid));
    ASSERT_TRUE (modules().addModule (2, uid));
    EXPECT_EQ (lettersBySlot(), "ABC-------");
    EXPECT_EQ (modules().getNumModules(), 3);

    recorder.events.clear();
    // Removing a middle module packs the list: C moves down into slot 1.
    ASSERT_TRUE (modules().removeModule (1));
    EXPECT_EQ (lettersBySlot(), "AC--------");
    // The record now in slot 1 carries its new index, not the index it was saved with.
    EXPECT_EQ ((int) modules().getModuleRecord (1)["module_index"], 1);
    // A removal is reported as a change to the slot, then adjacent swaps carrying it towards the
    // end of the slots, then the removal itself.
    juce::StringArray expected { "changed 1" };
    for (int i = 1; i < 9; ++i)
        expected.add ("swapped " + juce::String (i) + " " + juce::String (i + 1));
    expected.add ("removed 1");
    EXPECT_EQ (recorder.events, expected);

    // The freed letter B is reused by the next module even though it now sits after C.
    ASSERT_TRUE (modules().addModule (2, uid));
    EXPECT_EQ (lettersBySlot(), "ACB-------");

    recorder.events.clear();
    // Moving slot 0 to slot 2 shifts the modules between them down by one; listeners get the swaps
    // in the order expected below, then one moved event.
    ASSERT_TRUE (modules().moveModule (0, 2));
    EXPECT_EQ (lettersBySlot(), "CBA-------");
    EXPECT_EQ (recorder.events, juce::StringArray ({ "swapped 0 2", "swapped 0 1", "swapped 0 0", "moved 0 2" }));

    // Moving back reverses it, restoring the earlier order.
    ASSERT_TRUE (modules().moveModule (2, 0));
    EXPECT_EQ (lettersBySlot(), "ACB-------");

    // Inserting a record at slot 1 shifts every module from there one slot right; the record's own
    // letter D is kept rather than a free one being picked.
    ASSERT_TRUE (modules().insertModule (1, [&] {
        juce::ValueTree r ("module");
        r.setProperty ("module_index", 1, nullptr);
        r.setProperty ("param_prefix", "D", nullptr);
        r.setProperty ("module_uid", uid, nullptr);
        return r;
    }()));
    EXPECT_EQ (lettersBySlot(), "ADCB------");

    // Slot 0's module goes and the rest pack down, as with removeModule.
    ASSERT_TRUE (modules().addModule (0, 0)); // uid 0 removes
    EXPECT_EQ (lettersBySlot(), "DCB-------");
    // Slot 10 lies past the last slot, so the addition is refused; a move to a negative slot and a
    // removal from slot 12 are refused too.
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
    // A view of the tree never sees a record come and go again.
    struct TreeWatcher : juce::ValueTree::Listener
    {
        void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override { ++added; }
        void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override { ++removed; }
        int added = 0, removed = 0;
    } watcher;
    // A listener on the tree itself shows whether a record was briefly added and taken out again,
    // which the recorder's events alone would not reveal.
    auto tree = modules().getModuleTree();
    tree.addListener (&watcher);

    juce::ValueTree unknown ("module");
    unknown.setProperty ("param_prefix", "C", nullptr);
    unknown.setProperty ("module_uid", 12345, nullptr);
    // Uid 12345 is not in the cache, so the insert fails; the record's letter C must not be
    // claimed.
    EXPECT_FALSE (modules().insertModule (0, unknown));
    // Uid 777 is unknown as well, so the addition fails and slot 1 keeps B.
    EXPECT_FALSE (modules().addModule (1, 777));
    EXPECT_EQ (lettersBySlot(), "AB--------");
    // C is still free, so nothing was reserved for the record that failed to load.
    EXPECT_TRUE (modules().getFreePrefixes().contains ("C"));
    EXPECT_FALSE (recorder.events.contains ("inserted 0"));
    EXPECT_FALSE (recorder.events.contains ("loaded 0"));
    EXPECT_EQ (modules().getModuleTree().getNumChildren(), 2);
    EXPECT_EQ (watcher.added, 0);
    EXPECT_EQ (watcher.removed, 0);
    tree.removeListener (&watcher);

    // Filling up to ten modules at the end of the list, each addition landing in the first empty
    // slot.
    while (modules().getNumModules() < 10)
        ASSERT_TRUE (modules().addModule (modules().getNumModules(), uid));
    // A full list refuses even an addition into an occupied slot that would otherwise shift the
    // rest along.
    EXPECT_FALSE (modules().addModule (3, uid)) << "a full list takes no more";
    EXPECT_EQ (modules().getNumModules(), 10);
}

// A replace or a move that cannot be done changes nothing and tells nobody, so a Leader sends
// its Followers nothing either; only a module is replaced or moved, never an empty slot.
TEST_F (HostingFixture, aReplaceOrMoveThatCannotBeDoneChangesNothing)
{
    const auto uid = known().gain.uniqueId;
    ASSERT_TRUE (modules().addModule (0, uid));
    ASSERT_TRUE (modules().addModule (1, uid));
    ASSERT_TRUE (modules().addModule (2, uid));
    // A macro mapping row pointing at module B; every failed attempt below must leave it pointing
    // at B, and the mapping row counts as one child of the module tree.
    modules().setMacroMapping (0, 0, 'B', 0, false);
    // Kept to check that no failed attempt rebuilds the middle module's plug-in instance.
    auto* middle = modules().getInstance (1);

    // Builds a record for slot 1 with the given letter and plug-in id, the shape replaceModule
    // takes.
    const auto record = [&] (const char* letter, int id)
    {
        juce::ValueTree r ("module");
        r.setProperty ("module_index", 1, nullptr);
        r.setProperty ("param_prefix", letter, nullptr);
        r.setProperty ("module_uid", id, nullptr);
        return r;
    };
    struct Case
    {
        const char* what;
        std::function<bool()> attempt;
    };
    // Each case is refused either because the new plug-in or letter cannot be used, or because the
    // slot is empty or out of range; slots 3 and up are empty here.
    const Case cases[] = {
        { "replace by a plug-in nobody knows", [&] { return modules().replaceModuleByUid (1, 777); } },
        { "replace by a record of an unknown plug-in", [&] { return modules().replaceModule (1, record ("B", 777)); } },
        { "replace by a record with another module's letter", [&] { return modules().replaceModule (1, record ("A", uid)); } },
        { "replace by a record without a letter", [&] { return modules().replaceModule (1, record ("", uid)); } },
        { "replace into an empty slot", [&] { return modules().replaceModuleByUid (4, uid); } },
        { "replace a record into an empty slot", [&] { return modules().replaceModule (3, record ("D", uid)); } },
        { "replace into slot 10", [&] { return modules().replaceModuleByUid (10, uid); } },
        { "move from an empty slot", [&] { return modules().moveModule (5, 1); } },
        { "move from the slot after the last", [&] { return modules().moveModule (3, 0); } },
        { "move to slot 10", [&] { return modules().moveModule (0, 10); } },
    };
    for (const auto& c : cases)
    {
        // Names the failing case in the gtest output, since all cases share the same assertions.
        SCOPED_TRACE (c.what);
        recorder.events.clear();
        EXPECT_FALSE (c.attempt());
        EXPECT_EQ (lettersBySlot(), "ABC-------");
        EXPECT_EQ (modules().getInstance (1), middle);
        EXPECT_EQ (modules().getNumModules(), 3);
        // Four children: the three module records plus the macro mapping row.
        EXPECT_EQ (modules().getModuleTree().getNumChildren(), 4) << "three records and the mapping row";
        // Seven of the ten letters stay free; a failed attempt that claimed a letter would shrink
        // this list.
        EXPECT_EQ (modules().getFreePrefixes(), juce::StringArray ({ "D", "E", "F", "G", "H", "I", "J" }));
        EXPECT_EQ (modules().getMacroMappings()[0].pluginInstance, 'B');
        EXPECT_TRUE (recorder.events.isEmpty()) << recorder.events.joinIntoString (", ");
    }

    // The failed replace left no letter behind: the next module takes "D", not "B".
    ASSERT_TRUE (modules().addModule (3, uid));
    // D was still the lowest free letter, so no failed replace held on to one.
    EXPECT_EQ (lettersBySlot(), "ABCD------");

    // A replace that works keeps the letter, drops the old module's mapping rows and changes the
    // plug-in in one step.
    recorder.events.clear();
    // Swapping the gain plug-in for the latency one in slot 1, keeping the slot and its letter.
    ASSERT_TRUE (modules().replaceModuleByUid (1, known().latency.uniqueId));
    EXPECT_EQ (lettersBySlot(), "ABCD------");
    EXPECT_EQ ((int) modules().getModuleRecord (1)["module_uid"], known().latency.uniqueId);
    // The mapping that pointed at B is dropped, so its instance reads -1.
    EXPECT_EQ (modules().getMacroMappings()[0].pluginInstance, -1);
    // A successful replace notifies twice as a change, then a load, then an insert flagged as
    // replacing.
    EXPECT_EQ (recorder.events, juce::StringArray ({ "changed 1", "changed 1", "loaded 1", "inserted 1 replaced" }));
    // The latency fixture reports 100 samples, and the Leader's latency follows the hosted
    // plug-ins'.
    EXPECT_EQ (leader->getLatencySamples(), 100);

    // A move onto an empty slot takes the module to the end of the list, which stays packed.
    ASSERT_TRUE (modules().moveModule (0, 7));
    EXPECT_EQ (lettersBySlot(), "BCDA------");
}

TEST_F (HostingFixture, aRemovalRequestAlwaysSucceeds)
{
    ASSERT_TRUE (modules().addModule (0, known().gain.uniqueId));
    // Uid 0 asks for a removal, which reports success even for slots out of range (12, -1), an
    // empty slot (5), and the occupied slot 0.
    for (const int index : { 12, -1, 5, 0 })
        EXPECT_TRUE (modules().addModule (index, 0)) << index;
    EXPECT_EQ (modules().getNumModules(), 0);
}

// Every name the list takes is told once: the Leader sends one ListName for it.
TEST_F (HostingFixture, eachNameTheListTakesIsToldOnce)
{
    struct Names : ModuleManager::Listener
    {
        void nameChanged (juce::String name) override { heard.add (name); }
        juce::StringArray heard;
    } names;
    modules().addListener (&names);
    // Drains the messages posted during setup so that only each step's own name notification is
    // counted.
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    names.heard.clear();

    // A restorable list state with the given name, or with no name property when passed null.
    const auto treeNamed = [] (const char* name)
    {
        juce::ValueTree tree ("ModuleParamState");
        if (name != nullptr)
            tree.setProperty ("name", name, nullptr);
        return tree;
    };
    struct Step
    {
        const char* what;
        std::function<void()> act;
        const char* name; // what the list is called afterwards, and told once
    };
    // Each step names the list, even to the name it already has, and must be told exactly once;
    // restoring a tree without a name leaves the list named "" and emptying it names it "Default".
    const Step steps[] = {
        { "a new name", [&] { modules().setName ("Drums"); }, "Drums" },
        { "the same name again", [&] { modules().setName ("Drums"); }, "Drums" },
        { "an empty name", [&] { modules().setName (""); }, "" },
        { "a restored tree with a name", [&] { modules().setState (treeNamed ("Bass")); }, "Bass" },
        { "a restored tree with the same name", [&] { modules().setState (treeNamed ("Bass")); }, "Bass" },
        { "a restored tree without a name", [&] { modules().setState (treeNamed (nullptr)); }, "" },
        { "a restored tree without a name again", [&] { modules().setState (treeNamed (nullptr)); }, "" },
        { "a restored tree with an empty name", [&] { modules().setState (treeNamed ("")); }, "" },
        { "the list emptied", [&] { modules().resetState(); }, "Default" },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        names.heard.clear();
        step.act();
        // Name notifications are checked only after the posted messages have run, so ones that
        // arrive through the message queue are counted too.
        ASSERT_TRUE (KorvelTest::runPostedMessages());
        EXPECT_EQ (modules().getName(), step.name);
        EXPECT_EQ (names.heard, juce::StringArray ({ step.name }));
    }
    modules().removeListener (&names);
}

// What a Follower of this Leader reads for a name: one ListName, for a new name and the same.
TEST_F (HostingFixture, aNameReachesTheFollowersOnce)
{
    // The Leader's server must be registered before a Follower can connect; the wait gives up
    // after 30 seconds.
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return leader->getServer().isRegistered(); }, 30000));
    KorvelTest::RawClient follower (leader->getServer().getPort());
    ASSERT_TRUE (follower.isConnected());
    KorvelTest::MessageLog log;
    // Only the message type is logged for a full state, so the first frame reads as the single
    // line "FullState".
    log.decodeFullStates = false;
    juce::MemoryBlock payload;
    // A newly connected Follower first receives the Leader's full state.
    ASSERT_TRUE (follower.readFrame (payload, 30000));
    ASSERT_TRUE (Net::KorvelProtocol::handleMessage (payload, log));
    ASSERT_EQ (log.lines, juce::StringArray ({ "FullState" }));

    // Setting the same name twice checks that a repeated name is still sent, once each time.
    for (const auto* name : { "Drums", "Drums" })
    {
        // The unlink request is posted after the name: it ends what the name sends.
        modules().setName (name);
        // The unlink request is posted after the name, so UnlinkAll marks the end of what the name
        // produced and the loop can stop there.
        modules().unlinkFollowers();
        log.lines.clear();
        while (! log.lines.contains ("UnlinkAll"))
        {
            ASSERT_TRUE (follower.readFrame (payload, 30000));
            ASSERT_TRUE (Net::KorvelProtocol::handleMessage (payload, log));
        }
        // Between the two, exactly one ListName frame must arrive.
        EXPECT_EQ (log.lines, juce::StringArray ({ "ListName Drums", "UnlinkAll" }));
    }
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
    // Of the records below only the first (B in slot 0) and third (A in slot 2) can be held; each
    // comment says why the others are dropped.
    add (0, "B", uid);
    add (1, "C", 4242);   // not a known plug-in
    add (2, "A", uid);
    add (12, "D", uid);   // no such slot
    add (-1, "E", uid);
    add (3, "A", uid);    // letter already taken
    add (4, "Q", uid);    // not a letter of ours
    add (2, "F", uid);    // slot already taken

    modules().setState (tree);
    // Restored modules keep their saved slots, so slot 1 stays empty after its record is dropped.
    EXPECT_EQ (lettersBySlot(), "B-A-------");
    EXPECT_EQ (modules().getModuleTree().getNumChildren(), 2);
    EXPECT_EQ (modules().getName(), "Drums");
    // The letters of dropped records stay free, and A and B are taken.
    EXPECT_EQ (modules().getFreePrefixes(), juce::StringArray ({ "C", "D", "E", "F", "G", "H", "I", "J" }));
    // Each kept module is reported as changed then loaded, in slot order, followed by one
    // stateRestored and one allModulesChanged for the whole restore.
    EXPECT_EQ (recorder.events.joinIntoString (","), "changed 0,loaded 0,changed 2,loaded 2,stateRestored,allModulesChanged");

    // Restoring again gives back every letter of what it unloads.
    modules().setState (juce::ValueTree ("ModuleParamState"));
    EXPECT_EQ (modules().getNumModules(), 0);
    EXPECT_EQ (modules().getFreePrefixes().size(), 10);
}

// What the editor reads of a slot, and the requests it passes on.
TEST_F (HostingFixture, aSlotDescribesItsModuleAndPassesOnTheEditorsRequests)
{
    // Reading the parameter names of an empty slot, further down, raises an invariant report,
    // which the test declares it expects.
    KorvelTest::expectInvariantReports(); // the names of an empty slot are asked for
    const auto uid = known().gain.uniqueId;
    ASSERT_TRUE (modules().addModule (0, uid));
    ASSERT_TRUE (modules().addModule (1, known().latency.uniqueId));

    // An empty slot has no info at all, just a void var.
    EXPECT_TRUE (modules().getModuleInfo (2).isVoid());
    const auto info = modules().getModuleInfo (1);
    // Eleven entries, of which the test checks the name, the format, the unique id, a flag, the
    // slot index and the letter.
    ASSERT_EQ (info.size(), 11);
    EXPECT_EQ (info[1].toString(), known().latency.descriptiveName);
    EXPECT_EQ (info[2].toString(), "VST3");
    EXPECT_EQ ((int) info[7], known().latency.uniqueId);
    EXPECT_TRUE ((bool) info[8]);
    EXPECT_EQ ((int) info[9], 1);
    EXPECT_EQ (info[10].toString(), "B");

    const auto names = modules().getParameterNames (0);
    // One name per parameter of the hosted plug-in; the gain fixture's first is "Gain".
    EXPECT_EQ (names.size(), modules().getInstance (0)->getParameters().size());
    EXPECT_EQ (names[0], "Gain");
    EXPECT_TRUE (modules().getParameterNames (3).isEmpty());
    EXPECT_EQ (modules().findModuleByPrefixLetter ('B'), 1);
    EXPECT_EQ (modules().findModuleByPrefixLetter ('C'), -1);
    ASSERT_NE (modules().getSlot (1), nullptr);
    EXPECT_EQ (modules().getSlot (1)->letter, 'B');
    EXPECT_EQ (modules().getSlot (2), nullptr);
    ASSERT_NE (modules().getParametersForSlot (1), nullptr);
    // A slot's Leader parameters take its letter as a prefix, so slot 1 (letter B) has "B_in".
    EXPECT_EQ ((*modules().getParametersForSlot (1))[0].parameterID, "B_in");
    EXPECT_EQ (modules().getParametersForSlot (2), nullptr);

    struct Requests : ModuleManager::Listener
    {
        void learnClicked (int letter) override { events.add ("learn " + juce::String::charToString ((juce::juce_wchar) letter)); }
        void unlinkFollowersRequested() override { events.add ("unlink"); }
        // Reports whether the synced record carries the plug-in's own state as non-empty binary
        // data.
        void moduleSyncRequested (int index, juce::ValueTree record) override
        {
            events.add ("sync " + juce::String (index) + (record["proc_state"].getBinaryData()->isEmpty() ? "" : " with state"));
        }
        juce::StringArray events;
    } requests;
    modules().addListener (&requests);
    // One sync request per loaded module, each with its current state, followed by the learn and
    // unlink requests, all as posted listener calls.
    modules().syncModules();
    modules().requestLearn ('B');
    modules().unlinkFollowers();
    // These requests arrive asynchronously, so the test waits for all four before comparing their
    // order.
    EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return requests.events.size() == 4; }, 30000));
    EXPECT_EQ (requests.events, juce::StringArray ({ "sync 0 with state", "sync 1 with state", "learn B", "unlink" }));
    modules().removeListener (&requests);
}

TEST_F (HostingFixture, serialOutputIsThePluginsOutput)
{
    ASSERT_TRUE (modules().addModule (0, known().gain.uniqueId));
    auto* gain = modules().getInstance (0);
    ASSERT_NE (gain, nullptr);
    // The normalised value 0.25 sets the fixture's gain to 0.5, which the comparison below
    // expects.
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
    // The latency fixture delays its output by 100 samples.
    EXPECT_EQ (leader->getLatencySamples(), 100);
    auto& pm = leader->getParameterManager();
    pm.setValue ("A_parallel", 1.0f);
    pm.setValue ("A_dry", 0.0f);
    // Wet at -96 silences the plug-in's path for this tolerance, leaving the dry path at 0, so the
    // output must be the input exactly 100 samples late: the dry path is delayed to line up with
    // the plug-in.
    pm.setValue ("A_wet", -96.0f);

    const auto input = noise (24000, 2);
    const auto output = run (input);
    for (int i = 4800; i < input.getNumSamples(); ++i)
        ASSERT_NEAR (output.getSample (0, i), input.getSample (0, i - 100), 1.0e-6f) << i;

    // Powering the module off and preparing again must not drop its latency from the total, so the
    // host's compensation does not change.
    pm.setValue ("A_power", 0.0f);
    leader->prepareToPlay (48000.0, 256);
    EXPECT_EQ (leader->getLatencySamples(), 100) << "a powered-off module still counts";
}

TEST_F (HostingFixture, bypassGivesTheInputDelayedByTheTotalLatency)
{
    ASSERT_TRUE (modules().addModule (0, known().latency.uniqueId));
    ASSERT_TRUE (modules().addModule (1, known().gain.uniqueId));
    ASSERT_TRUE (modules().addModule (2, known().latency.uniqueId));
    // Two latency modules at 100 samples each, plus the gain one adding none, give 200 in total.
    EXPECT_EQ (leader->getLatencySamples(), 200);

    // Both the global and the individual bypass must give the same result.
    for (auto id : { "bypass_param", "individual_bypass" })
    {
        leader->getParameterManager().setValue (id, 1.0f);
        const auto input = noise (24000, 3);
        const auto output = run (input);
        for (int i = 4800; i < input.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (1, i), input.getSample (1, i - 200)) << id << " " << i;
        leader->getParameterManager().setValue (id, 0.0f);
        // Bypass is turned off and a further stretch of noise is run so the next parameter starts
        // from the Leader's normal state.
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
        // The left output is the left input at half level, and the right side is a copy of it, so
        // a mono plug-in's single output feeds both channels.
        ASSERT_NEAR (output.getSample (0, i), input.getSample (0, i) * 0.5f, 1.0e-6f);
        ASSERT_EQ (output.getSample (1, i), output.getSample (0, i));
    }
}

TEST_F (HostingFixture, theHostedPluginsStatesTravelInTheSavedState)
{
    ASSERT_TRUE (modules().addModule (0, known().gain.uniqueId));
    // The normalised value 0.125 is what must survive the save and restore.
    modules().getInstance (0)->getParameters()[0]->setValue (0.125f);
    juce::MemoryBlock saved;
    leader->getStateInformation (saved);

    // The saved state is binary XML; the module tree sits under element "P".
    auto root = BinaryXml::decode (saved);
    ASSERT_NE (root, nullptr);
    auto* record = root->getChildByName ("P")->getChildByName ("ModuleParamState")->getChildByName ("module");
    ASSERT_NE (record, nullptr);
    // JUCE writes binary ValueTree properties to XML as attributes prefixed with "base64:", so
    // this is the plug-in's own state.
    EXPECT_TRUE (record->hasAttribute ("base64:proc_state"));

    Leader::KorvelAudioProcessor other;
    // A second Leader, never prepared, restores the saved state and must load the module with its
    // parameter value.
    other.setStateInformation (saved.getData(), (int) saved.getSize());
    auto* restored = other.getModuleManager().getInstance (0);
    ASSERT_NE (restored, nullptr);
    EXPECT_NEAR (restored->getParameters()[0]->getValue(), 0.125f, 1.0e-6f);
}

namespace
{
// A saved Leader state "S" whose module tree holds one record per plug-in, in slots 0, 1...
juce::MemoryBlock leaderStateWith (std::initializer_list<int> uids)
{
    // With uids {x, y} this gives two records: x in slot 0 as A and y in slot 1 as B.
    juce::XmlElement s ("S");
    auto* tree = s.createNewChildElement ("P")->createNewChildElement ("ModuleParamState");
    int index = 0;
    for (const auto uid : uids)
    {
        auto* record = tree->createNewChildElement ("module");
        record->setAttribute ("module_index", index);
        record->setAttribute ("param_prefix", juce::String::charToString ((juce::juce_wchar) ('A' + index)));
        record->setAttribute ("module_uid", uid);
        ++index;
    }
    return BinaryXml::encode (s);
}

// Restores the state into the loaded Leader as a DAW does and waits until the Leader has loaded
// every plug-in: until then the host reads back the state it gave, and the hosted plug-ins' own
// states ("proc_state") only appear once they are loaded.
::testing::AssertionResult restoreLeader (KorvelTest::PluginHost& host, const juce::MemoryBlock& leaderState, int modules)
{
    // Puts the Leader's state inside the host's saved state for the loaded plug-in; an empty
    // result means there was nowhere to put it.
    const auto hostState = KorvelTest::withPluginState (host.getState(), leaderState);
    if (hostState.isEmpty())
        return ::testing::AssertionFailure() << "the host's state has no place for the Leader's";
    host.setState (hostState);
    // Polls for up to 5 seconds until the host's state holds the expected number of records, each
    // with the plug-in's own state; before that the host still reads back what it was given.
    const bool loaded = KorvelTest::PluginHost::waitUntil ([&] {
        auto saved = BinaryXml::decode (KorvelTest::pluginStateIn (host.getState()));
        auto* p = saved != nullptr ? saved->getChildByName ("P") : nullptr;
        auto* tree = p != nullptr ? p->getChildByName ("ModuleParamState") : nullptr;
        if (tree == nullptr || tree->getNumChildElements() != modules)
            return false;
        for (auto* module : tree->getChildIterator())
            if (! module->hasAttribute ("base64:proc_state"))
                return false;
        return true;
    }, 5000);
    return loaded ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the Leader did not load the plug-ins of the restored state";
}

juce::AudioBuffer<float> noiseOf (int channels, int samples, int seed)
{
    // Like the fixture's noise, but with any channel count, which the sidechain test needs for
    // four channels.
    juce::AudioBuffer<float> input (channels, samples);
    juce::Random random (seed);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            input.setSample (c, i, random.nextFloat() - 0.5f);
    return input;
}

// 4800 samples is 100 ms at 48 kHz, past the Leader's 20 ms start-up fade.
constexpr int afterStartUpFade = 4800;

class LeaderHosting : public ::testing::TestWithParam<bool>
{
protected:
    // The parameter picks the build: true for the VST3 Leader, false for the VST2 one.
    juce::File leaderFile() const { return GetParam() ? KorvelTest::leaderVst3() : KorvelTest::leaderVst2(); }
};
} // namespace

// The built Leader, loaded as a DAW loads it, hosting the fixture its restored project names.
TEST_P (LeaderHosting, theBuiltLeaderSoundsLikeThePluginItHosts)
{
    KorvelTest::freshDataFolder();
    // Only the gain fixture is cached, so that is the single plug-in the restored state can name.
    Sondrak::saveCachedPlugins ({ known().gain });

    juce::String error;
    auto host = KorvelTest::PluginHost::load (leaderFile(), error);
    ASSERT_NE (host, nullptr) << error;
    ASSERT_TRUE (restoreLeader (*host, leaderStateWith ({ known().gain.uniqueId }), 1));

    const auto input = noiseOf (2, 24000, 5);
    const auto output = host->process (input, false);

    // The same fixture loaded on its own gives the reference output for the same input.
    auto alone = KorvelTest::PluginHost::load (juce::File (KorvelTest::Built::fixtureGainVst3), error);
    ASSERT_NE (alone, nullptr) << error;
    const auto expected = alone->process (input, false);
    // After the start-up fade the Leader's output is the plug-in's own.
    for (int c = 0; c < 2; ++c)
        for (int i = afterStartUpFade; i < input.getNumSamples(); ++i)
            ASSERT_NEAR (output.getSample (c, i), expected.getSample (c, i), 1.0e-6f) << c << " " << i;
}

// The suffix names each instantiation after the build it loads.
INSTANTIATE_TEST_SUITE_P (Builds, LeaderHosting, ::testing::Values (true, false),
                          [] (const auto& info) { return std::string (info.param ? "VST3" : "VST2"); });

// With the Leader's sidechain bus on, a plug-in with a sidechain of its own gets the host's main
// and sidechain channels (this fixture adds them up). JUCE's VST2 wrapper refuses a sidechain,
// so this is the VST3 Leader's.
TEST (LeaderSidechain, aPluginWithFourInputsGetsMainAndSidechain)
{
    KorvelTest::freshDataFolder();
    juce::OwnedArray<juce::PluginDescription> found;
    // The sidechain fixture's description is read from its built file, since the shared Known set
    // lacks it.
    juce::VST3PluginFormat().findAllTypesForFile (found, KorvelTest::Built::fixtureSidechainVst3);
    ASSERT_FALSE (found.isEmpty());
    Sondrak::saveCachedPlugins ({ *found[0], known().gain });

    juce::String error;
    auto host = KorvelTest::PluginHost::load (KorvelTest::leaderVst3(), error);
    ASSERT_NE (host, nullptr) << error;
    // A stereo main input, a stereo sidechain input and a stereo output.
    juce::AudioProcessor::BusesLayout withSidechain;
    withSidechain.inputBuses.add (juce::AudioChannelSet::stereo());
    withSidechain.inputBuses.add (juce::AudioChannelSet::stereo());
    withSidechain.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (host->setLayout (withSidechain));
    // A plain stereo plug-in after it must leave the sum alone.
    ASSERT_TRUE (restoreLeader (*host, leaderStateWith ({ found[0]->uniqueId, known().gain.uniqueId }), 2));

    // Four input channels: 0 and 1 are the main bus, 2 and 3 the sidechain.
    const auto input = noiseOf (4, 12000, 9);
    const auto output = host->process (input, false);
    ASSERT_EQ (output.getNumChannels(), 2);

    auto gainAlone = KorvelTest::PluginHost::load (juce::File (KorvelTest::Built::fixtureGainVst3), error);
    ASSERT_NE (gainAlone, nullptr) << error;
    // The expected input to the gain plug-in is main plus sidechain, channel by channel, as the
    // sidechain fixture adds them.
    juce::AudioBuffer<float> summed (2, input.getNumSamples());
    for (int c = 0; c < 2; ++c)
    {
        summed.copyFrom (c, 0, input, c, 0, input.getNumSamples());
        summed.addFrom (c, 0, input, c + 2, 0, input.getNumSamples());
    }
    const auto expected = gainAlone->process (summed, false);
    // A wider tolerance than elsewhere, since the sum is made in a different place and order than
    // the reference.
    for (int c = 0; c < 2; ++c)
        for (int i = afterStartUpFade; i < input.getNumSamples(); ++i)
            ASSERT_NEAR (output.getSample (c, i), expected.getSample (c, i), 1.0e-5f) << c << " " << i;
}

// Real third-party plug-ins in a slot sound as they do on their own.
TEST (RealPluginHosting, debianEffectsInTheLeaderSoundAsTheyDoAlone)
{
    struct Row
    {
        const char* path;
        // The reverb's modulation differs from one instance to the next even when run alone:
        // for it the Leader's output must carry the same energy, not the same samples.
        bool deterministic;
    };
    const Row rows[] = { { "/usr/lib/vst/lsp-plugins/compressor-stereo.so", true },
                         { "/usr/lib/lxvst/DragonflyRoomReverb-vst.so", false },
                         { "/usr/lib/vst/ZynDistortion.so", true } };
    int tested = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        const juce::File file (row.path);
        // A plug-in that is not installed is skipped; the test is skipped as a whole only when
        // none is.
        if (! file.existsAsFile())
            continue;
        ++tested;

        KorvelTest::freshDataFolder();
        juce::OwnedArray<juce::PluginDescription> found;
        // These are VST2 plug-ins, so their description comes from the VST format.
        juce::VSTPluginFormat().findAllTypesForFile (found, file.getFullPathName());
        ASSERT_FALSE (found.isEmpty());
        Sondrak::saveCachedPlugins ({ *found[0] });

        Leader::KorvelAudioProcessor leader;
        leader.prepareToPlay (48000.0, 256);
        ASSERT_TRUE (leader.getModuleManager().addModule (0, found[0]->uniqueId));

        juce::AudioPluginFormatManager formats;
        formats.addFormat (new juce::VSTPluginFormat());
        juce::String error;
        auto alone = formats.createPluginInstance (*found[0], 48000.0, 256, error);
        ASSERT_NE (alone, nullptr) << error;
        // The reference instance gets the same bus layout as the Leader's hosted copy, so both are
        // run the same way.
        alone->setBusesLayout (leader.getModuleManager().getInstance (0)->getBusesLayout());
        alone->prepareToPlay (48000.0, 256);

        juce::Random random (11);
        juce::MidiBuffer midi;
        double worst = 0.0, changed = 0.0, energyLeader = 0.0, energyAlone = 0.0;
        for (int block = 0; block < 100; ++block)
        {
            // The reference buffer needs a channel for each of the plug-in's inputs and outputs
            // and at least two; it is cleared so any extra channels stay silent.
            juce::AudioBuffer<float> a (2, 256), b (juce::jmax (2, alone->getTotalNumInputChannels(), alone->getTotalNumOutputChannels()), 256);
            b.clear();
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 256; ++i)
                {
                    const auto v = random.nextFloat() - 0.5f;
                    a.setSample (c, i, v);
                    b.setSample (c, i, v);
                }
            // A copy of the input before the Leader processes it in place, for measuring how much
            // the effect changes the signal.
            const juce::AudioBuffer<float> input (a);
            leader.processBlock (a, midi);
            alone->processBlock (b, midi);
            for (int i = 0; i < 256; ++i)
                changed = std::max (changed, (double) std::abs (b.getSample (0, i) - input.getSample (0, i)));
            // Ten blocks of 256 samples is 2560, more than the 960 samples of the 20 ms fade.
            if (block >= 10) // past the Leader's 20 ms start-up fade
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 256; ++i)
                    {
                        ASSERT_TRUE (std::isfinite (a.getSample (c, i)));
                        worst = std::max (worst, (double) std::abs (a.getSample (c, i) - b.getSample (c, i)));
                        energyLeader += (double) a.getSample (c, i) * a.getSample (c, i);
                        energyAlone += (double) b.getSample (c, i) * b.getSample (c, i);
                    }
        }
        if (row.deterministic)
            EXPECT_LT (worst, 1.0e-6);
        else
            EXPECT_NEAR (10.0 * std::log10 (energyLeader / energyAlone), 0.0, 0.5) << "dB apart";
        EXPECT_GT (changed, 1.0e-3) << "the effect must do something for the comparison to mean anything";
    }
    if (tested == 0)
        GTEST_SKIP() << "none of the Debian plug-in packages is installed";
}

//==============================================================================
namespace
{
/** A window factory that shows nothing and records what the engine asks of its windows. */
struct RecordingWindows : PluginWindowFactory
{
    struct Window : PluginWindowFactory::Window
    {
        Window (RecordingWindows& o, juce::AudioPluginInstance* i) : owner (o), instance (i) {}
        // The engine must call this while the plug-in is still alive, since the name is read from
        // the instance.
        void releasePlugin() override
        {
            // Still a live plug-in here: its name is read through it.
            owner.events.add ("released " + instance->getName());
            ++released;
        }
        bool isShown() const override { return false; }
        RecordingWindows& owner;
        juce::AudioPluginInstance* instance;
        int released = 0;
    };

    std::unique_ptr<PluginWindowFactory::Window> createPluginWindow (juce::AudioPluginInstance* instance, const juce::String& title,
                                                                     juce::ValueTree record, std::function<void()> learn) override
    {
        // Records the title and the record's letter, and keeps the learn callback so the test can
        // invoke it as a window's button would.
        events.add ("made " + title + " for " + record["param_prefix"].toString());
        lastLearn = std::move (learn);
        return std::make_unique<Window> (*this, instance);
    }

    juce::StringArray events;
    std::function<void()> lastLearn;
};
} // namespace

TEST_F (HostingFixture, aPluginWindowIsTitledAfterItsSlotLearnsForItsLetterAndLetsGoBeforeItsPluginGoes)
{
    RecordingWindows factory;
    ASSERT_TRUE (modules().addModule (0, known().gain.uniqueId));
    ASSERT_TRUE (modules().addModule (1, known().latency.uniqueId));
    // With no factory set, no window can be made.
    EXPECT_EQ (modules().createPluginWindow (1), nullptr) << "no factory, no window";
    modules().setWindowFactory (&factory);
    EXPECT_EQ (modules().createPluginWindow (5), nullptr) << "an empty slot has no window";

    auto window = modules().createPluginWindow (1);
    ASSERT_NE (window, nullptr);
    // The title is the plug-in's name followed by the slot number counted from one, here 2 for
    // slot 1, and the window gets that module's record, letter B.
    EXPECT_EQ (factory.events, juce::StringArray ({ "made Fixture Latency - 2 for B" }));
    struct Learn : ModuleManager::Listener
    {
        void learnClicked (int letter) override { letters.add (juce::String::charToString ((juce::juce_wchar) letter)); }
        juce::StringArray letters;
    } learn;
    modules().addListener (&learn);
    // The learn callback given to the window asks to learn for its module's letter; the request
    // reaches listeners asynchronously.
    factory.lastLearn();
    EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return learn.letters.size() == 1; }, 30000));
    EXPECT_EQ (learn.letters, juce::StringArray ({ "B" }));
    modules().removeListener (&learn);

    // This window goes before the loop, so each way below starts with only the two windows it
    // makes.
    window.reset();

    // Every way a plug-in can go while its window is still held: that window lets go first, once,
    // and the other slot's only when its plug-in goes too.
    struct Way
    {
        const char* name;
        std::function<void()> make;
        bool otherGoes;
    };
    const Way ways[] = {
        { "removed", [&] { modules().removeModule (0); }, false },
        { "replaced", [&] { modules().replaceModuleByUid (0, known().mono.uniqueId); }, false },
        { "moved, then the whole state restored", [&] { modules().moveModule (0, 1); modules().setState (modules().getModuleTree().createCopy()); }, true },
        { "with the manager", [&] { modules().removeListener (&recorder); leader.reset(); }, true },
    };
    for (const auto& way : ways)
    {
        SCOPED_TRACE (way.name);
        // The removal and the replace leave fewer than two gain modules, so each way refills the
        // list first.
        while (modules().getNumModules() < 2)
            ASSERT_TRUE (modules().addModule (modules().getNumModules(), known().gain.uniqueId));
        auto first = modules().createPluginWindow (0);
        auto other = modules().createPluginWindow (1);
        ASSERT_NE (first, nullptr);
        ASSERT_NE (other, nullptr);
        way.make();
        // The window of the plug-in that went must have let go exactly once.
        EXPECT_EQ (static_cast<RecordingWindows::Window*> (first.get())->released, 1);
        EXPECT_EQ (static_cast<RecordingWindows::Window*> (other.get())->released, way.otherGoes ? 1 : 0);
    }
    // A new Leader is built so the fixture's destructor has a manager to detach the recorder from.
    leader = std::make_unique<Leader::KorvelAudioProcessor>();
    modules().addListener (&recorder);
}
