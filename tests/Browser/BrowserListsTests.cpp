/*
 * Tests for BrowserLists, which turns a list of known plug-in descriptions plus a settings
 * ValueTree into the categories and plug-ins a browser shows. The static mappings are checked
 * apart: declared categories to browser categories, format names to indices, and the search path
 * built around a chosen folder. Each fixture test builds lists on the fixture's tree, calls
 * setKnownPlugins, changes selection, search, format filter or filings, and calls update before
 * reading getShownPlugins or getCategoryNames. Filings, overrides and favourites are checked in
 * the settings tree itself and, in the last test, in the saved preferences file.
 */
#include "TestSupport.h"

#include "Browser/BrowserLists.h"
#include "Platform/DataFolder.h"
#include "Platform/SafeXml.h"
#include "Preferences/Preferences.h"

#include <gtest/gtest.h>

namespace
{
// Both name and descriptiveName get the given name, so tests that search by name must change name
// afterwards. The path and uniqueId depend on name and format, so plug-ins that share a name but
// differ in format get different identifier strings.
juce::PluginDescription plugin (const juce::String& name, const juce::String& format, const juce::String& declared,
                                const juce::String& maker = "Someone", int ins = 2, int outs = 2)
{
    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name;
    d.pluginFormatName = format;
    d.category = declared;
    d.manufacturerName = maker;
    d.numInputChannels = ins;
    d.numOutputChannels = outs;
    d.fileOrIdentifier = "/plugins/" + format + "/" + name;
    d.uniqueId = name.hashCode() ^ format.hashCode();
    return d;
}

// Reads the result of the last update without rebuilding it, and writes each plug-in as
// descriptive name, a space, then format, e.g. "Comp VST3".
juce::StringArray shownNames (const BrowserLists& lists)
{
    juce::StringArray names;
    for (const auto& d : lists.getShownPlugins())
        names.add (d.descriptiveName + " " + d.pluginFormatName);
    return names;
}

// Rebuilds after selecting, so each check sees a fresh list; the category stays selected for the
// calls that follow.
juce::StringArray shownUnder (BrowserLists& lists, const juce::String& category)
{
    lists.setSelectedCategory (category);
    lists.update();
    return shownNames (lists);
}

// Gives an invalid tree when there is no "categories" child or no element of that name, which the
// deletion test relies on.
juce::ValueTree categoryElement (const juce::ValueTree& settings, const juce::String& name)
{
    return settings.getChildWithName ("categories").getChildWithProperty ("name", name);
}

class BrowserListsFixture : public ::testing::Test
{
protected:
    // A fresh data folder per test, so the Preferences file in the last test starts from nothing.
    void SetUp() override { KorvelTest::freshDataFolder(); }

    // Starts empty; the first update adds the built-in categories and a "pluginOverride" child to
    // it.
    juce::ValueTree settings { "preferences" };
};
} // namespace

TEST (BrowserListsMapping, declaredSubCategoriesBecomeTheBrowsersCategories)
{
    // Each row is a declared category string, input and output counts, and the '|'-joined result.
    // More inputs than outputs adds Sidechain: 4 in, 2 out or 2 in, 1 out, but not 0 in, 2 out.
    // Matching ignores case, two declared words mapping to one category give it once ("EQ" and
    // "FILTER" give only Equalizers), and the order follows the declaration.
    struct Case { const char* declared; int ins, outs; const char* expected; };
    const Case cases[] {
        { "Fx|Dynamics", 2, 2, "Dynamics" },
        { "Fx|EQ|Spatial", 2, 2, "Equalizers|Stereo Imaging" },
        { "Fx", 2, 2, "" },
        { "Fx|Dynamics", 4, 2, "Dynamics|Sidechain" },
        { "Fx", 2, 1, "Sidechain" },
        { "fx|eq|FILTER", 2, 2, "Equalizers" },
        { "Fx|Pitch Shift|Dynamics - Multiband|Tools|Analyzer", 2, 2, "Pitch|Dynamics|Utilities" },
        { "Fx|Reverb|Delay|Distortion|Mastering|Panner", 2, 2, "Reverb|Delay|Distortion|Mastering|Stereo Imaging" },
        { "Instrument|Synth", 0, 2, "" },
        { "", 2, 2, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (BrowserLists::mapCategories (plugin ("P", "VST3", c.declared, "M", c.ins, c.outs)), c.expected) << c.declared;
}

TEST (BrowserListsMapping, formatIndicesAndTheChosenFolderSearchPath)
{
    // Names match case-sensitively, so "vst3" and the unknown "LV2" both give -1.
    EXPECT_EQ (BrowserLists::formatIndexOf ("VST"), 0);
    EXPECT_EQ (BrowserLists::formatIndexOf ("VST3"), 1);
    EXPECT_EQ (BrowserLists::formatIndexOf ("AudioUnit"), 2);
    EXPECT_EQ (BrowserLists::formatIndexOf ("vst3"), -1);
    EXPECT_EQ (BrowserLists::formatIndexOf ("LV2"), -1);
    // For index 1 the chosen folder comes first, then the VST3 defaults, joined by semicolons.
    EXPECT_EQ (BrowserLists::searchPathWithFolder (juce::File ("/home/me/plugs"), 1),
               "/home/me/plugs;~/.vst3;/usr/lib/vst3;/usr/local/lib/vst3");
}

TEST_F (BrowserListsFixture, pluginsShowUnderTheCategoriesTheirDeclarationsGive)
{
    BrowserLists lists (settings, {});
    lists.setKnownPlugins ({ plugin ("Comp", "VST3", "Fx|Dynamics"), plugin ("Wide EQ", "VST3", "Fx|EQ|Spatial"),
                             plugin ("Plain", "VST3", "Fx"), plugin ("Keyed", "VST3", "Fx|Dynamics", "M", 4, 2) });

    EXPECT_EQ (shownUnder (lists, "Dynamics"), juce::StringArray ({ "Comp VST3", "Keyed VST3" }));
    EXPECT_EQ (shownUnder (lists, "Sidechain"), juce::StringArray ({ "Keyed VST3" }));
    EXPECT_EQ (shownUnder (lists, "Equalizers"), juce::StringArray ({ "Wide EQ VST3" }));
    EXPECT_EQ (shownUnder (lists, "Stereo Imaging"), juce::StringArray ({ "Wide EQ VST3" }));
    // "Plain" maps to no category yet still shows under All; the list is ordered by descriptive
    // name.
    EXPECT_EQ (shownUnder (lists, "All"), juce::StringArray ({ "Comp VST3", "Keyed VST3", "Plain VST3", "Wide EQ VST3" }));
    EXPECT_TRUE (lists.categoriesOf (plugin ("Plain", "VST3", "Fx").createIdentifierString()).isEmpty());
}

TEST_F (BrowserListsFixture, aVst2TwinOfAVst3NameTakesItsCategories)
{
    BrowserLists lists (settings, {});
    // The VST "Comp" declares only "Effect", which maps to nothing, yet it appears under Dynamics
    // through the VST3 "COMP" of the same name in another case. "Loner" has no twin and keeps its
    // own Mastering, and the LV2 keeps its own declaration.
    lists.setKnownPlugins ({ plugin ("Comp", "VST", "Effect"), plugin ("COMP", "VST3", "Fx|Dynamics"),
                             plugin ("Loner", "VST", "Mastering"), plugin ("Other", "LV2", "Fx|Dynamics") });

    // "COMP" sorts before "Comp" because the plug-in list compares case-sensitively.
    EXPECT_EQ (shownUnder (lists, "Dynamics"), juce::StringArray ({ "COMP VST3", "Comp VST", "Other LV2" }));
    EXPECT_EQ (shownUnder (lists, "Mastering"), juce::StringArray ({ "Loner VST" }));
}

TEST_F (BrowserListsFixture, theTableDecidesByMakerAndNameWhateverThePluginDeclares)
{
    CategorizeTable::Rows table;
    // A table row holds a maker, a plug-in name, then its categories; the length passed leaves out
    // the terminating null.
    const char row[] = "Maker|Synth Verb|Reverb|Special FX\n";
    table = CategorizeTable::parse (row, sizeof (row) - 1);
    BrowserLists lists (settings, table);
    // The row's maker "Maker" matches "MAKER" regardless of case; "Another" matches no row.
    lists.setKnownPlugins ({ plugin ("Synth Verb", "VST3", "Fx|Delay", "MAKER"), plugin ("synth verb", "VST", "Delay", "Another") });

    const auto ours = plugin ("Synth Verb", "VST3", "Fx|Delay", "MAKER").createIdentifierString();
    lists.update();
    EXPECT_EQ (lists.categoriesOf (ours), juce::StringArray ({ "Reverb", "Special FX" }));
    // Only the VST shows under Delay: the table has replaced the VST3's declared Delay with its
    // own categories.
    EXPECT_EQ (shownUnder (lists, "Delay"), juce::StringArray ({ "synth verb VST" })) << "the VST twin's own name is the table's, but not its maker";
}

TEST_F (BrowserListsFixture, aCategoryOnlyTheTableGivesShowsWhileSearching)
{
    const char row[] = "Maker|Old Tape|Vintage|Delay\n";
    BrowserLists lists (settings, CategorizeTable::parse (row, sizeof (row) - 1));
    lists.setKnownPlugins ({ plugin ("Old Tape", "VST3", "Fx", "Maker") });

    lists.update();
    // Vintage comes only from the table and is no built-in, so it is left out of the names without
    // a search.
    EXPECT_FALSE (lists.getCategoryNames().contains ("Vintage"));
    lists.setSearchText ("tape");
    lists.update();
    // A search matching the plug-in brings the table's category into the names; clearing the
    // search and updating hides it again.
    EXPECT_TRUE (lists.getCategoryNames().contains ("Vintage"));
    EXPECT_EQ (shownUnder (lists, "Vintage"), juce::StringArray ({ "Old Tape VST3" }));
    lists.setSearchText ({});
    lists.update();
    EXPECT_FALSE (lists.getCategoryNames().contains ("Vintage"));
}

TEST_F (BrowserListsFixture, theSearchMatchesTheDescriptiveNameOnlyInAnyCase)
{
    auto rider = plugin ("Rough Rider", "VST3", "Fx", "Searchco");
    // The short name now differs from the descriptive one, so the "RR3" case shows that only the
    // descriptive name is searched.
    rider.name = "RR3";
    BrowserLists lists (settings, {});
    lists.setKnownPlugins ({ rider, plugin ("Smooth", "VST", "Fx") });

    struct Case { const char* text; juce::StringArray expected; };
    // Matching is a case-insensitive substring of the descriptive name ("gh ri" spans the space);
    // maker, short name and format never match, and empty text shows everything.
    const Case cases[] { { "ROUGH", { "Rough Rider VST3" } }, { "gh ri", { "Rough Rider VST3" } },
                         { "searchco", {} }, { "RR3", {} }, { "VST", {} }, { "", { "Rough Rider VST3", "Smooth VST" } } };
    for (const auto& c : cases)
    {
        lists.setSearchText (c.text);
        lists.update();
        EXPECT_EQ (shownNames (lists), c.expected) << c.text;
    }
}

TEST_F (BrowserListsFixture, theTypeFilterKeepsExactlyItsFormat)
{
    BrowserLists lists (settings, {});
    lists.setKnownPlugins ({ plugin ("A", "VST", "Fx"), plugin ("B", "VST3", "Fx"), plugin ("C", "vst3", "Fx"), plugin ("D", "LV2", "Fx") });

    struct Case { int filter; juce::StringArray expected; };
    // Index 1 keeps only "VST3" exactly, so "C vst3" drops out; -1 turns the filter off.
    const Case cases[] { { 1, { "B VST3" } }, { 0, { "A VST" } }, { -1, { "A VST", "B VST3", "C vst3", "D LV2" } } };
    for (const auto& c : cases)
    {
        lists.setFormatFilter (c.filter);
        lists.update();
        EXPECT_EQ (shownNames (lists), c.expected) << c.filter;
    }
}

TEST_F (BrowserListsFixture, theFirstRebuildAddsTheBuiltInCategoriesOnceAndTheListStartsWithAllAndFavourites)
{
    BrowserLists lists (settings, {});
    lists.update();
    // The second update must not add the built-ins again; the count check below catches a repeat.
    lists.update();

    const auto categories = settings.getChildWithName ("categories");
    ASSERT_EQ (categories.getNumChildren(), BrowserLists::builtInCategories().size());
    for (int i = 0; i < categories.getNumChildren(); ++i)
        EXPECT_EQ (categories.getChild (i)["name"].toString(), BrowserLists::builtInCategories()[i]);
    EXPECT_TRUE (settings.getChildWithName ("pluginOverride").isValid());

    lists.addCategory ("echoes");
    lists.addCategory ("Zebra");
    // Adding a name already present, or an empty one, changes nothing.
    lists.addCategory ("echoes");
    lists.addCategory ({});
    // After All and Favourites, the names are sorted ignoring case, so "echoes" falls between
    // Dynamics and Equalizers and "FX Suites" before Mastering.
    const juce::StringArray expected { "All", "Favourites", "Delay", "Distortion", "Dynamics", "echoes", "Equalizers",
                                       "FX Suites", "Mastering", "Modulation", "Pitch", "Reverb", "Sidechain",
                                       "Special FX", "Stereo Imaging", "Utilities", "Zebra" };
    EXPECT_EQ (lists.getCategoryNames(), expected);
}

TEST_F (BrowserListsFixture, filingRemovingAndTheOverrideThatKeepsADeclaredCategoryAway)
{
    BrowserLists lists (settings, {});
    const auto echo = plugin ("Echo", "VST3", "Fx|Delay|Reverb");
    const auto id = echo.createIdentifierString();
    lists.setKnownPlugins ({ echo, plugin ("Dry", "VST3", "Fx") });
    lists.update();

    const auto dry = plugin ("Dry", "VST3", "Fx").createIdentifierString();
    lists.addPluginToCategory (dry, "Delay");
    // Filing twice keeps one entry.
    lists.addPluginToCategory (dry, "Delay");
    EXPECT_EQ (categoryElement (settings, "Delay").getNumChildren(), 1);
    EXPECT_EQ (categoryElement (settings, "Delay").getChild (0)["id"].toString(), dry);
    // Dry shows through its filing and Echo through its own declaration.
    EXPECT_EQ (shownUnder (lists, "Delay"), juce::StringArray ({ "Dry VST3", "Echo VST3" }));

    lists.removePluginFromCategory (dry, "Delay");
    EXPECT_EQ (categoryElement (settings, "Delay").getNumChildren(), 0);
    EXPECT_EQ (settings.getChildWithName ("pluginOverride").getNumChildren(), 0) << "a filing alone needs no override";

    lists.addPluginToCategory (id, "Modulation");
    // Taking a declared category away writes an override with an empty "category" property. From
    // then on, only the plug-in's filings count, so it also leaves Reverb, which it declared too.
    lists.removePluginFromCategory (id, "Delay");
    const auto overrides = settings.getChildWithName ("pluginOverride");
    ASSERT_EQ (overrides.getNumChildren(), 1);
    EXPECT_EQ (overrides.getChild (0)["id"].toString(), id);
    EXPECT_EQ (overrides.getChild (0)["category"].toString(), "");
    EXPECT_EQ (lists.categoriesOf (id), juce::StringArray ({ "Modulation" })) << "only its filed categories are left";
    EXPECT_TRUE (shownUnder (lists, "Reverb").isEmpty());

    // All cannot be filed into or removed from, so the override count stays at one.
    lists.addPluginToCategory (id, "All");
    lists.removePluginFromCategory (id, "All");
    EXPECT_EQ (settings.getChildWithName ("pluginOverride").getNumChildren(), 1);
}

TEST_F (BrowserListsFixture, removingFromACategoryComparesWholeNamesNotParts)
{
    // The table gives "Tape" the category "Delay Lines", which starts with the name "Delay".
    const char row[] = "Someone|Tape|Delay Lines\n";
    BrowserLists lists (settings, CategorizeTable::parse (row, sizeof (row) - 1));
    const auto tape = plugin ("Tape", "VST3", "Fx");
    const auto id = tape.createIdentifierString();
    lists.setKnownPlugins ({ tape });
    lists.update();
    lists.addPluginToCategory (id, "Delay");

    // Delay was only a filing, so removing it writes no override and leaves "Delay Lines" in
    // place.
    lists.removePluginFromCategory (id, "Delay");
    EXPECT_EQ (settings.getChildWithName ("pluginOverride").getNumChildren(), 0);
    EXPECT_EQ (lists.categoriesOf (id), juce::StringArray ({ "Delay Lines" }));
}

TEST_F (BrowserListsFixture, favouriteTogglesForAPluginThatNeedNotPassTheFilters)
{
    BrowserLists lists (settings, {});
    const auto a = plugin ("Alpha", "VST3", "Fx");
    const auto id = a.createIdentifierString();
    lists.setKnownPlugins ({ a, plugin ("Beta", "VST3", "Fx") });
    lists.update();

    EXPECT_FALSE (lists.isFavourite (id));
    lists.toggleFavourite (id);
    EXPECT_TRUE (lists.isFavourite (id));
    EXPECT_EQ (shownUnder (lists, "Favourites"), juce::StringArray ({ "Alpha VST3" }));

    // The search now hides Alpha, yet toggling still acts on it by identifier.
    lists.setSearchText ("beta");
    lists.toggleFavourite (id);
    EXPECT_FALSE (lists.isFavourite (id));
    lists.toggleFavourite (id);
    EXPECT_TRUE (lists.isFavourite (id));
    // Favourites are stored as filings under the Favourites category element; three toggles leave
    // one entry.
    EXPECT_EQ (categoryElement (settings, "Favourites").getNumChildren(), 1);
}

TEST_F (BrowserListsFixture, duplicateCategoriesJoinTheirFilingsInsteadOfLosingThem)
{
    BrowserLists lists (settings, {});
    const auto a = plugin ("Alpha", "VST3", "Fx"), b = plugin ("Beta", "VST3", "Fx"), c = plugin ("Gamma", "VST3", "Fx");
    lists.setKnownPlugins ({ a, b, c });
    lists.addCategory ("Mine");
    lists.addCategory ("Yours");
    lists.addPluginToCategory (a.createIdentifierString(), "Mine");
    lists.addPluginToCategory (b.createIdentifierString(), "Yours");
    lists.addPluginToCategory (a.createIdentifierString(), "Yours");

    // Another instance's edit merged in by the settings file can also leave two of a name.
    auto categories = settings.getChildWithName ("categories");
    // Adds a second "Mine" element directly to the tree, with Gamma filed in it.
    categories.appendChild (juce::ValueTree ("category", { { "name", "Mine" } }, { juce::ValueTree ("plugin", { { "id", c.createIdentifierString() } }) }), nullptr);
    // Merging gives one "Mine" holding each plug-in once: Alpha from Mine and Yours, Beta, and
    // Gamma from the duplicate, 3 entries in all.
    lists.renameCategory ("Yours", "Mine");

    int named = 0;
    for (const auto& category : categories)
        named += category["name"].toString() == "Mine" ? 1 : 0;
    EXPECT_EQ (named, 1);
    EXPECT_EQ (categoryElement (settings, "Mine").getNumChildren(), 3);
    EXPECT_EQ (shownUnder (lists, "Mine"), juce::StringArray ({ "Alpha VST3", "Beta VST3", "Gamma VST3" }));
    EXPECT_EQ (lists.getCategoryNames().indexOf ("Yours"), -1);
}

TEST_F (BrowserListsFixture, deletingACategoryDropsItsFilingsAndKeepsTheSelection)
{
    BrowserLists lists (settings, {});
    const auto a = plugin ("Alpha", "VST3", "Fx");
    lists.setKnownPlugins ({ a });
    lists.addCategory ("Mine");
    lists.addPluginToCategory (a.createIdentifierString(), "Mine");
    EXPECT_EQ (shownUnder (lists, "Mine"), juce::StringArray ({ "Alpha VST3" }));

    lists.deleteCategory ("Mine");
    EXPECT_FALSE (categoryElement (settings, "Mine").isValid());
    // The deleted name stays selected, so the list simply shows nothing under it.
    EXPECT_EQ (lists.getSelectedCategory(), "Mine");
    EXPECT_TRUE (lists.getShownPlugins().isEmpty());
    lists.addCategory ("Mine");
    // Re-adding the name must not bring back the deleted filings.
    EXPECT_TRUE (lists.getShownPlugins().isEmpty()) << "a new category of the old name starts empty";
}

TEST_F (BrowserListsFixture, theShownListIsSortedByDescriptiveName)
{
    BrowserLists lists (settings, {});
    lists.setKnownPlugins ({ plugin ("b", "VST3", "Fx"), plugin ("C", "VST3", "Fx"), plugin ("A", "VST3", "Fx"), plugin ("a", "VST", "Fx") });
    lists.update();
    // Plug-ins sort case-sensitively, capitals first: A, C, a, b.
    EXPECT_EQ (shownNames (lists), juce::StringArray ({ "A VST3", "C VST3", "a VST", "b VST3" }));
}

TEST_F (BrowserListsFixture, oddSettingsDataIsSkippedAndKept)
{
    // Odd entries: an element with no name, a blank name, a wrong tag, a plug-in without an id, a
    // child with another tag, and an override with no id.
    auto categories = juce::ValueTree ("categories");
    categories.appendChild (juce::ValueTree ("category"), nullptr);
    categories.appendChild (juce::ValueTree ("category", { { "name", "  " } }), nullptr);
    categories.appendChild (juce::ValueTree ("stray", { { "name", "Stray" } }), nullptr);
    categories.appendChild (juce::ValueTree ("category", { { "name", "Mine" } },
                                             { juce::ValueTree ("plugin"), juce::ValueTree ("other", { { "id", 5 } }) }), nullptr);
    settings.appendChild (categories, nullptr);
    settings.appendChild (juce::ValueTree ("pluginOverride", {}, { juce::ValueTree ("plugin", { { "category", "X" } }) }), nullptr);
    // Copied before the lists read the tree, to check that the odd entries are left as they were.
    const auto before = categories.createCopy();

    BrowserLists lists (settings, {});
    lists.setKnownPlugins ({ plugin ("Alpha", "VST3", "Fx|Delay") });
    lists.update();

    for (const auto& name : lists.getCategoryNames())
        EXPECT_TRUE (name.trim().isNotEmpty());
    EXPECT_FALSE (lists.getCategoryNames().contains ("Stray"));
    EXPECT_TRUE (lists.getCategoryNames().contains ("Mine"));
    EXPECT_EQ (shownUnder (lists, "Delay"), juce::StringArray ({ "Alpha VST3" }));
    // Only the original children are compared, because the built-ins may be appended after them.
    for (int i = 0; i < before.getNumChildren(); ++i)
        EXPECT_TRUE (categories.getChild (i).isEquivalentTo (before.getChild (i))) << i;
}

TEST_F (BrowserListsFixture, theCategoryDataIsSavedInTheSettingsFile)
{
    const auto a = plugin ("Alpha", "VST3", "Fx");
    {
        // The scope's end destroys lists and preferences, and the file must be written by then for
        // the reads below.
        Preferences preferences ("preferences.vrel");
        BrowserLists lists (preferences.tree, {});
        lists.setKnownPlugins ({ a });
        lists.update();
        lists.addCategory ("Mine");
        lists.addPluginToCategory (a.createIdentifierString(), "Mine");
        lists.toggleFavourite (a.createIdentifierString());
    }

    // The read is limited to the size Preferences allows and must have a "preferences" root; on
    // failure the root is null, and the assertion stops the test.
    const auto read = SafeXml::readFile (DataFolder::get().getChildFile ("preferences.vrel"), Preferences::maxFileBytes, "preferences");
    ASSERT_NE (read.root, nullptr);
    const auto* categories = read.root->getChildByName ("categories");
    ASSERT_NE (categories, nullptr);
    // Favourites is already a built-in, so only "Mine" adds an element.
    EXPECT_EQ (categories->getNumChildElements(), BrowserLists::builtInCategories().size() + 1);
    EXPECT_NE (read.root->getChildByName ("pluginOverride"), nullptr);

    // A second Preferences on the same file must restore the favourite and the filing without any
    // update before the favourite check.
    Preferences again ("preferences.vrel");
    BrowserLists lists (again.tree, {});
    lists.setKnownPlugins ({ a });
    EXPECT_TRUE (lists.isFavourite (a.createIdentifierString()));
    EXPECT_EQ (shownUnder (lists, "Mine"), juce::StringArray ({ "Alpha VST3" }));
}
