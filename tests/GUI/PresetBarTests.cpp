// The preset bar over a Leader's preset manager and real preset files in the data folder: the
// list, loading, saving through the save dialog (seen by another Leader) and through the name
// panel, a preset that cannot be loaded, and a restored project's name.
#include "GUI/ControlTestSupport.h"
#include "TestSupport.h"

#include "GUI/Dialogs.h"
#include "GUI/PresetBar.h"
#include "Platform/BinaryXml.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

namespace
{
// Each item as "text=id", so one comparison checks both names and ids in order.
juce::StringArray itemTexts (const juce::ComboBox& box)
{
    juce::StringArray texts;
    for (int i = 0; i < box.getNumItems(); ++i)
        texts.add (box.getItemText (i) + "=" + juce::String (box.getItemId (i)));
    return texts;
}

// Depth-first search of the parent's descendants, not the parent itself; returns the first of the
// type at any depth, or null.
template <typename Type>
Type* findChild (juce::Component& parent)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* found = dynamic_cast<Type*> (child))
            return found;
        if (auto* found = findChild<Type> (*child))
            return found;
    }
    return nullptr;
}

// The first top-level file chooser dialog, or null once none is open.
juce::FileChooserDialogBox* findChooser()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* dialog = dynamic_cast<juce::FileChooserDialogBox*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            return dialog;
    return nullptr;
}

// A top-level alert window whose name is the title, or null when none is open.
juce::AlertWindow* findAlert (const juce::String& title)
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            if (alert->getName() == title)
                return alert;
    return nullptr;
}

struct Instance
{
    Instance()
    {
        leader = std::make_unique<Leader::KorvelAudioProcessor>();
        // The Leader's startup posts work, and it is run before the bar is built over the Leader's
        // managers.
        KorvelTest::runPostedMessages();
        bar = std::make_unique<PresetBar> (leader->getModuleManager(), leader->getPresetManager(), dialogs);
        bar->setBounds (0, 0, 500, 65);
        dialogs.setBounds (0, 0, 500, 621);
    }

    ~Instance()
    {
        // The bar goes first, since it holds the Leader's module and preset managers.
        bar.reset();
        leader.reset();
    }

    /** What the box's menu does with a chosen item: the item's own callback, then the box
        selects it unless the callback said not to. */
    void pick (int itemId)
    {
        // Looks through the box's own root menu for the item with this id.
        for (juce::PopupMenu::MenuItemIterator it (*bar->presetBox.getRootMenu()); it.next();)
            if (it.getItem().itemID == itemId)
            {
                ASSERT_NE (it.getItem().customCallback, nullptr);
                if (it.getItem().customCallback->menuItemTriggered())
                    bar->presetBox.setSelectedId (itemId, juce::sendNotificationAsync);
                KorvelTest::runPostedMessages();
                return;
            }
        ADD_FAILURE() << "no item " << itemId;
    }

    PresetManager& presets() { return leader->getPresetManager(); }

    std::unique_ptr<Leader::KorvelAudioProcessor> leader;
    Dialogs dialogs;
    std::unique_ptr<PresetBar> bar;
};

struct PresetBarTest : ::testing::Test
{
    PresetBarTest() { KorvelTest::freshDataFolder(); }

    /** Presets A, B and C, each holding its own list name, saved by another instance. */
    void saveThreePresets()
    {
        // The other instance saves three files and is destroyed when the helper returns, so only
        // the files remain.
        Instance other;
        for (auto name : { "A", "B", "C" })
        {
            other.leader->getModuleManager().setName (juce::String ("list ") + name);
            // ASSERT_TRUE here returns from the helper only.
            ASSERT_TRUE (other.presets().savePreset (name));
        }
    }
};
} // namespace

TEST_F (PresetBarTest, theBoxListsSavePresetAndThePresetsAndChoosingOneLoadsIt)
{
    saveThreePresets();
    Instance instance;
    auto& box = instance.bar->presetBox;
    // "Save Preset" is always id 1; presets follow from id 2 in name order.
    EXPECT_EQ (itemTexts (box), (juce::StringArray { "Save Preset=1", "A=2", "B=3", "C=4" }));

    struct Case
    {
        int itemId;
        int reportedIndex; // the first preset loads without looking up its index
        const char* text;
    };
    // B is id 3 and index 1; A loads without a lookup, so the index stays -1; C is id 4, index 2.
    for (auto c : { Case { 3, 1, "B" }, Case { 2, -1, "A" }, Case { 4, 2, "C" } })
    {
        SCOPED_TRACE (c.text);
        instance.pick (c.itemId);
        EXPECT_EQ (instance.presets().getCurrentIndex(), c.reportedIndex);
        EXPECT_EQ (box.getText(), c.text);
        EXPECT_EQ (box.getSelectedId(), c.itemId);
        EXPECT_EQ (instance.leader->getModuleManager().getName(), juce::String ("list ") + c.text) << "the preset's state applied";
    }
}

TEST_F (PresetBarTest, savePresetOpensTheSaveDialogInThePresetsFolderSuggestingTheCurrentNameAndAnotherLeaderListsTheSavedPreset)
{
    KORVEL_NEEDS_DISPLAY();
    // The save dialog is built in the process, not the desktop's, so the test can find and drive
    // it.
    const KorvelTest::NoDesktopDialogs ownDialog;
    juce::String error;
    const auto screen = KorvelTest::ScreenLock::acquire (error); // the dialog is a window of its own
    ASSERT_NE (screen, nullptr) << error;
    saveThreePresets();
    Instance instance, another;
    auto& box = instance.bar->presetBox;
    const auto& folder = instance.presets().getFolder();

    struct Case
    {
        const char* current;
        const char* suggested;
    };
    // A current name that has a file is suggested as it is; "Int" has no file, so "New Preset" is
    // suggested.
    for (auto c : { Case { "B", "B" }, Case { "Int", "New Preset" } })
    {
        SCOPED_TRACE (c.current);
        juce::XmlElement project ("S");
        project.setAttribute ("currentPresetName", c.current);
        // The project's name becomes the current preset name that the dialog starts from.
        instance.presets().restoreCurrentPresetName (project);
        instance.pick (PresetBar::saveItemId);
        auto* dialog = findChooser();
        ASSERT_NE (dialog, nullptr) << "no save dialog";
        auto* browser = findChild<juce::FileBrowserComponent> (*dialog);
        ASSERT_NE (browser, nullptr);
        EXPECT_EQ (dialog->getName(), "Choose output file location...");
        EXPECT_TRUE (browser->isSaveMode());
        EXPECT_EQ (browser->getRoot(), folder);
        EXPECT_EQ (browser->getSelectedFile (0), folder.getChildFile (c.suggested));
        // Only files with the preset extension count as suitable.
        EXPECT_TRUE (browser->isFileSuitable (folder.getChildFile ("A.preset")));
        EXPECT_FALSE (browser->isFileSuitable (folder.getChildFile ("A.txt"))) << "only presets are listed";
        EXPECT_EQ (box.getText(), c.current) << "the box never shows \"Save Preset\"";
        // Result 0 is Cancel, so the loop must leave three presets.
        dialog->exitModalState (0); // Cancel: nothing saved
        ASSERT_TRUE (ControlTest::pumpUntil ([] { return findChooser() == nullptr; }));
        KorvelTest::runPostedMessages();
    }
    EXPECT_EQ (instance.presets().getPresets().size(), 3u);

    // A name typed without the extension, and the dialog's Save.
    instance.leader->getModuleManager().setName ("mine");
    instance.pick (PresetBar::saveItemId);
    auto* dialog = findChooser();
    ASSERT_NE (dialog, nullptr);
    // Typed without ".preset"; the saved file must still get the extension.
    findChild<juce::FileBrowserComponent> (*dialog)->setFileName ("Mine");
    dialog->exitModalState (1);
    const auto file = folder.getChildFile ("Mine.preset");
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return file.existsAsFile(); }));
    KorvelTest::runPostedMessages();
    // The saved preset is selected and listed last, as id 5.
    EXPECT_EQ (box.getText(), "Mine");
    const juce::StringArray listed { "Save Preset=1", "A=2", "B=3", "C=4", "Mine=5" };
    EXPECT_EQ (itemTexts (box), listed);

    // The bar gone while its dialog shows: the dialog goes with it and nothing is saved.
    instance.pick (PresetBar::saveItemId);
    ASSERT_NE (findChooser(), nullptr);
    // Destroying the bar must close its dialog, so the rescan still finds four presets.
    instance.bar.reset();
    KorvelTest::runPostedMessages();
    EXPECT_EQ (findChooser(), nullptr);
    instance.presets().rescan();
    EXPECT_EQ (instance.presets().getPresets().size(), 4u);

    // The other Leader reads the folder again when its list opens.
    ControlTest::Window window (*another.bar, 500, 65);
    ASSERT_TRUE (window.show());
    // Opening the other Leader's list reads the folder again, so it lists Mine without being told.
    another.bar->presetBox.showPopup();
    EXPECT_TRUE (another.bar->presetBox.isPopupActive());
    EXPECT_EQ (itemTexts (another.bar->presetBox), listed);
    another.bar->presetBox.hidePopup();
    // Id 5 is Mine, which brings the "mine" list name into the other Leader.
    another.pick (5);
    EXPECT_EQ (another.leader->getModuleManager().getName(), "mine");
}

TEST_F (PresetBarTest, theSaveButtonAsksForANameAndForItAgainBeforeReplacingAPreset)
{
    Instance instance;
    auto& box = instance.bar->presetBox;
    auto& field = instance.dialogs.getTextFieldDialog();

    // The save button opens the shared text field dialog instead of the file chooser.
    instance.bar->saveButton.onClick();
    EXPECT_TRUE (field.isVisible());
    EXPECT_EQ (field.getTextEditor().getText(), "Enter preset name");
    ASSERT_NE (field.onDone, nullptr);
    // An empty result is Escape and saves nothing.
    field.onDone ({}); // Escape: nothing saved
    EXPECT_FALSE (field.isVisible());
    EXPECT_TRUE (instance.presets().getPresets().empty());

    instance.leader->getModuleManager().setName ("mine");
    instance.bar->saveButton.onClick();
    field.onDone ("Mine"); // Return with the name typed
    EXPECT_FALSE (field.isVisible());
    const auto file = instance.presets().getFolder().getChildFile ("Mine.preset");
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (box.getText(), "Mine");
    // Mine is the only preset, so it is id 2.
    EXPECT_EQ (itemTexts (box), (juce::StringArray { "Save Preset=1", "Mine=2" }));

    // The name of a preset that exists: told, kept until Return again, then replaced.
    const auto before = file.getLastModificationTime();
    const auto bytes = file.getSize();
    instance.leader->getModuleManager().setName ("mine again");
    // In both cases the first "Mine" only brings back the field under the replace title. An empty
    // second answer cancels, and "Mine" a second time replaces the file.
    for (const char* second : { "", "Mine" })
    {
        SCOPED_TRACE (second);
        instance.bar->saveButton.onClick();
        field.onDone ("Mine");
        EXPECT_TRUE (field.isVisible());
        EXPECT_EQ (field.getTitle(), PresetBar::replaceTitle);
        EXPECT_EQ (file.getSize(), bytes);
        EXPECT_EQ (file.getLastModificationTime(), before);
        field.onDone (second);
        EXPECT_FALSE (field.isVisible());
    }
    // "mine again" is longer than "mine", so a replaced file has a different size.
    EXPECT_NE (file.getSize(), bytes) << "replaced, with the longer list name";
    EXPECT_EQ (instance.presets().getPresets().size(), 1u);
}

TEST_F (PresetBarTest, aNameChosenWithoutTheExtensionThatAPresetHasIsAskedAboutBeforeItIsReplaced)
{
    KORVEL_NEEDS_DISPLAY();
    juce::String error;
    const auto screen = KorvelTest::ScreenLock::acquire (error); // the question is a window of its own
    ASSERT_NE (screen, nullptr) << error;
    Instance instance;
    const auto file = instance.presets().getFolder().getChildFile ("Mine.preset");
    instance.leader->getModuleManager().setName ("first");
    ASSERT_TRUE (instance.presets().savePreset ("Mine"));
    const auto bytes = file.getSize();
    instance.leader->getModuleManager().setName ("the second");

    struct Case
    {
        // The exit code given to the alert: 1 keeps the Overwrite answer, 0 Cancel.
        int answer; // 1 Overwrite, 0 Cancel
        bool replaced;
    };
    for (auto c : { Case { 0, false }, Case { 1, true } })
    {
        SCOPED_TRACE (c.answer);
        // What the dialog gives for "Mine" typed: the file without the extension, which it
        // found missing and so did not warn about.
        instance.bar->saveChosenFile (file.withFileExtension ({}));
        auto* question = findAlert (PresetBar::replaceQuestionTitle);
        ASSERT_NE (question, nullptr) << "replaced without asking";
        EXPECT_EQ (file.getSize(), bytes);
        question->exitModalState (c.answer);
        // The alert may stay as a hidden window, so hidden counts as gone.
        ASSERT_TRUE (ControlTest::pumpUntil ([] { auto* q = findAlert (PresetBar::replaceQuestionTitle); return q == nullptr || ! q->isVisible(); }));
        KorvelTest::runPostedMessages();
        // Only the Overwrite answer writes "the second" over "first".
        EXPECT_EQ (file.getSize() != bytes, c.replaced);
    }
    // The preset's own file name: the dialog has asked already.
    const auto replacedBytes = file.getSize();
    instance.leader->getModuleManager().setName ("3");
    // The full file name saves at once; "3" is shorter than "the second", so the size changes.
    instance.bar->saveChosenFile (file);
    auto* question = findAlert (PresetBar::replaceQuestionTitle);
    EXPECT_TRUE (question == nullptr || ! question->isVisible()) << "asked twice";
    EXPECT_NE (file.getSize(), replacedBytes) << "saved at once, with the shorter list name";
}

TEST_F (PresetBarTest, aPresetThatCannotBeLoadedOrSavedShowsTheAlertAndChangesNothing)
{
    KORVEL_NEEDS_DISPLAY();
    saveThreePresets();
    // Valid binary XML whose root is not a preset state, saved as the fourth preset, D.
    juce::XmlElement foreign ("Other");
    const auto data = BinaryXml::encode (foreign);
    Instance instance;
    ASSERT_TRUE (instance.presets().getFolder().getChildFile ("D.preset").replaceWithData (data.getData(), data.getSize()));
    instance.presets().rescan();
    instance.leader->getModuleManager().setName ("before");

    juce::String error;
    const auto screen = KorvelTest::ScreenLock::acquire (error); // the alert is a window of its own
    ASSERT_NE (screen, nullptr) << error;
    // Id 5 is D, after A, B and C.
    instance.pick (5);
    auto* alert = findAlert ("Failed to load preset");
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (instance.leader->getModuleManager().getName(), "before");
    // The box still shows D though nothing loaded, so the alert is the only sign of failure.
    EXPECT_EQ (instance.bar->presetBox.getText(), "D") << "the chosen item stays selected";
    alert->exitModalState (0);
    ASSERT_TRUE (ControlTest::pumpUntil ([] { return findAlert ("Failed to load preset") == nullptr; }));

    // A name that names no file in the folder saves nothing, and says so.
    instance.bar->saveButton.onClick();
    // This name gives no file in the presets folder, so nothing is saved and the failure alert
    // shows.
    instance.dialogs.getTextFieldDialog().onDone ("~elsewhere");
    EXPECT_FALSE (instance.dialogs.getTextFieldDialog().isVisible());
    alert = findAlert ("Failed to save preset");
    ASSERT_NE (alert, nullptr);
    instance.presets().rescan();
    // Still A, B, C and D: nothing was written anywhere the rescan sees.
    EXPECT_EQ (instance.presets().getPresets().size(), 4u);
    alert->exitModalState (0);
    ASSERT_TRUE (ControlTest::pumpUntil ([] { return findAlert ("Failed to save preset") == nullptr; }));
}

TEST_F (PresetBarTest, aRestoredProjectsPresetNameReachesTheBoxWithoutANotification)
{
    Instance instance;
    int changes = 0;
    // Counts every onChange, so any notification from the restore would show.
    instance.bar->presetBox.onChange = [&] { ++changes; };
    juce::XmlElement project ("S");
    project.setAttribute ("currentPresetName", "From the project");
    instance.presets().restoreCurrentPresetName (project);
    // The box's text arrives on a later turn, so the queue is run before reading it.
    KorvelTest::runPostedMessages();
    EXPECT_EQ (instance.bar->presetBox.getText(), "From the project");
    EXPECT_EQ (changes, 0);
}
