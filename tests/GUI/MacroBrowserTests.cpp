// The macro table over a Leader hosting the gain fixture: what its boxes offer and store, a
// stored row shown back, Learn from the row and from a plug-in window's request through to a real
// hosted parameter and the macro moving it, and the min and max sliders.
#include "GUI/ControlTestSupport.h"
#include "GUI/LeaderTestFixture.h"
#include "TestSupport.h"

#include "GUI/MacroBrowser.h"
#include "PluginProcessor.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

void PrintTo (const MacroMappingRow& row, std::ostream* out)
{
    *out << "{ macro " << row.globalParameter << ", letter " << row.pluginInstance << ", parameter " << row.pluginParameter << " }";
}

namespace
{
using Row = MacroMappingRow;

juce::StringArray itemTexts (const juce::ComboBox& box)
{
    juce::StringArray texts;
    for (int i = 0; i < box.getNumItems(); ++i)
        texts.add (box.getItemText (i) + "=" + juce::String (box.getItemId (i)));
    return texts;
}

struct MacroTable : LeaderTestFixture
{
    ~MacroTable() override
    {
        panel.reset();
        leader.reset();
    }

    void addModules (int count)
    {
        addGainModules (count);
        KorvelTest::runPostedMessages();
    }

    void makePanel()
    {
        panel = std::make_unique<MacroBrowser> (modules(), leader->getParameterManager().getValueTreeState());
        panel->setBounds (0, 0, 500, 501);
        KorvelTest::runPostedMessages();
    }

    MacroBrowser::ParameterComboBox& box (int row, int column)
    {
        return *dynamic_cast<MacroBrowser::ParameterComboBox*> (panel->getCellComponent (row, column));
    }

    /** A choice as the box's menu makes it; the handler runs later, as it does for the user. */
    void choose (int row, int column, int itemId)
    {
        box (row, column).setSelectedId (itemId, juce::sendNotificationAsync);
        KorvelTest::runPostedMessages();
        KorvelTest::runPostedMessages();
    }

    Row stored (int row) { return modules().getMacroMappings()[(size_t) row]; }
    juce::String nameOf (int slot) { return modules().getModuleInfo (slot)[1].toString(); }

    std::unique_ptr<MacroBrowser> panel;
};
} // namespace

TEST_F (MacroTable, thePluginBoxOffersADashAndTheLoadedModulesByTheirLetterCodes)
{
    ASSERT_NE (gain.uniqueId, 0);
    for (int count : { 0, 2 })
    {
        SCOPED_TRACE (count);
        addModules (count - modules().getNumModules());
        makePanel();
        juce::StringArray expected { "-=1" };
        for (int i = 0; i < count; ++i)
            expected.add (nameOf (i) + "=" + juce::String (65 + i));
        for (int row : { 0, 24 })
            EXPECT_EQ (itemTexts (box (row, MacroBrowser::pluginColumn)), expected);
    }
}

TEST_F (MacroTable, theBoxesStoreUnsetAsMinusOneAndAChosenModuleWithItsFirstParameter)
{
    addModules (2);
    makePanel();

    struct Case
    {
        const char* what;
        int plugin, parameter; // item ids chosen first in row 1 (0: nothing)
        Row expected;          // after "Macro 3" in the Source box
    };
    const Case cases[] = {
        { "nothing chosen in the other boxes", 0, 0, { 2, -1, -1 } },
        { "\"-\" chosen in both", 1, 1, { 2, 1, -1 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        modules().setMacroMapping (0, -1, -1, -1, true);
        KorvelTest::runPostedMessages();
        box (0, MacroBrowser::pluginColumn).setSelectedId (c.plugin, juce::dontSendNotification);
        box (0, MacroBrowser::parameterColumn).addItem ("-", 1);
        box (0, MacroBrowser::parameterColumn).setSelectedId (c.parameter, juce::dontSendNotification);
        choose (0, MacroBrowser::sourceColumn, 4);
        EXPECT_EQ (stored (0), c.expected);
    }

    // A module chosen in row 5: its letter, parameter 0, its parameters listed.
    choose (4, MacroBrowser::pluginColumn, 66);
    EXPECT_EQ (stored (4), (Row { -1, 66, 0 }));
    juce::StringArray expected { "-=1" };
    const auto names = modules().getParameterNames (1);
    ASSERT_FALSE (names.isEmpty());
    for (int i = 0; i < names.size(); ++i)
        expected.add (names[i] + "=" + juce::String (i + 2));
    EXPECT_EQ (itemTexts (box (4, MacroBrowser::parameterColumn)), expected);
    EXPECT_EQ (box (4, MacroBrowser::parameterColumn).getSelectedId(), 2) << "the row as stored, shown back";

    // Nothing chosen in the Plug-In box again empties the Parameter box and stores nothing.
    box (4, MacroBrowser::pluginColumn).setSelectedId (0, juce::sendNotificationSync);
    EXPECT_EQ (box (4, MacroBrowser::parameterColumn).getNumItems(), 0);
    EXPECT_EQ (stored (4), (Row { -1, 66, 0 }));
}

TEST_F (MacroTable, aStoredRowIsShownBackAndTheFirstIncompleteRowTakesAWindowsLearn)
{
    addModules (2);
    const int parameter = modules().getParameterNames (1).size() - 1;
    modules().setMacroMapping (3, 2, 66, parameter, true);
    makePanel();

    EXPECT_EQ (box (3, MacroBrowser::sourceColumn).getText(), "Macro 3");
    EXPECT_EQ (box (3, MacroBrowser::pluginColumn).getSelectedId(), 66);
    EXPECT_EQ (box (3, MacroBrowser::pluginColumn).getText(), nameOf (1));
    EXPECT_EQ (box (3, MacroBrowser::parameterColumn).getSelectedId(), parameter + 2);
    EXPECT_EQ (box (3, MacroBrowser::parameterColumn).getText(), modules().getParameterNames (1)[parameter]);
    EXPECT_EQ (box (0, MacroBrowser::sourceColumn).getSelectedId(), 0) << "an unset row selects nothing";

    // Rows 0..2 are free: a window's Learn fills the first with its module and learns it; a
    // second Learn from the same window while that row is learned cancels it.
    EXPECT_EQ (panel->getFirstFreeRow(), 0);
    modules().requestLearn (65);
    KorvelTest::runPostedMessages();
    KorvelTest::runPostedMessages();
    EXPECT_EQ (stored (0), (Row { -1, 65, -1 }));
    EXPECT_EQ (modules().getMacroLearnRow(), 0);
    EXPECT_EQ (panel->getLearningRow(), 0);
    modules().requestLearn (65);
    KorvelTest::runPostedMessages();
    KorvelTest::runPostedMessages();
    EXPECT_EQ (modules().getMacroLearnRow(), -1);

    // Every row complete: a window's Learn changes nothing.
    for (int r = 0; r < MacroBrowser::numRows; ++r)
        modules().setMacroMapping (r, r % 10, 65, 0, true);
    KorvelTest::runPostedMessages();
    EXPECT_EQ (panel->getFirstFreeRow(), -1);
    const auto before = modules().getMacroMappings();
    modules().requestLearn (66);
    KorvelTest::runPostedMessages();
    KorvelTest::runPostedMessages();
    EXPECT_EQ (modules().getMacroMappings(), before);
    EXPECT_EQ (modules().getMacroLearnRow(), -1);
}

TEST_F (MacroTable, learningARowFromItsSwitchTakesTheTouchedParameterAndTheMacroThenMovesIt)
{
    addModules (2);
    makePanel();
    auto* plugin = modules().getInstance (1);
    ASSERT_NE (plugin, nullptr);
    auto* target = plugin->getParameters()[0];

    choose (6, MacroBrowser::sourceColumn, 3); // "Macro 2"
    auto& learn = *dynamic_cast<MacroBrowser::ParameterLearn*> (panel->getCellComponent (6, MacroBrowser::learnColumn));

    // The switch starts and cancels learning.
    for (int expected : { 6, -1, 6 })
    {
        learn.learnButton.onClick();
        KorvelTest::runPostedMessages();
        EXPECT_EQ (modules().getMacroLearnRow(), expected);
        EXPECT_EQ (panel->getLearningRow(), expected);
    }

    // The user moves the hosted plug-in's parameter: the row takes it and learning ends.
    target->beginChangeGesture();
    target->setValueNotifyingHost (0.3f);
    target->endChangeGesture();
    KorvelTest::runPostedMessages();
    KorvelTest::runPostedMessages();
    EXPECT_EQ (stored (6), (Row { 1, 66, 0 }));
    EXPECT_EQ (panel->getLearningRow(), -1);
    EXPECT_EQ (box (6, MacroBrowser::parameterColumn).getSelectedId(), 2);

    // The host moves the macro: the parameter follows between the row's min and max.
    auto& state = leader->getParameterManager().getValueTreeState();
    state.getParameter ("Macro7_min")->setValueNotifyingHost (0.2f);
    state.getParameter ("Macro7_max")->setValueNotifyingHost (0.6f);
    for (auto [macro, expected] : { std::pair { 0.0f, 0.2f }, { 1.0f, 0.6f }, { 0.5f, 0.4f } })
    {
        state.getParameter ("Param2")->setValueNotifyingHost (macro);
        KorvelTest::runPostedMessages();
        EXPECT_NEAR (target->getValue(), expected, 1e-3) << "macro " << macro;
    }
}

TEST_F (MacroTable, theLimitSlidersShowWholePercentsAndADragOf150PixelsCoversTheRange)
{
    for (auto [value, text] : { std::pair { 0.25, "25" }, { 0.29, "29" }, { 0.505, "50" }, { 0.57, "57" }, { 1.0, "100" }, { 0.0, "0" } })
        EXPECT_EQ (MacroBrowser::ParameterSlider::percentText (value), text) << value;

    KORVEL_NEEDS_DISPLAY();
    makePanel();
    auto& state = leader->getParameterManager().getValueTreeState();
    state.getParameter ("Macro1_min")->setValueNotifyingHost (0.25f);
    KorvelTest::runPostedMessages();
    auto& min = *dynamic_cast<MacroBrowser::ParameterSlider*> (panel->getCellComponent (0, MacroBrowser::minColumn));
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return min.getTextFromValue (min.getValue()) == "25"; }));

    state.getParameter ("Macro5_max")->setValueNotifyingHost (0.0f);
    ControlTest::Window window (*panel, 500, 501);
    ASSERT_TRUE (window.show());
    auto& max = *dynamic_cast<MacroBrowser::ParameterSlider*> (panel->getCellComponent (4, MacroBrowser::maxColumn));
    ASSERT_TRUE (max.isShowing());
    const auto centre = window.getHolder().getLocalPoint (&max, max.getLocalBounds().getCentre());
    window.mouse (centre, true);
    window.mouse (centre.translated (0, -75), true);
    EXPECT_NEAR (state.getParameter ("Macro5_max")->getValue(), 0.5f, 0.011f);
    window.mouse (centre.translated (0, -150), true);
    window.mouse (centre.translated (0, -150), false);
    EXPECT_FLOAT_EQ (state.getParameter ("Macro5_max")->getValue(), 1.0f);
    EXPECT_EQ (max.getTextFromValue (max.getValue()), "100");
}

TEST_F (MacroTable, cellsOutsideTheTableAreRefused)
{
    makePanel();
    KorvelTest::expectInvariantReports();
    struct Case
    {
        int row, column;
    };
    for (auto c : { Case { 25, 1 }, Case { -1, 2 }, Case { 0, 8 }, Case { 0, 0 } })
        EXPECT_EQ (panel->getCellComponent (c.row, c.column), nullptr) << c.row << ", " << c.column;
    EXPECT_EQ (panel->getCellComponent (0, MacroBrowser::spacerColumn), nullptr);
}

TEST_F (MacroTable, aRowRebuiltFromInsideACellsOwnHandlerWaitsUntilTheHandlerHasReturned)
{
    addModules (1);
    makePanel();

    // A listener told synchronously of the edit asks for the rows again at once, as a view
    // mirroring the table may.
    struct Rebuild : ModuleManager::Listener
    {
        void macroMappingChanged (int, int, int, int) override { panel->updateRows(); }
        MacroBrowser* panel = nullptr;
    } rebuild;
    rebuild.panel = panel.get();
    modules().addListener (&rebuild);

    auto* source = &box (2, MacroBrowser::sourceColumn);
    source->setSelectedId (5, juce::sendNotificationSync); // "Macro 4": the handler runs now
    EXPECT_EQ (panel->getCellComponent (2, MacroBrowser::sourceColumn), source) << "the cell outlived its own handler";
    KorvelTest::runPostedMessages();
    modules().removeListener (&rebuild);
    EXPECT_EQ (stored (2), (Row { 3, -1, -1 }));
    EXPECT_EQ (box (2, MacroBrowser::sourceColumn).getText(), "Macro 4");
}
