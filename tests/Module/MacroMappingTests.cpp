// Macro mappings: rows tying the ten macros to hosted plug-in parameters, learned, mapped back,
// following their module, and used from several threads at once.
#include "TestSupport.h"

#include "host/PluginHost.h"

#include "Module/Limits.h"
#include "Module/ModuleManager.h"
#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"
#include "Scan/Sondrak.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
using Row = ModuleManager::MacroMappingRow;

// Each call rebuilds the description of the built gain fixture; the constructor caches it and
// uid() reads its uniqueId from it.
juce::PluginDescription gainDescription() { return KorvelTest::describeVst3 (KorvelTest::Built::fixtureGainVst3); }

// Collects what the module manager reports to its listeners, in arrival order, so tests can
// compare whole sequences of learn rows, changed rows, tables and parameter values.
struct MacroRecorder : ModuleManager::Listener
{
    void macroLearnChanged (int row) override { learnRows.add (row); }
    void macroMappingsChanged (ModuleManager::MacroMappingTable table) override { tables.push_back (table); }
    void macroMappingChanged (int row, int, int, int) override { changedRows.add (row); }
    void pluginParameterChanged (int slot, int index, float value) override
    {
        // Calls from a thread that does not run the message loop are dropped, so reports is only
        // appended from one thread even when other threads set parameters.
        if (MessageThread::runsTheLoop())
            reports.push_back ({ slot, index, value });
    }

    struct Report
    {
        int slot, index;
        float value;
    };
    juce::Array<int> learnRows, changedRows;
    std::vector<ModuleManager::MacroMappingTable> tables;
    std::vector<Report> reports;
};

struct MacroFixture : ::testing::Test
{
    // The data folder is emptied and the gain fixture cached before the processor is built, and
    // the listener is added only once the processor owns a module manager.
    MacroFixture()
    {
        KorvelTest::freshDataFolder();
        Sondrak::saveCachedPlugins ({ gainDescription() });
        leader = std::make_unique<Leader::KorvelAudioProcessor>();
        leader->prepareToPlay (48000.0, 256);
        modules().addListener (&recorder);
    }
    // The recorder is declared after the processor and so is destroyed before it; removing it here
    // keeps the manager from calling a dead listener while the processor shuts down.
    ~MacroFixture() override { modules().removeListener (&recorder); }

    ModuleManager& modules() { return leader->getModuleManager(); }
    ParameterManager& parameters() { return leader->getParameterManager(); }
    int uid() const { return gainDescription().uniqueId; }

    // The fixture's "gain" parameter, normalised.
    juce::AudioProcessorParameter* gain (int slot)
    {
        // Returns nullptr for an empty slot; the fixture's first parameter is its gain, normalised
        // to 0..1.
        auto* instance = modules().getInstance (slot);
        return instance != nullptr ? instance->getParameters()[0] : nullptr;
    }

    // Moves a macro (or any host parameter) to a value, from elsewhere first so that it changes.
    void move (const juce::String& id, float value)
    {
        // Setting the far side first makes the final set a change: for 0.3 the value goes 1 then
        // 0.3, for 0.7 it goes 0 then 0.7, even if it already sat at the target.
        parameters().setValue (id, value < 0.5f ? 1.0f : 0.0f);
        parameters().setValue (id, value);
    }

    int macroChildren()
    {
        int count = 0;
        // Each set mapping row shows up as a globalMacro child of the module tree, so this counts
        // the rows that are set.
        for (auto child : modules().getModuleTree())
            count += child.hasType ("globalMacro") ? 1 : 0;
        return count;
    }

    std::unique_ptr<Leader::KorvelAudioProcessor> leader;
    MacroRecorder recorder;
};

// A row with all three fields at -1 is the empty row, as the removal and restore tests check.
bool sameRow (const Row& row, int macro, int letter, int parameter)
{
    return row.globalParameter == macro && row.pluginInstance == letter && row.pluginParameter == parameter;
}
} // namespace

TEST_F (MacroFixture, aMacroMovesItsParameterThroughTheRowsMinAndMax)
{
    ASSERT_TRUE (modules().addModule (0, uid()));
    // Row 0 ties macro index 2 to A's gain; macros are named ParamN one above the macro index, a
    // row's range MacroN_min/max one above the row index, so this row uses Param3 and
    // Macro1_min/max.
    modules().setMacroMapping (0, 2, 'A', 0, true);

    struct Case { float value, min, max, expected; };
    // Worked: 0.2 + (0.6 - 0.2) x 0.5 = 0.4; with min 0.8 and max 0.2, 0.8 + (0.2 - 0.8) x 0.5 =
    // 0.5 and value 1 lands on 0.2.
    for (const auto& c : { Case { 0.5f, 0.2f, 0.6f, 0.4f },  // min + (max - min) x value
                           Case { 0.5f, 0.8f, 0.2f, 0.5f },  // min above max inverts
                           Case { 0.0f, 0.8f, 0.2f, 0.8f },
                           Case { 1.0f, 0.8f, 0.2f, 0.2f },
                           Case { 1.0f, 0.0f, 1.0f, 1.0f },  // the ends of 0..1
                           Case { 0.0f, 0.0f, 1.0f, 0.0f } })
    {
        parameters().setValue ("Macro1_min", c.min);
        parameters().setValue ("Macro1_max", c.max);
        move ("Param3", c.value);
        EXPECT_NEAR (gain (0)->getValue(), c.expected, 1.0e-4f) << c.value << " " << c.min << " " << c.max;
    }

    // Another macro leaves the row's parameter alone.
    move ("Param4", 0.3f);
    // Param4 is macro index 3, which no row uses, so the gain keeps the 0.0 left by the last case.
    EXPECT_NEAR (gain (0)->getValue(), 0.0f, 1.0e-4f);
}

TEST_F (MacroFixture, rowsOnOneMacroApplyLowerRowsFirst)
{
    ASSERT_TRUE (modules().addModule (0, uid()));
    // Both rows drive A's gain from macro 0 (Param1); row 0 narrows max to 0.2, row 1 raises min
    // to 0.6, each keeping the other default.
    modules().setMacroMapping (0, 0, 'A', 0, true);
    modules().setMacroMapping (1, 0, 'A', 0, true);
    parameters().setValue ("Macro1_max", 0.2f);
    parameters().setValue ("Macro2_min", 0.6f);

    // The macro first goes to 0 so that 0.5 is a change; that move's reports are cleared so only
    // the 0.5 move is counted.
    parameters().setValue ("Param1", 0.0f);
    recorder.reports.clear();
    parameters().setValue ("Param1", 0.5f);

    ASSERT_EQ (recorder.reports.size(), 2u);
    EXPECT_NEAR (recorder.reports[0].value, 0.1f, 1.0e-4f); // row 1: 0 + 0.2 x 0.5
    EXPECT_NEAR (recorder.reports[1].value, 0.8f, 1.0e-4f); // row 2: 0.6 + 0.4 x 0.5
    // Both rows write the same parameter, so the later row's 0.8 remains.
    EXPECT_NEAR (gain (0)->getValue(), 0.8f, 1.0e-4f);
}

TEST_F (MacroFixture, aTouchedParameterIsLearnedAndThenMovesItsMacroBack)
{
    ASSERT_TRUE (modules().addModule (0, uid()));
    ASSERT_TRUE (modules().addModule (1, uid()));
    // Row 4 gets macro index 6 (Param7) but no plug-in yet; learning fills in the target.
    modules().setMacroMapping (4, 6, -1, -1, true);
    parameters().setValue ("Macro5_min", 0.2f);
    parameters().setValue ("Macro5_max", 0.6f);

    modules().setMacroLearnRow (4);
    EXPECT_EQ (modules().getMacroLearnRow(), 4);
    gain (1)->setValueNotifyingHost (0.7f); // the user moves B's gain in its editor
    // The learn row clears within the parameter change, while listeners hear of it later, hence
    // the wait of up to 30 s for -1.
    EXPECT_EQ (modules().getMacroLearnRow(), -1);
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return recorder.learnRows.contains (-1); }, 30000));
    EXPECT_EQ (recorder.learnRows, juce::Array<int> ({ 4, -1 }));
    EXPECT_TRUE (sameRow (modules().getMacroMappings()[4], 6, 'B', 0)); // the macro stays

    // Now a touch copies the parameter's value into the macro, which re-applies the row.
    gain (1)->setValueNotifyingHost (0.25f);
    // The touch copies 0.25 into Param7 and the row then writes back 0.2 + 0.4 x 0.25 = 0.3, so
    // B's gain ends at 0.3, not the 0.25 it was given.
    EXPECT_NEAR (parameters().getNormalisedValue ("Param7"), 0.25f, 1.0e-3f);
    EXPECT_NEAR (gain (1)->getValue(), 0.2f + 0.4f * 0.25f, 1.0e-3f);
    EXPECT_TRUE (sameRow (modules().getMacroMappings()[4], 6, 'B', 0));
}

TEST_F (MacroFixture, rowsFollowTheirModuleThroughMovesAndGoWithIt)
{
    ASSERT_TRUE (modules().addModule (0, uid()));
    ASSERT_TRUE (modules().addModule (1, uid()));
    modules().setMacroMapping (0, 0, 'B', 0, true);
    modules().setMacroMapping (1, 1, 'A', 0, true);
    EXPECT_EQ (recorder.changedRows, juce::Array<int> ({ 0, 0, 1, 1 })); // once per loaded module

    // The letter travels with the module, so row 0 now reaches slot 0.
    ASSERT_TRUE (modules().moveModule (1, 0)); // B to slot 0
    ASSERT_EQ (modules().getPrefixLetter (0), 'B');
    // Both gains are zeroed so the next macro move shows where row 0 lands: slot 0 (B) gets 0.6
    // with the default 0..1 range, slot 1 (A) stays at 0.
    gain (0)->setValueNotifyingHost (0.0f);
    gain (1)->setValueNotifyingHost (0.0f);
    move ("Param1", 0.6f);
    EXPECT_NEAR (gain (0)->getValue(), 0.6f, 1.0e-3f);
    EXPECT_NEAR (gain (1)->getValue(), 0.0f, 1.0e-3f);

    recorder.tables.clear();
    ASSERT_TRUE (modules().removeModule (0)); // B goes, and its row with it
    EXPECT_TRUE (sameRow (modules().getMacroMappings()[0], -1, -1, -1));
    EXPECT_TRUE (sameRow (modules().getMacroMappings()[1], 1, 'A', 0));
    EXPECT_EQ (macroChildren(), 1);
    // The table notification arrives after the removal, so the test waits for it before checking
    // its row 0 is empty.
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return ! recorder.tables.empty(); }, 30000));
    EXPECT_TRUE (sameRow (recorder.tables.back()[0], -1, -1, -1));

    // Slot 0 now holds A; replacing it drops row 1, which targeted A, leaving no rows.
    ASSERT_TRUE (modules().replaceModuleByUid (0, uid())); // a replaced module's rows go too
    EXPECT_EQ (macroChildren(), 0);
}

TEST_F (MacroFixture, rowsOutOfRangeAreRefusedFromCallsAndRestoredStates)
{
    ASSERT_TRUE (modules().addModule (0, uid()));
    // count is one past the last valid parameter index, so it is the first refused one.
    const int count = modules().getInstance (0)->getParameters().size();

    struct Call { int row, macro, letter, parameter; };
    // Each call breaks one field: row -1 or 25, macro 10 or -2, the letter before 'A' or 'A' + 10,
    // parameter -2 or count; macro -1 is still accepted as unset, as a later test shows.
    for (const auto& c : { Call { -1, 0, 'A', 0 }, Call { 25, 0, 'A', 0 }, Call { 0, 10, 'A', 0 }, Call { 0, -2, 'A', 0 },
                           Call { 0, 0, 'A' - 1, 0 }, Call { 0, 0, 'A' + 10, 0 }, Call { 0, 0, 'A', -2 }, Call { 0, 0, 'A', count } })
    {
        const auto reports = Rejected::reportCount();
        modules().setMacroMapping (c.row, c.macro, c.letter, c.parameter, true);
        EXPECT_EQ (macroChildren(), 0) << c.row << " " << c.macro << " " << c.letter << " " << c.parameter;
        EXPECT_GT (Rejected::reportCount(), reports);
    }

    // A saved state's rows: only the one that fits survives the restore.
    auto state = modules().getModuleTree().createCopy();
    const auto addRow = [&state] (int index, int macro, int letter, int parameter)
    {
        juce::ValueTree row ("globalMacro");
        row.setProperty ("index", index, nullptr);
        row.setProperty ("globalParameter", macro, nullptr);
        row.setProperty ("pluginInstance", letter, nullptr);
        row.setProperty ("pluginParameter", parameter, nullptr);
        state.appendChild (row, nullptr);
    };
    // These rows break, in turn, the row index, the macro index, the parameter index and the
    // letter; only row 4 fits.
    addRow (30, 0, 'A', 0);
    addRow (1, 12, 'A', 0);
    addRow (2, 0, 'A', count);
    addRow (3, 0, 'C', 0); // a module the state does not hold
    addRow (4, 0, 'A', 0);
    modules().setState (state);

    EXPECT_EQ (macroChildren(), 1);
    const auto table = modules().getMacroMappings();
    for (int r = 0; r < Limits::numMappingRows; ++r)
        EXPECT_TRUE (r == 4 ? sameRow (table[(size_t) r], 0, 'A', 0) : sameRow (table[(size_t) r], -1, -1, -1)) << r;
}

TEST_F (MacroFixture, aRowWithoutItsMacroStopsNoOtherMacro)
{
    ASSERT_TRUE (modules().addModule (0, uid()));
    ASSERT_TRUE (modules().addModule (1, uid()));
    // Row 0 comes first and names A's gain without a macro; touching A's gain must still reach row
    // 1 and move Param2.
    modules().setMacroMapping (0, -1, 'A', 0, true); // A's gain, macro unset
    modules().setMacroMapping (1, 1, 'A', 0, true);  // A's gain on "Param2"
    modules().setMacroMapping (2, 0, 'B', 0, true);  // B's gain on "Param1"

    gain (0)->setValueNotifyingHost (0.4f);
    EXPECT_NEAR (parameters().getNormalisedValue ("Param2"), 0.4f, 1.0e-3f);

    // Another thread only tries the lock: left held by the message thread, this would do nothing.
    gain (1)->setValueNotifyingHost (0.0f);
    // Param1 set from a thread that does not run the message loop must still move B's gain through
    // row 2; join makes the result visible before the check.
    std::thread other ([this] { parameters().setValue ("Param1", 0.7f); });
    other.join();
    EXPECT_NEAR (gain (1)->getValue(), 0.7f, 1.0e-3f);
}

TEST_F (MacroFixture, macrosMovedFromAnotherThreadWhileModulesComeAndGo)
{
    ASSERT_TRUE (modules().addModule (0, uid()));
    std::atomic<bool> stop { false };
    std::atomic<int> moves { 0 };
    std::thread automation ([&]
    {
        // Each pass moves both macros, so rows are applied while the main thread reshapes the
        // table.
        for (int i = 0; ! stop.load(); ++i)
        {
            parameters().setValue ("Param1", (float) (i % 100) / 100.0f);
            parameters().setValue ("Param2", (float) (i % 37) / 37.0f);
            ++moves;
        }
    });

    for (int i = 0; i < 15; ++i)
    {
        // Each round adds a module at slot 1, points rows 0 and 2 at it and row 1 at A, moves it
        // to slot 0 and removes it, which must take rows 0 and 2 with it.
        ASSERT_TRUE (modules().addModule (1, uid()));
        // The letter is read back, not assumed, since earlier modules have come and gone.
        const auto letter = (int) modules().getPrefixLetter (1);
        modules().setMacroMapping (0, 0, letter, 0, true);
        modules().setMacroMapping (1, 1, 'A', 0, true);
        modules().setMacroMapping (2, 0, letter, 0, false);
        ASSERT_TRUE (modules().moveModule (1, 0));
        KorvelTest::PluginHost::pumpMessages (2);
        ASSERT_TRUE (modules().removeModule (0));
    }
    stop = true;
    automation.join();

    EXPECT_GT (moves.load(), 0);
    EXPECT_EQ (modules().getNumModules(), 1);
    EXPECT_EQ (modules().getPrefixLetter (0), 'A');
    // Row 1, macro 1 to A's gain, is what remains, so Param2 at 0.3 drives A to 0.3 with the
    // default 0..1 range.
    EXPECT_EQ (macroChildren(), 1); // only A's row is left
    move ("Param2", 0.3f);
    EXPECT_NEAR (gain (0)->getValue(), 0.3f, 1.0e-3f);
}
