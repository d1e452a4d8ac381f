// A save that a host takes a second after the user changed something holds that change, from
// whatever thread it saves and while the message thread is busy; restores that overlap or that
// the host follows with changes of its own leave what came last. The Leader and an unlinked
// Follower (which saves its own trees), hosting real plug-ins.
#include "TestSupport.h"

#include "host/PluginHost.h"

#include "Follower/Source/PluginProcessor.h"
#include "Leader/Source/PluginProcessor.h"
#include "Platform/BinaryXml.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

#include <ostream>
#include <thread>

using KorvelTest::PluginHost;

namespace
{
enum class Kind
{
    leader,
    follower
};

std::unique_ptr<ChainProcessor> make (Kind kind)
{
    if (kind == Kind::leader)
        return std::make_unique<Leader::KorvelAudioProcessor>();
    return std::make_unique<Follower::KorvelAudioProcessor>();
}

const char* nameOf (Kind kind) { return kind == Kind::leader ? "Leader" : "Follower"; }

/** A window of ours over a hosted plug-in, as the engine sees it: shown or not. */
struct Windows : PluginWindowFactory
{
    struct Window : PluginWindowFactory::Window
    {
        void releasePlugin() override { shown = false; }
        bool isShown() const override { return shown; }
        bool shown = true;
    };

    std::unique_ptr<PluginWindowFactory::Window> createPluginWindow (juce::AudioPluginInstance*, const juce::String&, juce::ValueTree,
                                                                     std::function<void()>) override
    {
        return std::make_unique<Window>();
    }
};

/** What a restore must bring back of a hosted plug-in: its program and every parameter's value. */
juce::String fingerprint (juce::AudioPluginInstance& plugin)
{
    juce::String text ("program " + juce::String (plugin.getCurrentProgram()) + ":");
    for (auto* p : plugin.getParameters())
        text << " " << juce::String (p->getValue(), 4);
    return text;
}

/** What a plug-in's own preset browser does: many of its settings at once, told to nobody. */
void loadPresetUnheard (juce::AudioPluginInstance& plugin, float value)
{
    for (auto* p : plugin.getParameters())
        p->setValue (value);
}

struct ChangeCase
{
    const char* name;
    const char* plugin; // a path, or a fixture's
    /** Whether the module's window is open while the change is made. */
    bool windowOpen;
    /** Whether it closes right after the change. */
    bool windowCloses;
    /** The change, on the message thread (the test's main thread). */
    void (*change) (juce::AudioPluginInstance&);
};

struct SaveCase
{
    Kind kind;
    ChangeCase change;
};

void PrintTo (const SaveCase& c, std::ostream* os) { *os << nameOf (c.kind) << c.change.name; }

const char* const dragonflyRoom = "/usr/lib/lxvst/DragonflyRoomReverb-vst.so";
const char* const lspEqualizer = "/usr/lib/vst/lsp-plugins/para-equalizer-x32-stereo.so";

const ChangeCase changes[] {
    // The programs box of the module's window: the program set, told as a plug-in tells it.
    { "Vst2ProgramChosenInTheProgramsBox", KorvelTest::Built::fixtureProgramsVst2, false, false, [] (juce::AudioPluginInstance& p)
      {
          p.setCurrentProgram (2);
          p.updateHostDisplay (juce::AudioProcessor::ChangeDetails().withProgramChanged (true));
      } },
    { "Vst3ProgramChosenInTheProgramsBox", KorvelTest::Built::fixtureProgramsVst3, false, false, [] (juce::AudioPluginInstance& p)
      {
          p.setCurrentProgram (2);
          p.updateHostDisplay (juce::AudioProcessor::ChangeDetails().withProgramChanged (true));
      } },
    // Another preset loaded by the plug-in's own preset browser, which tells nobody.
    { "DragonflyPresetLoadedInItsOwnEditor", dragonflyRoom, true, false, [] (juce::AudioPluginInstance& p) { loadPresetUnheard (p, 0.2f); } },
    { "DragonflyPresetLoadedThenItsWindowClosed", dragonflyRoom, true, true, [] (juce::AudioPluginInstance& p) { loadPresetUnheard (p, 0.7f); } },
    // A report of the plug-in's own from a thread of its own, naming nothing in particular.
    { "DragonflyReportsAChangeNamingNothing", dragonflyRoom, false, false, [] (juce::AudioPluginInstance& p)
      {
          loadPresetUnheard (p, 0.4f);
          std::thread reporter ([&p] { p.updateHostDisplay (juce::AudioProcessor::ChangeDetails()); });
          reporter.join();
      } },
    // A knob turned in lsp's own editor, whose value the editor sets without a report.
    { "LspParameterSetInItsOwnEditor", lspEqualizer, true, false, [] (juce::AudioPluginInstance& p)
      {
          for (int i : { 6, 7, 18 })
              p.getParameters()[i]->setValue (0.3f);
      } },
};

std::vector<SaveCase> saveCases()
{
    std::vector<SaveCase> cases;
    for (auto kind : { Kind::leader, Kind::follower })
        for (const auto& change : changes)
            cases.push_back ({ kind, change });
    return cases;
}

class SaveAfterChange : public ::testing::TestWithParam<SaveCase>
{
protected:
    void SetUp() override
    {
        description = KorvelTest::describePlugin (GetParam().change.plugin);
        if (description.uniqueId == 0)
            GTEST_SKIP() << GetParam().change.plugin << " is not installed";
        KorvelTest::freshDataFolder();
        ASSERT_TRUE (Sondrak::saveCachedPlugins ({ description }));
    }

    /** A prepared processor of the case's kind hosting the plug-in in slot 0, its first
        captures made. */
    std::unique_ptr<ChainProcessor> hosting()
    {
        auto processor = make (GetParam().kind);
        processor->prepareToPlay (48000.0, 256);
        EXPECT_TRUE (KorvelTest::runPostedMessages());
        processor->getModuleManager().setWindowFactory (&windows);
        if (! processor->getModuleManager().addModule (0, description.uniqueId))
            return nullptr;
        EXPECT_TRUE (KorvelTest::runPostedMessages());
        return processor;
    }

    juce::PluginDescription description;
    Windows windows;
};
} // namespace

// The user changes the hosted plug-in; a second later the host saves from a thread of its own
// while the message thread is busy (two seconds, say): the save returns within 50 ms, and a
// project restored from it has the plug-in as the user left it.
TEST_P (SaveAfterChange, aSaveFromTheHostsThreadASecondLaterHoldsTheChangeWithoutWaiting)
{
    const auto& c = GetParam().change;
    auto processor = hosting();
    ASSERT_NE (processor, nullptr);
    auto& modules = processor->getModuleManager();
    auto* plugin = modules.getInstance (0);
    ASSERT_NE (plugin, nullptr);
    const auto before = fingerprint (*plugin);

    auto window = c.windowOpen ? modules.createPluginWindow (0) : nullptr;
    PluginHost::pumpMessages (600); // open a while before the change, as a user's is
    c.change (*plugin);
    const auto expected = fingerprint (*plugin);
    ASSERT_NE (expected, before) << "the change changed nothing";
    if (c.windowCloses)
        dynamic_cast<Windows::Window&> (*window).shown = false;
    PluginHost::pumpMessages (1000);

    std::atomic<bool> held { false }, saved { false };
    juce::WaitableEvent done;
    juce::MessageManager::callAsync ([&]
    {
        held = true;
        done.wait (2000);
    });
    juce::MemoryBlock state;
    double tookMs = -1.0;
    std::thread host ([&]
    {
        for (int i = 0; i < 30000 && ! held.load(); ++i) // a hang guard
            juce::Thread::sleep (1);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        processor->getStateInformation (state);
        tookMs = juce::Time::getMillisecondCounterHiRes() - start;
        saved = true;
        done.signal();
    });
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return saved.load(); }, 30000));
    host.join();
    EXPECT_LT (tookMs, KorvelTest::promptMs) << "the save waited for the message thread";
    window.reset();

    // The project opened again.
    processor.reset();
    auto reopened = make (GetParam().kind);
    reopened->prepareToPlay (48000.0, 256);
    reopened->setStateInformation (state.getData(), (int) state.getSize());
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    auto* restored = reopened->getModuleManager().getInstance (0);
    ASSERT_NE (restored, nullptr) << "the saved state holds no module";
    EXPECT_EQ (fingerprint (*restored), expected);
}

INSTANTIATE_TEST_SUITE_P (Changes, SaveAfterChange, ::testing::ValuesIn (saveCases()),
                          [] (const auto& info) { return std::string (nameOf (info.param.kind)) + info.param.change.name; });

namespace
{
struct RestoreCase
{
    Kind kind;
    bool saveOnMessageThread;
};

void PrintTo (const RestoreCase& c, std::ostream* os) { *os << nameOf (c.kind) << (c.saveOnMessageThread ? "OnTheMessageThread" : "FromAnotherThread"); }

class Restores : public ::testing::TestWithParam<RestoreCase>
{
protected:
    void SetUp() override
    {
        gain = KorvelTest::freshFolderCachingTheGainFixture();
        ASSERT_NE (gain.uniqueId, 0);
        processor = make (GetParam().kind);
        processor->prepareToPlay (48000.0, 256);
        ASSERT_TRUE (KorvelTest::runPostedMessages());
    }

    /** A state of a processor of the same kind hosting the gain fixture, named and with every
        slot's dry level at dB. */
    juce::MemoryBlock stateWith (const juce::String& name, float dB)
    {
        auto other = make (GetParam().kind);
        auto& modules = other->getModuleManager();
        EXPECT_TRUE (modules.addModule (0, gain.uniqueId));
        modules.setName (name);
        for (char letter = 'A'; letter <= 'J'; ++letter)
            other->getParameterManager().setValue (juce::String::charToString (letter) + "_dry", dB);
        EXPECT_TRUE (KorvelTest::runPostedMessages());
        juce::MemoryBlock state;
        other->getStateInformation (state);
        return state;
    }

    static float dryOf (const juce::MemoryBlock& state, const juce::String& id)
    {
        const auto root = BinaryXml::decode (state);
        auto* child = root != nullptr ? root->getChildByName ("P") : nullptr;
        auto* params = child != nullptr ? child->getChildByName ("ParamState") : nullptr;
        if (params != nullptr)
            for (auto* param : params->getChildWithTagNameIterator ("PARAM"))
                if (param->getStringAttribute ("id") == id)
                    return (float) param->getDoubleAttribute ("value");
        return -1000.0f;
    }

    juce::PluginDescription gain;
    std::unique_ptr<ChainProcessor> processor;
};
} // namespace

// The host restores from its own thread, then moves a slot's dry level from -20 to -3 dB, then
// saves before the message thread has done the rest of the restore: the save holds -3 dB.
TEST_P (Restores, aSaveWhileARestoreIsOnItsWayHoldsTheHostsLaterChanges)
{
    const auto restored = stateWith ("Restored", -20.0f);
    ASSERT_NEAR (dryOf (restored, "E_dry"), -20.0f, 1.0e-3f);

    auto& pm = processor->getParameterManager();
    juce::MemoryBlock state;
    // The message thread is this one: it runs nothing of the restore until the test pumps.
    std::thread host ([&]
    {
        processor->setStateInformation (restored.getData(), (int) restored.getSize());
        pm.setValue ("E_dry", -3.0f);
        if (! GetParam().saveOnMessageThread)
            processor->getStateInformation (state);
    });
    host.join();
    if (GetParam().saveOnMessageThread)
        processor->getStateInformation (state);
    EXPECT_NEAR (dryOf (state, "E_dry"), -3.0f, 1.0e-3f);
    EXPECT_NEAR (dryOf (state, "A_dry"), -20.0f, 1.0e-3f);

    // Once the rest has run the same.
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    processor->getStateInformation (state);
    EXPECT_NEAR (dryOf (state, "E_dry"), -3.0f, 1.0e-3f);
    EXPECT_EQ (processor->getModuleManager().getName(), "Restored");
}

// Two threads of the host restore two states at the same moment, round after round: once both
// have returned every host parameter is one state's, and once the message thread has done the
// rest the modules' name is the same state's.
TEST_P (Restores, twoRestoresAtOnceNeverMix)
{
    if (GetParam().saveOnMessageThread)
        GTEST_SKIP() << "one case is enough";
    const juce::MemoryBlock states[] { stateWith ("First", -20.0f), stateWith ("Second", -3.0f) };
    auto& pm = processor->getParameterManager();

    juce::StringArray failures;
    for (int round = 0; round < 40 && failures.isEmpty(); ++round)
    {
        std::atomic<int> ready { 0 };
        const auto restore = [&] (int which)
        {
            ++ready;
            while (ready.load() < 2) {}
            processor->setStateInformation (states[which].getData(), (int) states[which].getSize());
        };
        std::thread first (restore, 0), second (restore, 1);
        first.join();
        second.join();

        juce::StringArray values;
        for (char letter = 'A'; letter <= 'J'; ++letter)
            values.addIfNotAlreadyThere (juce::String (pm.getValue (juce::String::charToString (letter) + "_dry"), 1));
        ASSERT_TRUE (KorvelTest::runPostedMessages());
        const auto name = processor->getModuleManager().getName();
        const auto expectedValue = name == "First" ? "-20.0" : "-3.0";
        if (values.size() != 1 || values[0] != expectedValue)
            failures.add ("round " + juce::String (round) + ": " + name + " with dry levels " + values.joinIntoString (", "));
    }
    EXPECT_TRUE (failures.isEmpty()) << failures.joinIntoString ("\n");
}

INSTANTIATE_TEST_SUITE_P (Processors, Restores,
                          ::testing::Values (RestoreCase { Kind::leader, false }, RestoreCase { Kind::leader, true },
                                             RestoreCase { Kind::follower, false }, RestoreCase { Kind::follower, true }),
                          [] (const auto& info)
                          {
                              return std::string (nameOf (info.param.kind)) + (info.param.saveOnMessageThread ? "SavedOnTheMessageThread" : "SavedFromAnotherThread");
                          });

// A saved program is outside input: one that is no program of the plug-in's is refused, and the
// module loads with its state all the same.
TEST (StoredProgram, aProgramThatIsNoneOfThePluginsIsRefusedAndTheModuleLoads)
{
    const auto programs = KorvelTest::describePlugin (KorvelTest::Built::fixtureProgramsVst2);
    ASSERT_NE (programs.uniqueId, 0);
    juce::MemoryBlock state;
    {
        KorvelTest::freshDataFolder();
        ASSERT_TRUE (Sondrak::saveCachedPlugins ({ programs }));
        Leader::KorvelAudioProcessor leader;
        ASSERT_TRUE (KorvelTest::runPostedMessages());
        ASSERT_TRUE (leader.getModuleManager().addModule (0, programs.uniqueId));
        leader.getModuleManager().getInstance (0)->setCurrentProgram (1);
        leader.getStateInformation (state);
    }
    const auto root = BinaryXml::decode (state);
    ASSERT_NE (root, nullptr);
    auto* record = root->getChildByName ("P")->getChildByName ("ModuleParamState")->getChildByName ("module");
    ASSERT_NE (record, nullptr);
    ASSERT_EQ (record->getStringAttribute ("proc_program"), "1");

    for (const char* stored : { "3", "-1", "two", "1e9", "99999999999", "" })
    {
        SCOPED_TRACE (stored);
        record->setAttribute ("proc_program", stored);
        const auto bad = BinaryXml::encode (*root);
        Leader::KorvelAudioProcessor leader;
        ASSERT_TRUE (KorvelTest::runPostedMessages());
        leader.setStateInformation (bad.getData(), (int) bad.getSize());
        auto* plugin = leader.getModuleManager().getInstance (0);
        ASSERT_NE (plugin, nullptr) << "the module did not load";
        EXPECT_EQ (plugin->getCurrentProgram(), 0);
    }
}
