// The built Leader's preset bar on the X display: a preset saved through the name panel of one
// Leader is a file in the presets folder, and the list of another Leader shows it; the settings
// menu's unlink lets a real Follower go.
#include "TestSupport.h"

#include "EditorWindow.h"
#include "GUI/PresetBar.h"
#include "GUI/Theme.h"
#include "PluginHost.h"
#include "Platform/BinaryXml.h"
#include "Platform/DataFolder.h"
#include "XScreen.h"

#include <gtest/gtest.h>

#include <utility>

namespace
{
using KorvelTest::EditorWindow;
using KorvelTest::PluginHost;

using KorvelTest::nearOnScreen;

/** The files in a folder, by name. */
juce::String folderListing (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, false))
        names.add (f.getFileName());
    names.sort (false);
    return names.joinIntoString (", ");
}

/** One click there, and the screen once shows() sees the menu it opens (the last look when it
    never does). */
juce::Image clickToOpen (EditorWindow& window, juce::Point<int> at, const std::function<bool (const juce::Image&)>& shows)
{
    window.click (at);
    return window.screenshot (shows);
}

// Design points: the preset box, and the rows of its open list (22 high, from the box's bottom).
const juce::Point<int> presetBox { 250, 29 };
juce::Point<int> listRow (int row) { return { 160, 39 + 22 * row + 11 }; }
/** That row of the open list shows its fill (the list opens with nothing highlighted, and the
    highlight's colour lies within a few steps of the closed editor's background there). */
bool rowShows (const juce::Image& image, int row)
{
    return nearOnScreen (image.getPixelAt (listRow (row).x, listRow (row).y), Theme::comboMenuBackground, 12);
}
/** The screen once the preset box's list shows (the menu paints its rows at once): the first
    row, "Save Preset", is there in every list. */
juce::Image openList (EditorWindow& window)
{
    return clickToOpen (window, presetBox, [] (const juce::Image& image) { return rowShows (image, 0); });
}
/** A row of the open list chosen with the keyboard, as a user may: a click's quick release is a
    choice only if the menu's timer has seen the button down, which depends on the machine's
    speed; the keys are taken in order whatever it is. The list opens with nothing highlighted. */
void choose (EditorWindow& window, int row)
{
    for (int i = 0; i <= row; ++i)
        window.pressKeys ("Down");
    window.pressKeys ("Return");
}

/** Two built Leaders on the harness: one saves presets, the other lists them. */
void loadTwoLeaders (std::unique_ptr<PluginHost>& saving, std::unique_ptr<PluginHost>& listing)
{
    juce::String error;
    saving = PluginHost::load (KorvelTest::leaderVst3(), error, 48000.0, 256);
    ASSERT_NE (saving, nullptr) << error;
    listing = PluginHost::load (KorvelTest::leaderVst3(), error, 48000.0, 256);
    ASSERT_NE (listing, nullptr) << error;
}
} // namespace

TEST (PresetBarScreen, aPresetSavedThroughTheNamePanelIsAFileThatAnotherLeadersListShows)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    KorvelTest::freshDataFolder();
    const auto file = DataFolder::get().getChildFile ("presets").getChildFile ("mine.preset");

    juce::String error;
    std::unique_ptr<PluginHost> saving, listing;
    ASSERT_NO_FATAL_FAILURE (loadTwoLeaders (saving, listing));

    {
        auto* window = saving->openEditor (error);
        ASSERT_NE (window, nullptr) << error;
        const auto open = openList (*window);
        KorvelTest::keepArtefact (open, "leader-preset-list-empty");
        ASSERT_TRUE (rowShows (open, 0)) << "the preset list never opened";
        EXPECT_FALSE (rowShows (open, 1)) << "no preset yet";
        window->pressKeys ("Escape");
        window->click ({ 370, 29 }); // the save button
        // The field's caret blinks: the wait ends on the panel over the dimmed editor, once the
        // list has gone (it holds the keys while it shows).
        const auto panel = window->screenshot ([] (const juce::Image& image)
        {
            return nearOnScreen (image.getPixelAt (80, 300), Theme::background) && image.getPixelAt (250, 150).getBrightness() < 0.2f
                   && image.getPixelAt (listRow (0).x, listRow (0).y).getBrightness() < 0.2f;
        });
        KorvelTest::keepArtefact (panel, "leader-preset-name-panel");
        ASSERT_TRUE (nearOnScreen (panel.getPixelAt (80, 300), Theme::background)) << "the name panel shows";
        // The name panel holds its placeholder, all selected: typing replaces it.
        for (auto key : { "m", "i", "n", "e", "Return" })
            ASSERT_TRUE (window->pressKeys (key));
        ASSERT_TRUE (PluginHost::waitUntil ([&] { return file.existsAsFile(); }, 120000))
            << file.getFullPathName() << " not written; the folder holds: " << folderListing (file.getParentDirectory());
        saving->closeEditor();
    }

    auto* window = listing->openEditor (error);
    ASSERT_NE (window, nullptr) << error;
    const auto closed = window->screenshot();
    const auto open = openList (*window);
    KorvelTest::keepArtefact (open, "leader-preset-list-open");
    EXPECT_FALSE (rowShows (closed, 0)) << "the point lies outside the closed box";
    ASSERT_TRUE (rowShows (open, 0)) << "the other Leader's preset list never opened";
    EXPECT_TRUE (rowShows (open, 1)) << "a second row: the preset the other Leader saved";
    EXPECT_FALSE (rowShows (open, 2)) << "and no third";
    choose (*window, 1); // loads it: the list closes
    listing->closeEditor();
}

TEST (PresetBarScreen, theSettingsMenuOpensBelowItsButtonAndUnlinksTheFollowers)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    // A Leader whose gain fixture halves the sound, and a Follower of its group.
    const auto state = KorvelTest::leaderStateHalvingTheGain();
    ASSERT_FALSE (state.isEmpty());
    juce::String error;
    auto host = KorvelTest::loadLeaderWithState (state, error);
    ASSERT_NE (host, nullptr) << error;
    auto follower = KorvelTest::loadFollowerOfTheOnlyLeader (error);
    ASSERT_NE (follower, nullptr) << error;
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return std::abs (follower->gainOfASine() - 0.5f) < 0.01f; }, 60000))
        << "the Follower never mirrored the Leader";
    const auto ownTrees = [&] { return KorvelTest::followerSavesItsOwnTrees (*follower); };
    ASSERT_FALSE (ownTrees());

    auto* window = host->openEditor (error);
    ASSERT_NE (window, nullptr) << error;
    const juce::Point<int> inMenu { 392, 17 + 24 + 12 }; // below the settings button
    const auto closed = window->screenshot();
    const auto openMenu = [&]
    {
        return clickToOpen (*window, { 388 + 12, 17 + 12 }, [&] (const juce::Image& image)
        {
            return nearOnScreen (image.getPixelAt (inMenu.x, inMenu.y), Theme::menuFill, 1);
        });
    };
    const auto open = openMenu();
    KorvelTest::keepArtefact (open, "leader-settings-menu-open");
    EXPECT_FALSE (nearOnScreen (closed.getPixelAt (inMenu.x, inMenu.y), Theme::menuFill, 1));
    EXPECT_TRUE (nearOnScreen (open.getPixelAt (inMenu.x, inMenu.y), Theme::menuFill, 1));
    EXPECT_TRUE (nearOnScreen (open.getPixelAt (486, inMenu.y), Theme::menuFill, 1)) << "the menu keeps within the editor";

    // "Unlink all followers": the Follower lets go and keeps the chain as its own.
    choose (*window, 0);
    EXPECT_TRUE (PluginHost::waitUntil (ownTrees, 60000)) << "the Follower is still linked";
    EXPECT_NEAR (follower->gainOfASine(), 0.5f, 0.01f);
    host->closeEditor();
}

namespace
{
/** The root area of a viewable window with that title, a dialog of the plug-in's own among them
    (one the harness's JUCE does not know); empty when none shows. */
juce::Rectangle<int> rootBoundsOfWindowNamed (const juce::String& title)
{
    auto* found = KorvelTest::XScreen::findWindowTitled (title);
    return found != nullptr && KorvelTest::XScreen::isViewable (found) ? KorvelTest::XScreen::rootBoundsOf (found)
                                                                       : juce::Rectangle<int>();
}

// Design points: the save button beside the box, the Macros button, and the name panel's field
// (200 x 22, centred in the 500 x 621 editor).
const juce::Point<int> saveButton { 370, 29 };
const juce::Point<int> macrosButton { 383, 590 };
const juce::Rectangle<int> nameField { 150, 299, 200, 22 };

/** The name panel over the dimmed editor (beside the panel the view shows the same colour as
    the panel, undimmed). */
bool namePanelShows (const juce::Image& image)
{
    return nearOnScreen (image.getPixelAt (80, 300), Theme::background) && image.getPixelAt (30, 300).getBrightness() < 0.12f;
}

/** Types a name key by key (X key names: letters and digits stand for themselves). */
void type (EditorWindow& window, const juce::String& text)
{
    for (auto c : text)
        ASSERT_TRUE (window.pressKeys (c == '.' ? juce::String ("period") : c == ' ' ? juce::String ("space") : juce::String::charToString (c)));
}

/** The save dialog's window on the root, once it shows in the same place in two looks in a row
    (the window manager may still be placing it at the first); empty when it never did. */
juce::Rectangle<int> waitForWindow (const juce::String& title)
{
    juce::Rectangle<int> previous, shown;
    PluginHost::waitUntil ([&]
    {
        previous = std::exchange (shown, rootBoundsOfWindowNamed (title));
        return ! shown.isEmpty() && shown == previous;
    }, 60000);
    return shown;
}

/** A click there in the window of that title, as a user gives a window the keys before typing;
    true once the X focus is in it (the window manager's focus answer may come late). */
bool clickForKeys (const juce::String& title, juce::Point<int> rootPosition)
{
    KorvelTest::XScreen::click (rootPosition);
    return PluginHost::waitUntil ([&] { return KorvelTest::XScreen::hasFocusWithin (KorvelTest::XScreen::findWindowTitled (title)); },
                                  60000);
}

bool waitUntilGone (const juce::String& title)
{
    return PluginHost::waitUntil ([&] { return rootBoundsOfWindowNamed (title).isEmpty(); }, 60000);
}
} // namespace

TEST (PresetBarScreen, theNamePanelTakesTypingEachTimeItShowsInOneOpeningOfTheEditor)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const auto presets = KorvelTest::freshDataFolder().getChildFile ("presets");

    juce::String error;
    auto host = PluginHost::load (KorvelTest::leaderVst3(), error, 48000.0, 256);
    ASSERT_NE (host, nullptr) << error;
    auto* window = host->openEditor (error);
    ASSERT_NE (window, nullptr) << error;
    window->screenshot();

    const auto showPanel = [&]
    {
        window->click (saveButton);
        return window->screenshot ([] (const juce::Image& image) { return namePanelShows (image); });
    };

    // What a user did before asking for a name again, each in the same opening of the editor;
    // the focus the panel's field takes must survive each.
    struct Case
    {
        const char* before;
        std::function<void()> step;
        const char* name;
    };
    const std::vector<Case> cases {
        { "nothing", [] {}, "abc def" },
        { "an earlier save", [] {}, "two" },
        { "Escape", [&]
          {
              ASSERT_TRUE (namePanelShows (showPanel()));
              type (*window, "gone");
              window->pressKeys ("Escape");
              window->screenshot ([] (const juce::Image& image) { return ! namePanelShows (image); });
          }, "three" },
        { "the Macros page", [&] { window->click (macrosButton); window->screenshot(); }, "four" },
        { "the preset list", [&]
          {
              ASSERT_TRUE (rowShows (openList (*window), 0));
              window->pressKeys ("Escape");
              window->screenshot ([] (const juce::Image& image) { return ! rowShows (image, 0); });
          }, "five" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("after ") + c.before);
        c.step();
        const auto panel = showPanel();
        ASSERT_TRUE (namePanelShows (panel)) << "the name panel never showed";
        type (*window, c.name);
        const auto typed = window->screenshot ([] (const juce::Image&) { return true; });
        KorvelTest::keepArtefact (typed, juce::String ("leader-preset-name-typed-after-") + juce::String (c.before).replace (" ", "-"));
        // The pill alone: its rounded corners show the panel behind them, no square outline.
        for (auto corner : { nameField.getTopLeft(), nameField.getTopRight() - juce::Point<int> (1, 0),
                             nameField.getBottomLeft() - juce::Point<int> (0, 1), nameField.getBottomRight() - juce::Point<int> (1, 1) })
            EXPECT_TRUE (nearOnScreen (typed.getPixelAt (corner.x, corner.y), Theme::background, 10))
                << "a square outline at " << corner.toString() << ": " << typed.getPixelAt (corner.x, corner.y).toDisplayString (false);
        window->pressKeys ("Return");
        const auto file = presets.getChildFile (juce::String (c.name) + ".preset");
        ASSERT_TRUE (PluginHost::waitUntil ([&] { return file.existsAsFile(); }, 60000))
            << file.getFileName() << " not written; the folder holds: " << folderListing (presets);
        EXPECT_FALSE (namePanelShows (window->screenshot ([] (const juce::Image& image) { return ! namePanelShows (image); })));
    }
    EXPECT_EQ (folderListing (presets), "abc def.preset, five.preset, four.preset, three.preset, two.preset")
        << "the Escape saved nothing";
    EXPECT_EQ (window->hostText (EditorWindow::HostField::toolbar), "") << "keys typed into the name panel reached the host";
    host->closeEditor();
}

TEST (PresetBarScreen, savePresetsDialogWritesTheTypedNameAsksBeforeReplacingOneAndCancelWritesNothing)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const KorvelTest::NoDesktopDialogs ownDialog;
    const auto presets = KorvelTest::freshDataFolder().getChildFile ("presets");
    const auto mine = presets.getChildFile ("mine.preset");

    juce::String error;
    std::unique_ptr<PluginHost> saving, listing;
    ASSERT_NO_FATAL_FAILURE (loadTwoLeaders (saving, listing));
    auto* window = saving->openEditor (error);
    ASSERT_NE (window, nullptr) << error;
    window->screenshot(); // clicks are aimed at what the editor shows

    // The dialog's own points (the framework's layout at its default 600 x 500): the file name
    // box and the Cancel button.
    const juce::Point<int> nameBox { 300, 437 }, cancelButton { 456, 476 };
    juce::Rectangle<int> dialog;
    const auto openDialog = [&] (const juce::String& artefact)
    {
        // Once the editor shows itself again after an earlier dialog: a click that came while
        // the dialog was going was once lost.
        window->screenshot();
        const auto list = openList (*window);
        if (! rowShows (list, 0))
            KorvelTest::keepArtefact (list, "leader-preset-list-not-open");
        ASSERT_TRUE (rowShows (list, 0)) << "the preset list never opened";
        choose (*window, 0); // "Save Preset"
        dialog = waitForWindow (PresetBar::chooserTitle);
        ASSERT_FALSE (dialog.isEmpty()) << "no save dialog";
        if (artefact.isNotEmpty())
        {
            PluginHost::pumpMessages (500); // nothing to wait on: the dialog's first paint
            KorvelTest::keepArtefact (KorvelTest::XScreen::grab (dialog), artefact);
        }
    };
    const auto typeName = [&] (const juce::String& name)
    {
        ASSERT_TRUE (clickForKeys (PresetBar::chooserTitle, dialog.getPosition() + nameBox)) << "the dialog never took the keys";
        ASSERT_TRUE (window->pressKeys ("Control+a"));
        type (*window, name);
    };

    // A typed name and Return: the preset is that file.
    openDialog ("leader-preset-save-dialog");
    typeName ("mine");
    window->pressKeys ("Return");
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return mine.existsAsFile(); }, 60000))
        << "not written; the folder holds: " << folderListing (presets);
    EXPECT_TRUE (waitUntilGone (PresetBar::chooserTitle));
    const auto saved = BinaryXml::decode ([&] { juce::MemoryBlock b; mine.loadFileAsData (b); return b; }());
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getTagName(), "Preset");

    // Cancel writes nothing.
    openDialog ({});
    typeName ("other");
    KorvelTest::XScreen::click (dialog.getPosition() + cancelButton);
    EXPECT_TRUE (waitUntilGone (PresetBar::chooserTitle));
    PluginHost::pumpMessages (500); // a save would be posted at once
    EXPECT_EQ (folderListing (presets), "mine.preset");

    // An existing preset's name: asked first, whether typed with the extension (the dialog's
    // own question) or without it (the name the preset goes to); only Overwrite replaces it.
    const juce::String stand ("stand-in");
    ASSERT_TRUE (mine.replaceWithText (stand));
    struct Case
    {
        const char* typed;
        const char* answer;
        bool replaced;
    };
    for (auto c : { Case { "mine", "Escape", false }, Case { "mine.preset", "Escape", false }, Case { "mine", "Return", true } })
    {
        SCOPED_TRACE (juce::String (c.typed) + " " + c.answer);
        openDialog ({});
        typeName (c.typed);
        window->pressKeys ("Return");
        const auto question = waitForWindow (PresetBar::replaceQuestionTitle);
        ASSERT_FALSE (question.isEmpty()) << "replaced without asking: " << (mine.loadFileAsString() != stand);
        PluginHost::pumpMessages (500); // its first paint
        KorvelTest::keepArtefact (KorvelTest::XScreen::grab (question), juce::String ("leader-preset-replace-question-")
                                                                             + juce::File::createLegalFileName (c.typed));
        EXPECT_EQ (mine.loadFileAsString(), stand) << "replaced before the answer";
        // Given the keys by a click on its message, above its buttons.
        ASSERT_TRUE (clickForKeys (PresetBar::replaceQuestionTitle, question.getPosition() + juce::Point<int> (question.getWidth() / 2, 12)))
            << "the question never took the keys";
        window->pressKeys (c.answer);
        ASSERT_TRUE (waitUntilGone (PresetBar::replaceQuestionTitle)) << "the question is still there";
        if (c.replaced)
            EXPECT_TRUE (PluginHost::waitUntil ([&] { return mine.loadFileAsString() != stand; }, 60000));
        else
        {
            // The dialog's own question leaves it open, to choose another name.
            if (! rootBoundsOfWindowNamed (PresetBar::chooserTitle).isEmpty())
                KorvelTest::XScreen::click (dialog.getPosition() + cancelButton);
            EXPECT_TRUE (waitUntilGone (PresetBar::chooserTitle));
            PluginHost::pumpMessages (500);
            EXPECT_EQ (mine.loadFileAsString(), stand);
        }
        EXPECT_EQ (folderListing (presets), "mine.preset");
    }

    // The editor closed while its dialog shows: the dialog goes with it, nothing is written.
    openDialog ({});
    typeName ("late");
    saving->closeEditor();
    EXPECT_TRUE (waitUntilGone (PresetBar::chooserTitle)) << "the dialog outlived its editor";
    PluginHost::pumpMessages (500);
    EXPECT_EQ (folderListing (presets), "mine.preset");
    {
        // The other Leader, open all along, lists the saved preset.
        auto* other = listing->openEditor (error);
        ASSERT_NE (other, nullptr) << error;
        other->screenshot();
        const auto list = openList (*other);
        EXPECT_TRUE (rowShows (list, 1)) << "the other Leader's list has no row for the saved preset";
        EXPECT_FALSE (rowShows (list, 2));
        other->pressKeys ("Escape");
        listing->closeEditor();
    }
}
