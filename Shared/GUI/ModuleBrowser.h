// The plug-in browser: the known plug-ins as a column of tiles, filtered by type, search text and
// category, with the categories beside them and the type filter, folder and rescan buttons below.
// What it shows comes from BrowserLists; the context menu every editor menu shares is defined
// apart (RightClickMenu.h).
#pragma once

#include "Browser/BrowserLists.h"
#include "GUI/FocusKeeper.h"
#include "GUI/TriggerButton.h"
#include "Module/ModuleManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>
#include <memory>

class Dialogs;
class Preferences;

class ModuleBrowser : public juce::Component,
                      public juce::DragAndDropContainer,
                      public juce::DragAndDropTarget,
                      public ModuleManager::Listener
{
public:
    class RightClickMenu;
    class PluginListBox;
    class CategoryListBox;
    class ScrollLookAndFeel;
    class TextEditorLookAndFeel;
    class ComboBoxLookAndFeel;
    class ButtonLookAndFeel;

    /** Message thread, as is every member. Created hidden; needs 500 x 494. */
    ModuleBrowser (ModuleManager& moduleManager, Preferences& preferences, Dialogs& dialogs);
    ~ModuleBrowser() override;

    void setVisible (bool shouldBeVisible) override;
    void visibilityChanged() override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    bool isInterestedInDragSource (const SourceDetails& details) override;
    /** A tile dropped outside both lists leaves the selected category. */
    void itemDropped (const SourceDetails& details) override;

    void knownPluginsChanged (juce::Array<juce::PluginDescription> plugins) override;

    /** Rebuilds what both lists show from the filters and the category data. */
    void updateLists();
    void selectAllCategory();
    void clearSearch();
    /** The folder button: a chooser for the filtered format's folder. */
    void chooseFolder();
    /** A chosen folder goes ahead of the format's defaults; no folder (cancelled) changes nothing. */
    void folderChosen (int formatIndex, const juce::File& result);

    /** The tile menu of a plug-in: what it acts on is fixed when the menu is filled, so a list
        that changes while the menu is open cannot redirect it to another plug-in. */
    void fillPluginMenu (juce::PopupMenu& menu, const juce::PluginDescription& plugin);
    /** The category menu: rename and delete for a user category, nothing for a built-in one. */
    void fillCategoryMenu (juce::PopupMenu& menu, const juce::String& category);
    /** The add-category dialog. */
    void askForNewCategory();
    void askToRenameCategory (const juce::String& category);

    /** The drag of a tile released at a screen position more than the click distance away. */
    void tileDragEnded (const juce::PluginDescription& plugin, juce::Point<int> screenPosition);
    void choose (const juce::PluginDescription& plugin);

    juce::ListBox& getCategoryListBox();
    juce::ListBox& getPluginListBox();

    /** Empty until the module view sets it. */
    std::function<void (juce::PluginDescription)> onPluginChosen;

    static constexpr int rowHeight = 46;
    /** A tile moved this far or less and released counts as a click. */
    static constexpr int clickDistance = 200;

    const juce::Colour listBackground { 0xff373644 };
    const juce::Colour panelColour { 0xff373644 };
    const juce::Colour fieldColour { 0xff373645 };
    const juce::Colour hoverOutline { 0xffb5b5bf };
    const juce::Colour textColour { 0xffffffff };
    const juce::Colour titleColour { 0xffffffff };
    const juce::Colour scrollThumbColour { 0xff696974 };
    const juce::String allName { BrowserLists::allName };
    const juce::String favouritesName { BrowserLists::favouritesName };

    ModuleManager& moduleManager;
    Preferences& preferences;
    Dialogs& dialogs;
    juce::Font itemFont, titleFont, searchFont;

    BrowserLists lists;
    /** The built-in categories' icons and "All"'s; a user category shows defaultCategoryIcon. */
    std::map<juce::String, std::shared_ptr<juce::Drawable>> categoryIcons;
    std::shared_ptr<juce::Drawable> defaultCategoryIcon;
    // Before the components that use them, so they outlive them.
    std::unique_ptr<ScrollLookAndFeel> scrollLookAndFeel;
    std::unique_ptr<TextEditorLookAndFeel> textEditorLookAndFeel;
    std::unique_ptr<ComboBoxLookAndFeel> comboBoxLookAndFeel;
    std::unique_ptr<ButtonLookAndFeel> buttonLookAndFeel;
    std::unique_ptr<CategoryListBox> categoryList;
    std::unique_ptr<PluginListBox> pluginList;
    juce::TextEditor searchField;
    FocusKeeper searchFocus { searchField, *this };
    juce::ComboBox typeFilter;
    std::unique_ptr<juce::FileChooser> folderChooser;
    juce::TextButton folderButton { "Folder" }, rescanNewButton { "Rescan New" }, rescanAllButton { "Rescan All" };
    TriggerButton addCategoryButton;

private:
    void typeFilterChanged();
    int formatIndexOfFilter() const;

    JUCE_DECLARE_NON_COPYABLE (ModuleBrowser)
};
