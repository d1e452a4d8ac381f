// The plug-in browser over a Leader's module manager and a real settings file: the type filter
// and its setting, the folder button, the search and Return, the tile and category menus, drags
// between tiles and categories, and what a showing resets.
#include "GUI/ControlTestSupport.h"
#include "Pelvet/ProbeSupport.h"
#include "PluginHost.h"
#include "TestSupport.h"

#include "GUI/Dialogs.h"
#include "GUI/ModuleBrowser.h"
#include "GUI/RightClickMenu.h"
#include "Platform/Invariant.h"
#include "PluginProcessor.h"
#include "Preferences/Preferences.h"
#include "Preferences/SearchPaths.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace
{
// Builds a stereo plug-in description whose declared category string is what the browser's
// categories come from: Rough Rider's "Fx|Dynamics" later puts it under "Dynamics".
juce::PluginDescription plugin (const juce::String& name, const juce::String& format, const juce::String& declared)
{
    juce::PluginDescription d;
    d.name = d.descriptiveName = name;
    d.pluginFormatName = format;
    d.category = declared;
    d.manufacturerName = "Someone";
    d.numInputChannels = d.numOutputChannels = 2;
    // A distinct path per format keeps two same-named plug-ins in different formats apart.
    d.fileOrIdentifier = "/plugins/" + format + "/" + name;
    // XOR of the two hashes gives "Echo Room" as VST a different id than it would have as VST3.
    d.uniqueId = name.hashCode() ^ format.hashCode();
    return d;
}

// Texts of the menu's top-level items in menu order, as the iterator visits them without recursing
// into submenus.
juce::StringArray itemTexts (const juce::PopupMenu& menu)
{
    juce::StringArray texts;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        texts.add (it.getItem().text);
    return texts;
}

// Runs the action of the first item with exactly this text that has an action; items without one
// are passed over. ADD_FAILURE marks the test failed but lets the caller's later checks still run.
void fire (const juce::PopupMenu& menu, const juce::String& text)
{
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (it.getItem().text == text && it.getItem().action != nullptr)
            return it.getItem().action();
    // Reached only when no item matched.
    ADD_FAILURE() << "no item " << text;
}

// Each test starts from a fresh data folder and a Leader of its own; the preferences object reads
// and writes the real settings file.
struct BrowserFixture : ::testing::Test
{
    BrowserFixture() { KorvelTest::freshDataFolder(); }

    // Replacing the pointer destroys any earlier browser first. The browser posts work while it is
    // built, so the posted messages are run before any test looks at it.
    void makeBrowser()
    {
        browser = std::make_unique<ModuleBrowser> (processor->getModuleManager(), preferences, dialogs);
        // Records the last plug-in the browser reports as chosen, so tests can check whether a
        // click or Return picked one.
        browser->onPluginChosen = [this] (juce::PluginDescription d) { chosen = d; };
        EXPECT_TRUE (KorvelTest::runPostedMessages());
    }

    // Names of the plug-ins the browser's lists show now, in their shown order, which is what the
    // expected arrays compare against.
    juce::StringArray shown() const
    {
        juce::StringArray names;
        for (const auto& d : browser->lists.getShownPlugins())
            names.add (d.descriptiveName);
        return names;
    }

    // ASSERT_GE returns only from this helper, so a missing category fails the test while the
    // caller carries on.
    void selectCategory (const juce::String& name)
    {
        const auto row = browser->lists.getCategoryNames().indexOf (name);
        ASSERT_GE (row, 0) << name;
        browser->getCategoryListBox().selectRow (row);
    }

    std::unique_ptr<Leader::KorvelAudioProcessor> processor = std::make_unique<Leader::KorvelAudioProcessor>();
    Preferences preferences { "preferences.vrel" };
    Dialogs dialogs;
    std::unique_ptr<ModuleBrowser> browser;
    std::optional<juce::PluginDescription> chosen;

    // Three VST3 plug-ins and one VST. The expected orders put "alpha Delay" after "Rough Rider",
    // so the shown order compares case-sensitively and capitals come first.
    const juce::Array<juce::PluginDescription> known { plugin ("Rough Rider", "VST3", "Fx|Dynamics"), plugin ("alpha Delay", "VST3", "Fx|Delay"),
                                                       plugin ("Echo Room", "VST", "Fx"), plugin ("Bright EQ", "VST3", "Fx|EQ") };
};
} // namespace

TEST_F (BrowserFixture, theStoredTypeFilterChoosesTheFilterAndTheFolderButton)
{
    // stored is the raw setting, expectedId the combo id that must follow, which is the stored
    // value plus one.
    struct Case { juce::var stored; int expectedId; const char* folderText; bool folderEnabled; juce::StringArray expectedShown; };
    const Case cases[] {
        { juce::var(), 1, "Folder", false, { "Bright EQ", "Echo Room", "Rough Rider", "alpha Delay" } },
        { 2, 3, "VST3 Folder", true, { "Bright EQ", "Rough Rider", "alpha Delay" } },
        { 1, 2, "VST Folder", true, { "Echo Room" } },
        { 7, 1, "Folder", false, { "Bright EQ", "Echo Room", "Rough Rider", "alpha Delay" } },
        { "2", 3, "VST3 Folder", true, { "Bright EQ", "Rough Rider", "alpha Delay" } },
        { "two", 1, "Folder", false, { "Bright EQ", "Echo Room", "Rough Rider", "alpha Delay" } },
    };
    // Each case builds its own browser from the setting, so the setting must be written before
    // makeBrowser.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.stored.toString());
        // A void var stands for no setting at all, which must behave as All.
        if (c.stored.isVoid())
            preferences.tree.removeProperty ("defaultPluginTypeFilter", nullptr);
        else
            preferences.tree.setProperty ("defaultPluginTypeFilter", c.stored, nullptr);
        // A value that cannot be used is reported, so the count before the browser is built is
        // kept.
        const auto rejectedBefore = Rejected::reportCount();
        makeBrowser();
        browser->knownPluginsChanged (known);

        EXPECT_EQ (browser->typeFilter.getSelectedId(), c.expectedId);
        EXPECT_EQ (browser->folderButton.getButtonText(), c.folderText);
        EXPECT_EQ (browser->folderButton.isEnabled(), c.folderEnabled);
        EXPECT_EQ (shown(), c.expectedShown);
        // The setting is written back normalised: stored 2 gives id 3 and keeps 2; stored 7 falls
        // back to id 1 and becomes 0.
        EXPECT_EQ ((int) preferences.tree["defaultPluginTypeFilter"], c.expectedId - 1);
        // Only a setting that is present yet ends on All is unusable: 7 and "two" are reported,
        // while the missing one is not, and the string "2" is accepted as 2.
        const bool odd = ! c.stored.isVoid() && c.expectedId == 1;
        EXPECT_EQ (Rejected::reportCount() > rejectedBefore, odd);
        // Destroys the browser before the next case, so no two browsers share the setting.
        browser.reset();
    }
}

// A chosen folder goes to the front of the defaults for that format, both in the setting and in
// the module manager; an empty or missing folder leaves the earlier choice, and no choice starts a
// scan.
TEST_F (BrowserFixture, aChosenFolderGoesAheadOfTheDefaultsAndCancellingKeepsIt)
{
    preferences.tree.setProperty ("defaultPluginTypeFilter", 2, nullptr);
    makeBrowser();
    int scans = 0;
    // Counts scanStarted calls on the module manager, so a scan started by a folder choice would
    // show up.
    struct ScanWatch : ModuleManager::Listener
    {
        int& count;
        explicit ScanWatch (int& c) : count (c) {}
        void scanStarted() override { ++count; }
    } watch (scans);
    processor->getModuleManager().addListener (&watch);

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("chosen vst3");
    ASSERT_TRUE (folder.createDirectory());
    browser->folderChosen (1, folder);
    // The expected path is the chosen folder followed by the format's defaults, expanded the way
    // SearchPaths stores them.
    const auto expected = SearchPaths::expand (folder.getFullPathName() + ";" + SearchPaths::defaultFor (1)).toString();
    EXPECT_EQ (preferences.tree["pluginSearchPath-1"].toString(), expected);
    EXPECT_EQ (processor->getModuleManager().getSearchPath (1).toString(), expected);

    browser->folderChosen (1, juce::File());
    browser->folderChosen (1, folder.getChildFile ("not there"));
    EXPECT_EQ (preferences.tree["pluginSearchPath-1"].toString(), expected) << "a cancelled choice keeps the user's folder";
    EXPECT_EQ (processor->getModuleManager().getSearchPath (1).toString(), expected);

    // A scan could be posted rather than started at once, so the queue is run before the count is
    // checked.
    EXPECT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (scans, 0);
    // The listener is a local and must leave the manager before it goes out of scope.
    processor->getModuleManager().removeListener (&watch);
    folder.deleteRecursively();
}

// With no setting the filter is All, where the folder button has no format to choose for, so no
// chooser is made.
TEST_F (BrowserFixture, theFolderButtonOnAllDoesNothing)
{
    makeBrowser();
    browser->chooseFolder();
    EXPECT_EQ (browser->folderChooser, nullptr);
}

// The search text reaches the lists asynchronously, so each check waits until the lists hold it.
TEST_F (BrowserFixture, theSearchFiltersInAnyCaseAndReturnPicksTheFirstTile)
{
    makeBrowser();
    browser->knownPluginsChanged (known);
    browser->searchField.setText ("E", true);
    ASSERT_TRUE (ControlTest::pumpUntil ([this] { return browser->lists.getSearchText() == "E"; }));
    // "E" keeps all four, since every name holds an e in either case, such as "alpha Delay".
    EXPECT_EQ (shown(), juce::StringArray ({ "Bright EQ", "Echo Room", "Rough Rider", "alpha Delay" }));

    browser->searchField.setText ("room", true);
    ASSERT_TRUE (ControlTest::pumpUntil ([this] { return browser->lists.getSearchText() == "room"; }));
    EXPECT_EQ (shown(), juce::StringArray ({ "Echo Room" }));
    // Return chooses the first shown tile, here the only one.
    browser->searchField.onReturnKey();
    ASSERT_TRUE (chosen.has_value());
    EXPECT_EQ (chosen->descriptiveName, "Echo Room");

    chosen.reset();
    browser->searchField.setText ("nothing like it", true);
    ASSERT_TRUE (ControlTest::pumpUntil ([this] { return browser->lists.getSearchText() == "nothing like it"; }));
    browser->searchField.onReturnKey();
    // With no match the list holds only filler rows, and Return must choose nothing.
    EXPECT_FALSE (chosen.has_value()) << "the rows that fill the list's height are no plug-ins";
}

// Leaves a user category, a selected category and a search in place, then shows, hides and shows
// the browser. A showing must empty the search and go back to All in row 0.
TEST_F (BrowserFixture, hidingAndShowingClearsTheSearchAndSelectsAll)
{
    makeBrowser();
    browser->knownPluginsChanged (known);
    browser->lists.addCategory ("Mine");
    browser->updateLists();
    selectCategory ("Dynamics");
    browser->searchField.setText ("rough", true);
    ASSERT_TRUE (ControlTest::pumpUntil ([this] { return browser->lists.getSearchText() == "rough"; }));

    browser->setVisible (true);
    browser->setVisible (false);
    browser->setVisible (true);
    EXPECT_TRUE (browser->searchField.isEmpty());
    EXPECT_EQ (browser->lists.getSearchText(), "");
    EXPECT_EQ (browser->lists.getSelectedCategory(), "All");
    EXPECT_EQ (browser->getCategoryListBox().getSelectedRow(), 0);
    EXPECT_EQ (shown().size(), known.size());
}

TEST_F (BrowserFixture, tileMenusOfferWhatTheSelectedCategoryAllowsAndActOnThePluginTheyWereOpenedFor)
{
    makeBrowser();
    browser->knownPluginsChanged (known);
    browser->lists.addCategory ("Mine");
    // The identifier string links the plug-in to categories and favourites, here the one Rough
    // Rider gets.
    const auto rider = known[0].createIdentifierString();
    browser->lists.addPluginToCategory (rider, "Mine");
    browser->updateLists();

    struct Case { const char* category; juce::StringArray expected; };
    // All and Favourites only offer Favorite; a user category and a declared one like Dynamics
    // also offer removal.
    const Case cases[] { { "All", { "Favorite" } }, { "Favourites", { "Favorite" } }, { "Mine", { "Favorite", "Remove from category" } },
                         { "Dynamics", { "Favorite", "Remove from category" } } };
    for (const auto& c : cases)
    {
        selectCategory (c.category);
        // A new menu for each category, so items from earlier cases cannot remain.
        ModuleBrowser::RightClickMenu menu;
        browser->fillPluginMenu (menu, known[0]);
        EXPECT_EQ (itemTexts (menu), c.expected) << c.category;
    }

    // This menu is opened for Rough Rider under Mine, then the list is changed under it.
    selectCategory ("Mine");
    ModuleBrowser::RightClickMenu menu;
    browser->fillPluginMenu (menu, known[0]);
    // The list changes while the menu is open: another plug-in now holds the first row.
    browser->knownPluginsChanged ({ plugin ("Aardvark", "VST3", "Fx"), known[0], known[1] });
    browser->lists.addPluginToCategory (known[1].createIdentifierString(), "Mine");
    browser->updateLists();
    // The menu acts on the plug-in it was opened for, not on a row: Rough Rider leaves Mine even
    // though Aardvark now holds row 0, and alpha Delay stays.
    fire (menu, "Remove from category");
    EXPECT_EQ (shown(), juce::StringArray ({ "alpha Delay" }));
    fire (menu, "Favorite");
    EXPECT_TRUE (browser->lists.isFavourite (rider));
}

TEST_F (BrowserFixture, onlyUserCategoriesHaveAMenu)
{
    makeBrowser();
    browser->lists.addCategory ("Mine");
    // Built-in, declared and empty names get empty menus; only the user's "Mine" gets rename and
    // delete.
    for (const auto* name : { "All", "Favourites", "Reverb", "Utilities", "" })
    {
        ModuleBrowser::RightClickMenu menu;
        browser->fillCategoryMenu (menu, name);
        EXPECT_EQ (menu.getNumItems(), 0) << name;
    }
    ModuleBrowser::RightClickMenu menu;
    browser->fillCategoryMenu (menu, "Mine");
    EXPECT_EQ (itemTexts (menu), juce::StringArray ({ "Rename category", "Delete category" }));
    // Deleting through the menu removes the category from the lists at once.
    fire (menu, "Delete category");
    EXPECT_FALSE (browser->lists.getCategoryNames().contains ("Mine"));
}

// A drag released far off screen reaches no target. Under a user category it takes the plug-in out
// of that category; under All it removes nothing.
TEST_F (BrowserFixture, aLongDragReleasedOutsideEveryTargetLeavesTheSelectedCategory)
{
    makeBrowser();
    browser->knownPluginsChanged (known);
    browser->lists.addCategory ("Mine");
    browser->lists.addPluginToCategory (known[0].createIdentifierString(), "Mine");
    browser->updateLists();

    selectCategory ("All");
    // (-5000, -5000) lies outside the browser and every list.
    browser->tileDragEnded (known[0], { -5000, -5000 });
    selectCategory ("Mine");
    EXPECT_EQ (shown(), juce::StringArray ({ "Rough Rider" })) << "under All a drag removes nothing";
    browser->tileDragEnded (known[0], { -5000, -5000 });
    // Released outside every target under Mine, the drag has emptied Mine.
    EXPECT_TRUE (shown().isEmpty());
}

TEST_F (BrowserFixture, aClickOnATileChoosesItAndADragOntoACategoryFilesIt)
{
    // Needs a real window: the clicks and drags go through the desktop peer.
    KORVEL_NEEDS_DISPLAY();
    // Through the cache: the showing browser's reload would replace a list handed to it directly.
    ASSERT_TRUE (Sondrak::saveCachedPlugins (known));
    makeBrowser();
    browser->lists.addCategory ("Chosen");
    browser->updateLists();
    // 500 by 494 is the size the tile and row positions below assume.
    ControlTest::Window window (*browser, 500, 494);
    browser->setVisible (true);
    ASSERT_TRUE (window.show());
    // The showing browser loads the cache and answers later, so this waits until all four plug-ins
    // are shown.
    ASSERT_TRUE (ControlTest::pumpUntil ([this] { return shown().size() == known.size(); })) << shown().size();

    // Rows sit 46 high from y 75; the plug-in tiles in the right list, the categories in the left.
    const juce::Point<int> firstTile (235 + 243 / 2, 75 + 23);
    window.click (firstTile);
    ASSERT_TRUE (chosen.has_value());
    EXPECT_EQ (chosen->descriptiveName, "Bright EQ");

    chosen.reset();
    const auto chosenRow = browser->lists.getCategoryNames().indexOf ("Chosen");
    ASSERT_GE (chosenRow, 0);
    // Rows below the eighth are not checked to fit in the window.
    ASSERT_LT (chosenRow, 8) << "the row must be on screen";
    // Centre of the category row: x 27 + 104 = 131, y 98 + 46 per row, so row 0 is (131, 98).
    const juce::Point<int> chosenTile (27 + 208 / 2, 75 + chosenRow * 46 + 23);
    auto* peer = window.getHolder().getPeer();
    ASSERT_NE (peer, nullptr);
    // Sends mouse events straight to the peer, with the left button flag only while down, so the
    // drag does not depend on the real mouse state.
    const auto send = [peer] (juce::Point<int> p, bool down)
    {
        const auto mods = juce::ModifierKeys::currentModifiers.withoutMouseButtons();
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, p.toFloat(),
                                down ? mods.withFlags (juce::ModifierKeys::leftButtonModifier) : mods,
                                juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                juce::Time::currentTimeMillis());
    };
    // The pointer is over the tile before the press, so the press lands on it.
    window.moveMouse (firstTile);
    send (firstTile, true);
    // Ten steps along the line from tile to row; each point is the start plus the offset scaled by
    // step and divided by 10.
    for (int step = 1; step <= 10; ++step)
        send (firstTile + (chosenTile - firstTile) * step / 10, true);
    send (chosenTile, false);
    // Dropping ends asynchronously, so the result is checked only once the drag is over.
    ASSERT_TRUE (ControlTest::pumpUntil ([this] { return ! browser->isDragAndDropActive(); }));

    // From (356, 98) to (131, y) the pointer moves 225 pixels across, past the 200 that still
    // counts as a click.
    EXPECT_FALSE (chosen.has_value()) << "a drag of more than 200 pixels is no click";
    selectCategory ("Chosen");
    EXPECT_EQ (shown(), juce::StringArray ({ "Bright EQ" }));
}

TEST_F (BrowserFixture, theDebianPluginsShowInTheCategoriesTheyDeclare)
{
    KORVEL_NEEDS_DISPLAY();
    // Installed Debian VST2 files; whichever exist are described.
    const juce::StringArray files { "/usr/lib/lxvst/DragonflyHallReverb-vst.so", "/usr/lib/lxvst/DragonflyPlateReverb-vst.so",
                                    "/usr/lib/lxvst/DragonflyRoomReverb-vst.so", "/usr/lib/lxvst/DragonflyEarlyReflections-vst.so",
                                    "/usr/lib/vst/lsp-plugins/compressor-stereo.so", "/usr/lib/vst/lsp-plugins/para-equalizer-x16-stereo.so",
                                    "/usr/lib/vst/lsp-plugins/comp-delay-stereo.so", "/usr/lib/vst/lsp-plugins/limiter-stereo.so",
                                    "/usr/lib/vst/lsp-plugins/spectrum-analyzer-x2.so", "/usr/lib/vst/lsp-plugins/gate-stereo.so",
                                    "/usr/lib/vst/ZynReverb.so", "/usr/lib/vst/ZynEcho.so", "/usr/lib/vst/ZynChorus.so" };
    const auto described = KorvelTest::describeInstalledVst2 (files);
    // Fewer than four found means the packages are missing, and the test is skipped rather than
    // failed.
    if (described.size() < 4)
        GTEST_SKIP() << "the Debian plug-ins are not installed";

    // The list comes from the plug-in cache as a user's does: a showing browser reloads it and
    // hears back later, so a list handed to it directly would be replaced by the reply.
    ASSERT_TRUE (Sondrak::saveCachedPlugins (described));
    makeBrowser();
    ControlTest::Window window (*browser, 500, 494);
    browser->setVisible (true);
    ASSERT_TRUE (window.show());
    // Waits until the cached list has come back and every described plug-in is shown.
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return shown().size() == described.size(); })) << shown().size();
    // Every plug-in with "Reverb" in its name becomes a favourite, so Favourites must hold only
    // reverbs.
    for (const auto& d : described)
        if (d.descriptiveName.containsIgnoreCase ("Reverb"))
            browser->lists.toggleFavourite (d.createIdentifierString());

    browser->searchField.setText ("reverb", true);
    ASSERT_TRUE (ControlTest::pumpUntil ([this] { return browser->lists.getSearchText() == "reverb"; }));
    // The snapshot is kept for viewing; nothing compares it.
    ControlTest::keep (ControlTest::snapshot (*browser), "browser-search-reverb");

    // Clearing the search before selecting Favourites, so the favourites are not filtered by the
    // text.
    browser->searchField.setText ({}, true);
    ASSERT_TRUE (ControlTest::pumpUntil ([this] { return browser->lists.getSearchText().isEmpty(); }));
    selectCategory ("Favourites");
    ControlTest::keep (ControlTest::snapshot (*browser), "browser-favourites");
    for (const auto& name : shown())
        EXPECT_TRUE (name.containsIgnoreCase ("reverb")) << name;

    // VST2 knows only coarse categories: LSP's dynamics declare "Mastering", its analyser "Analysis".
    selectCategory ("Mastering");
    // Each check runs only when that plug-in was found. The spectrum analyser is expected under
    // "Utilities".
    if (std::any_of (described.begin(), described.end(), [] (const auto& d) { return d.descriptiveName == "Compressor Stereo"; }))
        EXPECT_TRUE (shown().contains ("Compressor Stereo"));
    selectCategory ("Utilities");
    if (std::any_of (described.begin(), described.end(), [] (const auto& d) { return d.descriptiveName == "Spectrum Analyzer x2"; }))
        EXPECT_TRUE (shown().contains ("Spectrum Analyzer x2"));
}

TEST_F (BrowserFixture, theRescanButtonsRunARealScanWhoseListTheBrowserShows)
{
    // Both files must exist, since each rescan adds one of them.
    const juce::File compDelay ("/usr/lib/vst/lsp-plugins/comp-delay-stereo.so"), limiter ("/usr/lib/vst/lsp-plugins/limiter-stereo.so");
    if (! compDelay.existsAsFile() || ! limiter.existsAsFile())
        GTEST_SKIP() << "lsp-plugins-vst is not installed";
    // Scans go through the probe this installs.
    KorvelTest::installProbe();
    makeBrowser();
    // Scans see only this folder: the defaults would reach the user's own plug-ins.
    const auto folder = Sondrak::getCacheFile().getParentDirectory().getChildFile ("scan");
    KorvelTest::linkInto (folder, "comp-delay-stereo.so", compDelay);
    auto& modules = processor->getModuleManager();
    // Only search path 0 looks at the linked folder; clearing 1 and 2 keeps the scans off any
    // other folder.
    modules.setSearchPath (0, juce::FileSearchPath (folder.getFullPathName()));
    modules.setSearchPath (1, {});
    modules.setSearchPath (2, {});

    // A real scan is slow, so each check waits up to 60 seconds for exactly these names.
    const auto shows = [this] (const juce::StringArray& names)
    {
        return KorvelTest::PluginHost::waitUntil ([&] { return shown() == names; }, 60000);
    };
    // A full rescan finds the one linked plug-in.
    browser->rescanAllButton.onClick();
    EXPECT_TRUE (shows ({ "Delay Compensator Stereo" })) << shown().joinIntoString (", ").toStdString();

    KorvelTest::linkInto (folder, "limiter-stereo.so", limiter);
    // After a second file is linked, a scan of new files adds it beside the first.
    browser->rescanNewButton.onClick();
    EXPECT_TRUE (shows ({ "Delay Compensator Stereo", "Limiter Stereo" })) << shown().joinIntoString (", ").toStdString();
}
