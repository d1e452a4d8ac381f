// What the plug-in browser shows, without the components: the known plug-ins passed through the
// type filter and the search, each plug-in's categories (its own declaration, the category table,
// the user's filings and overrides kept in the settings tree), the category names and the
// plug-ins of the selected category. The user's data lives in the children "categories" and
// "pluginOverride" of the settings tree, which the settings file saves on every change.
#pragma once

#include "Browser/CategorizeTable.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <unordered_map>

class BrowserLists
{
public:
    static constexpr const char* allName = "All";
    static constexpr const char* favouritesName = "Favourites";
    /** The search path handed to the ModuleManager for a chosen folder starts with it and goes
        on with the format's default folders. */
    static constexpr const char* searchPathSeparator = ";";

    /** Message thread, as is every member. `settings` is the settings file's root tree. */
    BrowserLists (juce::ValueTree settings, CategorizeTable::Rows table);

    /** The built-in categories in the order they are added: "Favourites" to "Utilities". */
    static const juce::StringArray& builtInCategories();

    /** Any thread. The browser's names of the categories a description declares ("Fx|EQ"),
        joined by "|", with "Sidechain" for fewer outputs than inputs. */
    static juce::String mapCategories (const juce::PluginDescription& description);

    /** Any thread. "VST" 0, "VST3" 1, "AudioUnit" 2, anything else -1 (exact). */
    static int formatIndexOf (const juce::String& formatName);

    /** Any thread. The folder first, then the format's default folders. */
    static juce::String searchPathWithFolder (const juce::File& folder, int formatIndex);

    //==============================================================================
    // The filters. None rebuilds by itself: update() does.
    void setKnownPlugins (const juce::Array<juce::PluginDescription>& plugins);
    /** -1 passes every format, else a format index of formatIndexOf. */
    void setFormatFilter (int formatIndex);
    void setSearchText (const juce::String& text);
    void setSelectedCategory (const juce::String& name);

    /** Rebuilds the filtered plug-ins, their categories, the category names and the shown list;
        tidies the category data of the settings tree first time it sees it. */
    void update();

    const juce::Array<juce::PluginDescription>& getAllPlugins() const { return allPlugins; }
    /** Past the filters, each `category` field holding its resolved category string. */
    const juce::Array<juce::PluginDescription>& getFilteredPlugins() const { return filteredPlugins; }
    /** The plug-ins under the selected category, sorted by descriptive name. */
    const juce::Array<juce::PluginDescription>& getShownPlugins() const { return shownPlugins; }
    /** "All", "Favourites", then the other categories sorted ignoring case. */
    const juce::StringArray& getCategoryNames() const { return categoryNames; }
    const juce::String& getSelectedCategory() const { return selectedCategory; }
    const juce::String& getSearchText() const { return searchText; }
    int getFormatFilter() const { return formatFilter; }
    /** The categories of a filtered plug-in by its identifier string; empty when unknown. */
    juce::StringArray categoriesOf (const juce::String& identifier) const;

    //==============================================================================
    // The user's category data. Each change rebuilds.
    void addCategory (const juce::String& name);
    /** A name that another category has already joins the two, filings and all. */
    void renameCategory (const juce::String& oldName, const juce::String& newName);
    void deleteCategory (const juce::String& name);
    void addPluginToCategory (const juce::String& identifier, const juce::String& category);
    /** Removes the filing, and when the category also came from the plug-in's declaration or
        the table, an override with no categories keeps it from coming back. */
    void removePluginFromCategory (const juce::String& identifier, const juce::String& category);
    void toggleFavourite (const juce::String& identifier);
    bool isFavourite (const juce::String& identifier) const;

private:
    juce::ValueTree categoriesTree();
    juce::ValueTree overridesTree();
    juce::ValueTree firstCategoryNamed (const juce::String& name);
    juce::String resolveCategories (const juce::PluginDescription& entry, const juce::String& identifier,
                                    const std::unordered_map<juce::String, juce::String>& overrides) const;
    void ensureBuiltInCategories (juce::ValueTree& categories);
    void mergeDuplicateCategories (juce::ValueTree& categories);
    int filteredIndexOf (const juce::String& identifier) const;

    juce::ValueTree settings;
    const CategorizeTable::Rows categorizeTable;

    juce::Array<juce::PluginDescription> allPlugins;
    juce::Array<juce::PluginDescription> filteredPlugins;
    juce::Array<juce::PluginDescription> shownPlugins;
    juce::StringArray categoryNames;
    std::map<juce::String, juce::StringArray> pluginCategories;
    /** A VST3 plug-in's index in allPlugins by its lower-case descriptive name, the last wins:
        a VST2 twin takes its categories. */
    std::unordered_map<juce::String, int> vst3ByName;
    /** A filtered plug-in's index by the lower-case end of its identifier string (file hash and
        id), which is what matchesIdentifierString compares. */
    std::unordered_map<juce::String, int> filteredBySuffix;

    int formatFilter = -1;
    juce::String searchText;
    juce::String selectedCategory { allName };

    JUCE_DECLARE_NON_COPYABLE (BrowserLists)
};
