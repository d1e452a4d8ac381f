/*
 * Builds the plug-in browser's lists from the known plug-ins and a settings tree of user
 * categories and overrides. update() is the single rebuild. It filters by format and search text,
 * gives each plug-in its category names, merges duplicate user categories, sorts the category
 * names, and keeps the plug-ins of the selected category sorted by name. Every editing method
 * changes the settings tree and then calls update(), so the lists always follow the tree. Plug-ins
 * filed in a category are matched by an identifier suffix, so a filing still finds its plug-in
 * when the rest of the identifier differs.
 */
#include "Browser/BrowserLists.h"

#include "Platform/Invariant.h"
#include "Preferences/SearchPaths.h"

#include <algorithm>
#include <vector>

namespace
{
// Type and property names of the settings subtrees: "categories" holds "category" children with
// "plugin" filings; "pluginOverride" holds one "plugin" per overridden identifier.
const juce::Identifier categoriesType { "categories" };
const juce::Identifier categoryType { "category" };
const juce::Identifier pluginType { "plugin" };
const juce::Identifier overrideType { "pluginOverride" };
const juce::Identifier nameProperty { "name" };
const juce::Identifier idProperty { "id" };
const juce::Identifier categoryProperty { "category" };

/** What matchesIdentifierString compares: the identifier's end from its second-last "-" (the
    hash of the plug-in's file and its id), in lower case; empty when it has no such end. */
juce::String identifierSuffix (const juce::String& identifier)
{
    // For "VST3-Comp-1a2b-3c4d", last points at the dash before "3c4d" and before points at the
    // dash before "1a2b", giving "-1a2b-3c4d". With no dash, or one only at index 0, there is no
    // suffix.
    const auto last = identifier.lastIndexOfChar ('-');
    if (last <= 0)
        return {};
    const auto before = identifier.substring (0, last).lastIndexOfChar ('-');
    if (before < 0)
        return {};
    return identifier.substring (before).toLowerCase();
}

juce::String suffixOf (const juce::PluginDescription& d, int uid)
{
    // Built in the same "-hash-uid" form and lower case as identifierSuffix, so the two compare
    // directly.
    return ("-" + juce::String::toHexString (d.fileOrIdentifier.hashCode()) + "-" + juce::String::toHexString (uid)).toLowerCase();
}

// Returns the first matching filing, or an invalid tree when there is none or the parent is
// invalid.
juce::ValueTree pluginChildWithId (const juce::ValueTree& parent, const juce::String& identifier)
{
    for (const auto& child : parent)
        if (child.hasType (pluginType) && child[idProperty].toString() == identifier)
            return child;
    return {};
}

// An empty string gives no names, never a single empty one.
juce::StringArray split (const juce::String& categoryString)
{
    juce::StringArray names;
    if (categoryString.isNotEmpty())
        names.addTokens (categoryString, "|", "");
    return names;
}
} // namespace

BrowserLists::BrowserLists (juce::ValueTree settingsIn, CategorizeTable::Rows table)
    : settings (std::move (settingsIn)), categorizeTable (std::move (table))
{
    // Room is reserved up front so the arrays need not grow while rebuilding.
    filteredPlugins.ensureStorageAllocated (1504);
    shownPlugins.ensureStorageAllocated (1504);
}

const juce::StringArray& BrowserLists::builtInCategories()
{
    // "Favourites" is among these, so ensureBuiltInCategories always restores it.
    static const juce::StringArray names { "Favourites", "Delay", "Distortion", "Dynamics", "Equalizers",
                                           "FX Suites", "Mastering", "Modulation", "Pitch", "Reverb",
                                           "Sidechain", "Special FX", "Stereo Imaging", "Utilities" };
    return names;
}

juce::String BrowserLists::mapCategories (const juce::PluginDescription& description)
{
    static const std::pair<const char*, const char*> translations[] {
        { "Pitch Shift", "Pitch" },         { "Dynamics - Multiband", "Dynamics" }, { "Dynamics", "Dynamics" },
        { "Spatial", "Stereo Imaging" },    { "EQ", "Equalizers" },                 { "Tools", "Utilities" },
        { "Analyzer", "Utilities" },        { "Filter", "Equalizers" },             { "Reverb", "Reverb" },
        { "Delay", "Delay" },               { "Distortion", "Distortion" },         { "Mastering", "Mastering" },
        { "Restoration", "Utilities" },     { "Analysis", "Utilities" },            { "Generator", "Utilities" },
        { "Mixer", "Utilities" },           { "Panner", "Stereo Imaging" }
    };

    // Each declared part is trimmed and compared without case; the first matching translation
    // wins. A duplicate is kept once, so "EQ|Filter" gives just "Equalizers", and an unknown part
    // is dropped.
    juce::StringArray names;
    for (const auto& part : split (description.category))
        for (const auto& [declared, shown] : translations)
            if (part.trim().equalsIgnoreCase (declared))
            {
                names.addIfNotAlreadyThere (shown);
                break;
            }

    // Fewer outputs than inputs, say 2 out of 4 in, counts as a side-chain input.
    if (description.numOutputChannels < description.numInputChannels)
        names.addIfNotAlreadyThere ("Sidechain");
    return names.joinIntoString ("|");
}

int BrowserLists::formatIndexOf (const juce::String& formatName)
{
    if (formatName == "AudioUnit")
        return 2;
    if (formatName == "VST")
        return 0;
    if (formatName == "VST3")
        return 1;
    // Any other format name gives -1, the same value setFormatFilter takes for "all formats".
    return -1;
}

juce::String BrowserLists::searchPathWithFolder (const juce::File& folder, int formatIndex)
{
    // The chosen folder comes first, ahead of the format's default path.
    return folder.getFullPathName() + searchPathSeparator + SearchPaths::defaultFor (formatIndex);
}

//==============================================================================
void BrowserLists::setKnownPlugins (const juce::Array<juce::PluginDescription>& plugins)
{
    allPlugins = plugins;
    // Maps each VST3 plug-in's lower-cased name to its index in allPlugins; a later VST3 of the
    // same name replaces an earlier one.
    vst3ByName.clear();
    for (int i = 0; i < allPlugins.size(); ++i)
        if (allPlugins.getReference (i).pluginFormatName == "VST3")
            vst3ByName[allPlugins.getReference (i).descriptiveName.toLowerCase()] = i;
}

void BrowserLists::setFormatFilter (int formatIndex)
{
    // -1 shows every format; 0 to 2 are the indices formatIndexOf gives.
    KORVEL_INVARIANT (formatIndex >= -1 && formatIndex <= 2);
    formatFilter = formatIndex;
}

void BrowserLists::setSearchText (const juce::String& text) { searchText = text; }

void BrowserLists::setSelectedCategory (const juce::String& name) { selectedCategory = name; }

juce::StringArray BrowserLists::categoriesOf (const juce::String& identifier) const
{
    const auto found = pluginCategories.find (identifier);
    return found != pluginCategories.end() ? found->second : juce::StringArray();
}

//==============================================================================
void BrowserLists::update()
{
    // Steps: filter, index by suffix, give categories, collect category names, sort, then select.
    // Each step reads what the one before built.
    filteredPlugins.clearQuick();
    filteredBySuffix.clear();
    for (const auto& d : allPlugins)
    {
        if (formatFilter != -1 && formatIndexOf (d.pluginFormatName) != formatFilter)
            continue;
        if (searchText.isNotEmpty() && ! d.descriptiveName.containsIgnoreCase (searchText))
            continue;
        filteredPlugins.add (d);
    }
    // The first plug-in that matches an identifier is the one its filings name.
    for (int i = 0; i < filteredPlugins.size(); ++i)
    {
        const auto& d = filteredPlugins.getReference (i);
        // Both the current and the deprecated uid are keys, so filings made under either still
        // resolve. emplace leaves an existing key alone.
        filteredBySuffix.emplace (suffixOf (d, d.uniqueId), i);
        filteredBySuffix.emplace (suffixOf (d, d.deprecatedUid), i);
    }

    // Built-in categories the user deleted are added back here on every rebuild.
    auto categories = categoriesTree();
    ensureBuiltInCategories (categories);

    // These two names always come first and are kept out of the sort below.
    juce::StringArray names { allName, favouritesName };

    auto overrides = overridesTree();
    std::unordered_map<juce::String, juce::String> overrideOf;
    // Only the first override of an identifier counts.
    for (const auto& child : overrides)
        if (child.hasType (pluginType))
            overrideOf.emplace (child[idProperty].toString(), child[categoryProperty].toString());

    // Each identifier is made once per rebuild: a rebuild runs on every keystroke.
    std::vector<juce::String> identifiers;
    identifiers.reserve ((size_t) filteredPlugins.size());
    for (auto& entry : filteredPlugins)
    {
        // identifiers[i] belongs to filteredPlugins[i], and later steps index both the same way.
        identifiers.push_back (entry.createIdentifierString());
        // Only the filtered copy receives the resolved string; allPlugins keeps each plug-in's own
        // declaration.
        entry.category = resolveCategories (entry, identifiers.back(), overrideOf);
        pluginCategories[identifiers.back()] = split (entry.category);
    }

    for (const auto& category : categories)
    {
        const auto name = category[nameProperty].toString();
        // Every valid category's name is listed even when nothing in the current filter is filed
        // in it.
        if (! category.hasType (categoryType) || name.trim().isEmpty())
            continue;
        names.addIfNotAlreadyThere (name);
        for (const auto& filing : category)
        {
            if (! filing.hasType (pluginType))
                continue;
            // A filing whose plug-in is outside the filter gives -1 and adds nothing.
            const auto index = filteredIndexOf (filing[idProperty].toString());
            if (index >= 0)
                pluginCategories[identifiers[(size_t) index]].addIfNotAlreadyThere (name);
        }
    }

    // Filings were already read by name above, so merging changes the tree but not this rebuild's
    // lists.
    mergeDuplicateCategories (categories);

    // A category that only a declaration, the table or an override gives shows while searching.
    if (searchText.isNotEmpty())
        for (const auto& identifier : identifiers)
        {
            const auto found = pluginCategories.find (identifier);
            if (found == pluginCategories.end())
            {
                KORVEL_INVARIANT_FAILED ("a filtered plug-in has no category list");
                continue;
            }
            for (const auto& name : found->second)
                if (name.trim().isNotEmpty())
                    names.addIfNotAlreadyThere (name);
        }

    std::vector<std::pair<juce::String, juce::String>> sortable;
    // Sorting starts at index 2, past All and Favourites. Names are compared in lower case, and
    // the stable sort keeps names equal in that case in their collected order.
    for (int i = 2; i < names.size(); ++i)
        sortable.emplace_back (names[i].toLowerCase(), names[i]);
    std::stable_sort (sortable.begin(), sortable.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
    categoryNames = { allName, favouritesName };
    for (const auto& [key, name] : sortable)
        categoryNames.add (name);

    shownPlugins.clearQuick();
    for (int i = 0; i < filteredPlugins.size(); ++i)
    {
        // With All selected every filtered plug-in is shown; otherwise only those whose list holds
        // the exact selected name.
        if (selectedCategory != allName)
        {
            const auto found = pluginCategories.find (identifiers[(size_t) i]);
            if (found == pluginCategories.end() || ! found->second.contains (selectedCategory))
                continue;
        }
        shownPlugins.add (filteredPlugins.getReference (i));
    }
    std::stable_sort (shownPlugins.begin(), shownPlugins.end(),
                      [] (const auto& a, const auto& b) { return a.descriptiveName < b.descriptiveName; });
}

// The first source that applies wins. An override wins even when empty, in which case the plug-in
// has no such categories. Next comes a table row for the lower-cased name whose manufacturer key
// matches without case, then for VST or AudioUnit the VST3 of the same name, and last the
// plug-in's own declaration.
juce::String BrowserLists::resolveCategories (const juce::PluginDescription& entry, const juce::String& identifier,
                                              const std::unordered_map<juce::String, juce::String>& overrides) const
{
    if (const auto found = overrides.find (identifier); found != overrides.end())
        return found->second;

    if (const auto row = categorizeTable.find (entry.descriptiveName.toLowerCase()); row != categorizeTable.end()
        && entry.manufacturerName.trim().equalsIgnoreCase (row->second.manufacturerKey))
        return row->second.categoryNames.joinIntoString ("|");

    if (entry.pluginFormatName.equalsIgnoreCase ("VST") || entry.pluginFormatName.equalsIgnoreCase ("AudioUnit"))
        if (const auto twin = vst3ByName.find (entry.descriptiveName.toLowerCase()); twin != vst3ByName.end())
            return mapCategories (allPlugins.getReference (twin->second));

    return mapCategories (entry);
}

int BrowserLists::filteredIndexOf (const juce::String& identifier) const
{
    // An identifier without a suffix looks up the empty key, which suffixOf never makes, so it
    // gives -1.
    const auto found = filteredBySuffix.find (identifierSuffix (identifier));
    return found != filteredBySuffix.end() ? found->second : -1;
}

juce::ValueTree BrowserLists::categoriesTree()
{
    auto tree = settings.getChildWithName (categoriesType);
    if (! tree.isValid())
    {
        // Filled before it joins the settings, so the settings file is written once.
        tree = juce::ValueTree (categoriesType);
        // The built-in categories are in place before the tree joins the settings.
        ensureBuiltInCategories (tree);
        settings.appendChild (tree, nullptr);
    }
    return tree;
}

juce::ValueTree BrowserLists::overridesTree()
{
    auto tree = settings.getChildWithName (overrideType);
    if (! tree.isValid())
    {
        // An empty overrides tree is created and kept in the settings on first use.
        tree = juce::ValueTree (overrideType);
        settings.appendChild (tree, nullptr);
    }
    return tree;
}

juce::ValueTree BrowserLists::firstCategoryNamed (const juce::String& name)
{
    return categoriesTree().getChildWithProperty (nameProperty, name);
}

void BrowserLists::ensureBuiltInCategories (juce::ValueTree& categories)
{
    for (const auto& name : builtInCategories())
    {
        bool present = false;
        // A built-in counts as present only for a child of category type with exactly its name.
        for (const auto& category : categories)
            present = present || (category.hasType (categoryType) && category[nameProperty].toString() == name);
        if (! present)
            categories.appendChild (juce::ValueTree (categoryType, { { nameProperty, name } }), nullptr);
    }
}

void BrowserLists::mergeDuplicateCategories (juce::ValueTree& categories)
{
    // A later category of the same name (a rename to a taken name, or two instances' edits)
    // gives its filings to the first before it goes, so none is lost.
    for (int i = 0; i < categories.getNumChildren(); ++i)
    {
        auto first = categories.getChild (i);
        const auto name = first[nameProperty].toString();
        if (! first.hasType (categoryType) || name.trim().isEmpty())
            continue;
        // j counts down from the last child to just past i, so each removal shifts only children
        // already visited.
        for (int j = categories.getNumChildren(); --j > i;)
        {
            auto duplicate = categories.getChild (j);
            if (! duplicate.hasType (categoryType) || duplicate[nameProperty].toString() != name)
                continue;
            for (const auto& filing : duplicate)
                if (filing.hasType (pluginType) && ! pluginChildWithId (first, filing[idProperty].toString()).isValid())
                    first.appendChild (filing.createCopy(), nullptr);
            categories.removeChild (j, nullptr);
        }
    }
}

//==============================================================================
void BrowserLists::addCategory (const juce::String& name)
{
    // Nothing changes for an empty name or one already taken; the list is not even rebuilt.
    if (name.isEmpty() || firstCategoryNamed (name).isValid())
        return;
    categoriesTree().appendChild (juce::ValueTree (categoryType, { { nameProperty, name } }), nullptr);
    update();
}

void BrowserLists::renameCategory (const juce::String& oldName, const juce::String& newName)
{
    if (newName.isEmpty() || newName == oldName)
        return;
    // Only the first category of oldName is renamed. Renaming to a taken name leaves two, which
    // the rebuild merges.
    if (auto category = firstCategoryNamed (oldName); category.isValid())
        category.setProperty (nameProperty, newName, nullptr);
    update();
}

void BrowserLists::deleteCategory (const juce::String& name)
{
    auto categories = categoriesTree();
    // Deleting the first category of that name removes its filings too.
    if (auto category = categories.getChildWithProperty (nameProperty, name); category.isValid())
        categories.removeChild (category, nullptr);
    update();
}

void BrowserLists::addPluginToCategory (const juce::String& identifier, const juce::String& category)
{
    KORVEL_INVARIANT (identifier.isNotEmpty() && category.isNotEmpty());
    if (category == allName || identifier.isEmpty() || category.isEmpty())
        return;

    // Only a plug-in in the current filter can be filed; otherwise the call just rebuilds.
    const bool known = std::any_of (filteredPlugins.begin(), filteredPlugins.end(),
                                    [&] (const auto& d) { return d.matchesIdentifierString (identifier); });
    if (known)
        for (auto element : categoriesTree())
            if (element.hasType (categoryType) && element[nameProperty].toString() == category
                && ! pluginChildWithId (element, identifier).isValid())
            {
                // The filing goes into the first category of that name that does not already hold
                // it.
                element.appendChild (juce::ValueTree (pluginType, { { idProperty, identifier } }), nullptr);
                break;
            }
    update();
}

void BrowserLists::removePluginFromCategory (const juce::String& identifier, const juce::String& category)
{
    KORVEL_INVARIANT (identifier.isNotEmpty() && category.isNotEmpty());
    if (category == allName || identifier.isEmpty() || category.isEmpty())
        return;

    for (auto& entry : filteredPlugins)
    {
        if (! entry.matchesIdentifierString (identifier))
            continue;

        // Whole names: "Delay" must not match a category string holding "Delay Lines".
        if (split (entry.category).contains (category))
        {
            // A name from a declaration, the table or an override cannot be removed on its own. An
            // empty override is written instead, so from now on this plug-in resolves to no such
            // names, and its other declared names go too.
            entry.category = {};
            auto overrides = overridesTree();
            auto element = pluginChildWithId (overrides, identifier);
            if (! element.isValid())
            {
                element = juce::ValueTree (pluginType);
                element.setProperty (idProperty, identifier, nullptr);
                element.setProperty (categoryProperty, juce::String(), nullptr);
                overrides.appendChild (element, nullptr);
            }
            else
            {
                element.setProperty (categoryProperty, juce::String(), nullptr);
            }
        }

        // Any user filing of the plug-in in the first category of that name is removed as well.
        if (auto element = firstCategoryNamed (category); element.isValid())
            if (auto filing = pluginChildWithId (element, identifier); filing.isValid())
                element.removeChild (filing, nullptr);
    }
    update();
}

void BrowserLists::toggleFavourite (const juce::String& identifier)
{
    auto favourites = firstCategoryNamed (favouritesName);
    // If Favourites is missing, the built-ins are restored first so there is somewhere to file.
    if (! favourites.isValid())
    {
        auto categories = categoriesTree();
        ensureBuiltInCategories (categories);
        favourites = firstCategoryNamed (favouritesName);
    }
    if (auto filing = pluginChildWithId (favourites, identifier); filing.isValid())
        favourites.removeChild (filing, nullptr);
    else
        favourites.appendChild (juce::ValueTree (pluginType, { { idProperty, identifier } }), nullptr);
    update();
}

bool BrowserLists::isFavourite (const juce::String& identifier) const
{
    // Reads the tree without creating it; with no categories tree or no Favourites, the result is
    // false.
    const auto categories = settings.getChildWithName (categoriesType);
    return pluginChildWithId (categories.getChildWithProperty (nameProperty, favouritesName), identifier).isValid();
}
