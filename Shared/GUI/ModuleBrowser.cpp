/*
 * The plug-in browser page: a category list and a plug-in list drawn as tiles, with a search
 * field, a format filter, a folder chooser and rescan buttons. The browser filters nothing itself:
 * searches, filter changes, category choices, favourites and drops are handed to `lists`, and
 * updateLists then copies the category names and the shown plug-ins back into the two lists' items
 * and refreshes them. Plug-in tiles start drags that carry the plug-in's identifier string. A
 * category tile that takes the drop adds the plug-in to its category, while a drop elsewhere in
 * the browser or outside every drop target removes it from the selected category. Choosing a tile
 * hands its description to onPluginChosen, and each time the page becomes visible the manager
 * reloads its known plug-ins, which come back through knownPluginsChanged.
 */
#include "GUI/ModuleBrowser.h"

#include "GUI/Artwork.h"
#include "GUI/Dialogs.h"
#include "GUI/RightClickMenu.h"
#include "GUI/Theme.h"
#include "Platform/Invariant.h"
#include "Preferences/Preferences.h"
#include "Preferences/SearchPaths.h"

namespace
{
// The key under which a drag description carries the plug-in's identifier string; the browser and
// the category tiles accept a drag only when this property is present.
const juce::Identifier identifierProperty ("pluginIdentifierString");
// Preferences key of the type filter, stored as the combo box id minus one (0, 1 or 2).
const juce::String typeFilterKey ("defaultPluginTypeFilter");
// Tile colours; tileFill also fills the search field.
const juce::Colour tileFill (0xff51505b), tileHighlight (0xff43424f), tileDivider (0xff373643);

void drawTile (juce::Graphics& g, juce::Rectangle<float> tile, bool highlighted, bool divider)
{
    const auto body = tile.withTrimmedLeft (3).withTrimmedRight (3).withHeight (40);
    g.setColour (juce::Colours::black.withAlpha (0.25f));
    g.fillRoundedRectangle (body.translated (0, 2), 5);
    g.setColour (highlighted ? tileHighlight : tileFill);
    g.fillRoundedRectangle (body, 5);
    if (divider)
    {
        g.setColour (tileDivider);
        g.fillRect (tile.getX() + 158, body.getY(), 1.0f, body.getHeight());
    }
}

// Integer division drops a partly visible row, so a viewport 1.5 rows high counts as 1; a list
// with no viewport counts 0.
int visibleRows (const juce::ListBox& list)
{
    return list.getViewport() != nullptr ? list.getViewport()->getMaximumVisibleHeight() / ModuleBrowser::rowHeight : 0;
}

// The vertical bar stays visible even when nothing scrolls and no horizontal bar is shown, which
// keeps the tile column's width fixed.
void setUpList (juce::ListBox& list, ModuleBrowser& owner)
{
    list.setRowHeight (ModuleBrowser::rowHeight);
    list.setColour (juce::ListBox::backgroundColourId, owner.listBackground);
    list.getVerticalScrollBar().setAutoHide (false);
    list.getViewport()->setScrollBarsShown (true, false, true, true);
}

/** What both of the browser's lists are: a list of tiles, one component per row reused as the
    rows scroll, with at least a screenful of rows so that the empty ones show as empty tiles. */
template <typename Derived, typename Items>
class TileList : public juce::ListBox, public juce::ListBoxModel
{
public:
    // The list is its own model, which must be set before the tiles can be asked for.
    explicit TileList (ModuleBrowser& browserIn) : browser (browserIn)
    {
        setModel (this);
        setUpList (*this, browser);
    }

    // The model is detached before the ListBox base is destroyed, so the base does not call back
    // into a model whose derived parts are already gone.
    ~TileList() override { setModel (nullptr); }

    // The row count depends on the visible height (see getNumRows), so a resize must ask for the
    // rows again.
    void resized() override
    {
        juce::ListBox::resized();
        updateContent();
        repaint();
    }

    // For example, 3 plug-ins in a list that shows 8 rows give 8 rows; rows 3 to 7 have no item
    // behind them and each tile must guard against them.
    int getNumRows() override { return juce::jmax (items.size(), visibleRows (*this)); }
    // Each tile paints itself.
    void paintListBoxItem (int, juce::Graphics&, int, int, bool) override {}

    ModuleBrowser& browser;
    Items items;

protected:
    /** The tile for a row: the one the list hands back, or a new one in its place. */
    template <typename Tile>
    Tile& tileFor (juce::Component* existing, int rowNumber, bool isSelected)
    {
        // The list passes ownership of the old component, so one of another type is deleted before
        // it is replaced.
        auto* tile = dynamic_cast<Tile*> (existing);
        if (tile == nullptr)
        {
            delete existing;
            tile = new Tile (static_cast<Derived&> (*this));
        }
        // Row and selection are rewritten on every reuse, so a tile that has scrolled shows its
        // new row.
        tile->row = rowNumber;
        tile->selected = isSelected;
        return *tile;
    }
};
} // namespace


//==============================================================================
class ModuleBrowser::ScrollLookAndFeel : public juce::LookAndFeel_V4
{
public:
    // Scroll bar drawing: a rounded track with a thumb 1 pixel inside it.
    explicit ScrollLookAndFeel (ModuleBrowser& ownerIn) : owner (ownerIn) {}

    void drawScrollbar (juce::Graphics& g, juce::ScrollBar&, int x, int y, int width, int height, bool vertical,
                        int thumbStart, int thumbSize, bool mouseOver, bool) override
    {
        g.setColour (juce::Colour (0xff2f2e3b));
        g.fillRoundedRectangle ((float) x, (float) y, (float) width, (float) height, (float) width / 2);
        // The thumb is shrunk by 2 and clamped at zero, so a thumb or bar under 2 pixels never
        // gets a negative size.
        const auto thumb = vertical ? juce::Rectangle<int> (x + 1, thumbStart + 1, juce::jmax (0, width - 2), juce::jmax (0, thumbSize - 2))
                                    : juce::Rectangle<int> (thumbStart + 1, y + 1, juce::jmax (0, thumbSize - 2), juce::jmax (0, height - 2));
        g.setColour (mouseOver ? owner.scrollThumbColour.brighter (0.25f) : owner.scrollThumbColour);
        g.fillRoundedRectangle (thumb.toFloat(), (float) thumb.getWidth() / 2);
    }

    // Both lists' scroll bars are 6 pixels wide.
    int getDefaultScrollbarWidth() override { return 6; }

    ModuleBrowser& owner;
};

class ModuleBrowser::TextEditorLookAndFeel : public juce::LookAndFeel_V4
{
public:
    explicit TextEditorLookAndFeel (ModuleBrowser& ownerIn) : owner (ownerIn) {}

    // A darker pill fills the whole field, then the tile-coloured pill starts 1 pixel lower, so
    // only a thin darker line shows at the top.
    void fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor&) override
    {
        const auto pill = juce::Rectangle<float> (0, 0, (float) width, (float) height);
        g.setColour (juce::Colour (0xff37373e));
        g.fillRoundedRectangle (pill, (float) height / 2);
        g.setColour (tileFill);
        g.fillRoundedRectangle (pill.withTrimmedTop (1), (float) height / 2);
    }

    // The field has no outline; the pill is its only edge.
    void drawTextEditorOutline (juce::Graphics&, int, int, juce::TextEditor&) override {}

    ModuleBrowser& owner;
};

class ModuleBrowser::ComboBoxLookAndFeel : public juce::LookAndFeel_V4
{
public:
    // The popup menu takes the browser's text and field colours.
    explicit ComboBoxLookAndFeel (ModuleBrowser& ownerIn) : font (Theme::fontRegular), owner (ownerIn)
    {
        setColour (juce::PopupMenu::textColourId, owner.textColour);
        setColour (juce::PopupMenu::headerTextColourId, owner.textColour);
        setColour (juce::PopupMenu::backgroundColourId, owner.fieldColour);
    }

    juce::Font getPopupMenuFont() override { return font.withHeight (10); }
    juce::Font getComboBoxFont (juce::ComboBox&) override { return font.withHeight (10); }

    void positionComboBoxText (juce::ComboBox& box, juce::Label& label) override
    {
        // The label stays in the pill's area, leaving the lower 6 pixels to the shadow that
        // drawComboBox draws there.
        label.setBounds (1, 1, box.getWidth() - 2, box.getHeight() - 8);
        label.setFont (getComboBoxFont (box));
    }

    // The pill is inset 3 at the sides and 6 shorter, with its shadow 3 lower; on hover the
    // outline colour fills the pill and the fill is drawn 1 pixel smaller inside it, so the
    // outline shows as a 1-pixel ring.
    void drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int, juce::ComboBox& box) override
    {
        const juce::Rectangle<float> pill (3, 0, (float) juce::jmax (0, width - 6), (float) juce::jmax (0, height - 6));
        const auto corner = pill.getHeight() / 2;
        g.setColour (juce::Colours::black.withAlpha (0.1f));
        g.fillRoundedRectangle (pill.translated (0, 3), corner);
        if (box.isMouseOver (true))
        {
            g.setColour (owner.hoverOutline);
            g.fillRoundedRectangle (pill, corner);
        }
        g.setColour (box.findColour (juce::ComboBox::backgroundColourId));
        g.fillRoundedRectangle (pill.getX() + 1, pill.getY() + 1, pill.getWidth() - 2, pill.getHeight() - 2, corner);

        juce::Path arrow;
        // The arrow sits at fixed coordinates: pointing down while the popup is open, pointing
        // right otherwise.
        if (box.isPopupActive())
            arrow.addTriangle (80, 8, 90, 8, 85, 16);
        else
            arrow.addTriangle (81, 7, 81, 17, 89, 12);
        // isMouseOver(false) counts only the box itself, not its label, while the ring above
        // counts both.
        g.setColour (box.isMouseOver (false) ? juce::Colours::white : juce::Colour (0xffd9d9d9));
        g.fillPath (arrow);
    }

    juce::Font font;
    ModuleBrowser& owner;
};

class ModuleBrowser::ButtonLookAndFeel : public juce::LookAndFeel_V4
{
public:
    explicit ButtonLookAndFeel (ModuleBrowser& ownerIn) : font (Theme::fontRegular), owner (ownerIn) {}

    juce::Font getTextButtonFont (juce::TextButton&, int) override { return font.withHeight (10); }

    // While pressed the shadow and hover ring are left out, so the button looks pushed in; its
    // fill follows the mouse, not the colour the button passes in.
    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&, bool highlighted, bool down) override
    {
        const juce::Rectangle<float> pill (3, 0, (float) juce::jmax (0, button.getWidth() - 6), (float) juce::jmax (0, button.getHeight() - 6));
        const auto corner = pill.getHeight() / 2;
        if (! down)
        {
            g.setColour (juce::Colours::black.withAlpha (0.1f));
            g.fillRoundedRectangle (pill.translated (0, 3), corner);
        }
        if (highlighted && ! down)
        {
            g.setColour (owner.hoverOutline);
            g.drawRoundedRectangle (pill.translated (0.5f, 0.5f).withSizeKeepingCentre (pill.getWidth() - 1, pill.getHeight() - 1), corner, 1);
        }
        g.setColour (juce::Colour (button.isMouseOverOrDragging() ? 0xff51505b : 0xff43424f));
        g.fillRoundedRectangle (pill.getX() + 1, pill.getY() + 1, pill.getWidth() - 2, pill.getHeight() - 2, corner);
    }

    // Text is centred in the area above the 6-pixel shadow strip, and drawn at half alpha when the
    // button is disabled.
    void drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool) override
    {
        g.setFont (getTextButtonFont (button, button.getHeight()));
        const auto colour = button.findColour (button.getToggleState() ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId);
        g.setColour (colour.withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f));
        g.drawFittedText (button.getButtonText(), button.getLocalBounds().withTrimmedBottom (6), juce::Justification::centred, 1, 0.0f);
    }

    juce::Font font;
    ModuleBrowser& owner;
};

//==============================================================================
class ModuleBrowser::PluginListBox : public TileList<ModuleBrowser::PluginListBox, juce::Array<juce::PluginDescription>>
{
public:
    class PluginItem : public juce::Component
    {
    public:
        // The item listens to its favourite button's mouse events too, so mouseUp can tell a click
        // on the button from a click on the tile.
        explicit PluginItem (PluginListBox& ownerIn) : owner (ownerIn)
        {
            favouriteButton.kind = TriggerButton::favouriteOff;
            favouriteButton.addMouseListener (this, false);
            // Rows with no plug-in only toggle nothing; updateLists then redraws the star from the
            // lists' new state.
            favouriteButton.onClick = [this]
            {
                if (juce::isPositiveAndBelow (row, owner.items.size()))
                    owner.browser.lists.toggleFavourite (owner.items.getReference (row).createIdentifierString());
                owner.browser.updateLists();
            };
            setRepaintsOnMouseActivity (true);
        }

        // A disabled item never shows hover.
        void mouseEnter (const juce::MouseEvent&) override { hovered = isEnabled(); repaint(); }
        void mouseExit (const juce::MouseEvent&) override { hovered = false; repaint(); }

        // Only right-clicks on a real plug-in open the menu; the SafePointer covers an item
        // deleted by a list rebuild before the menu closes.
        void mouseDown (const juce::MouseEvent& event) override
        {
            if (! event.mods.isRightButtonDown() || ! juce::isPositiveAndBelow (row, owner.items.size()))
                return;
            menu.clear();
            owner.browser.fillPluginMenu (menu, owner.items.getReference (row));
            juce::Component::SafePointer<PluginItem> self (this);
            menu.showAsync (juce::PopupMenu::Options().withMousePosition().withPreferredPopupDirection (juce::PopupMenu::Options::PopupDirection::downwards),
                            [self] (int) { if (self != nullptr) self->repaint(); });
        }

        // dragging is set on every drag event, but a drag is started only when none is active, so
        // one press starts one drag; the var takes ownership of the released DynamicObject.
        void mouseDrag (const juce::MouseEvent& event) override
        {
            if (event.mods.isRightButtonDown() || ! juce::isPositiveAndBelow (row, owner.items.size()))
                return;
            dragging = true;
            if (! owner.browser.isDragAndDropActive())
            {
                auto description = std::make_unique<juce::DynamicObject>();
                description->setProperty (identifierProperty, owner.items.getReference (row).createIdentifierString());
                owner.browser.startDragging (juce::var (description.release()), this);
            }
        }

        void mouseUp (const juce::MouseEvent& event) override
        {
            if (! juce::isPositiveAndBelow (row, owner.items.size()))
                return;
            // The description is copied because tileDragEnded and choose can rebuild the list,
            // which replaces items.
            const auto plugin = owner.items.getReference (row);
            // Moving further than clickDistance makes the release a drag end, not a click.
            const bool far = event.getDistanceFromDragStart() > clickDistance;
            // The drag image may have ended the drag before this item hears of the release.
            const bool dragged = std::exchange (dragging, false);
            if (dragged && far)
            {
                owner.browser.tileDragEnded (plugin, event.getScreenPosition());
                return;
            }
            // The favourite button's own onClick handles its clicks; a right-click or a long move
            // is not a choice.
            if (event.eventComponent == &favouriteButton || event.mods.isRightButtonDown() || far)
                return;
            owner.browser.choose (plugin);
        }

        // Only the 203 by 46 tile centred in the row takes the mouse, so the gaps between tiles
        // neither hover nor click.
        bool hitTest (int x, int y) override
        {
            return juce::Rectangle<int> ((getWidth() - 203) / 2, (getHeight() - 46) / 2, 203, 46).contains (x, y);
        }

        void paint (juce::Graphics& g) override
        {
            // A row past the items, or a plug-in with no name, draws no tile.
            if (row < 0)
                return;
            const auto plugin = juce::isPositiveAndBelow (row, owner.items.size()) ? owner.items.getReference (row) : juce::PluginDescription();
            if (plugin.descriptiveName.isEmpty())
                return;
            const juce::Rectangle<float> tile ((float) (getWidth() - 203) / 2, (float) (getHeight() - 46) / 2, 203, 46);
            drawTile (g, tile, isMouseOverOrDragging (true), true);
            g.setFont (owner.browser.itemFont);
            g.setColour (owner.browser.textColour);
            g.drawText (plugin.descriptiveName, tile.withTrimmedLeft (35).withWidth (123).withHeight (40), juce::Justification::centredLeft, true);
            if (plugin.pluginFormatName.isNotEmpty())
            {
                // "AudioUnit" becomes "AU" to fit the 40-pixel label right of the divider; other
                // format names are shown as they are.
                const auto format = plugin.pluginFormatName.equalsIgnoreCase ("AudioUnit") ? juce::String ("AU") : plugin.pluginFormatName;
                g.setColour (juce::Colours::white);
                g.drawFittedText (format, juce::Rectangle<int> (juce::roundToInt (tile.getX() + 158), juce::roundToInt (tile.getY() + 10), 40, 20),
                                  juce::Justification::centred, 1, 0.0f);
            }
        }

        void resized() override
        {
            // The button sits in the row's left 60 pixels above the 6-pixel strip: its left edge
            // is at 7 + (60 - 12) / 2 = 31, and it is centred vertically.
            const auto area = getLocalBounds().withWidth (60).withTrimmedBottom (6);
            favouriteButton.setBounds (area.getX() + 7 + (area.getWidth() - 12) / 2, area.getY() + (area.getHeight() - 11) / 2, 12, 11);
        }

        PluginListBox& owner;
        ModuleBrowser::RightClickMenu menu;
        int row = -1;
        bool selected = false, hovered = false, dragging = false;
        TriggerButton favouriteButton;
    };

    explicit PluginListBox (ModuleBrowser& browserIn) : TileList (browserIn) {}

    // Padding rows lose the favourite button; real rows show it, with the star re-read from the
    // lists on each refresh.
    juce::Component* refreshComponentForRow (int rowNumber, bool isSelected, juce::Component* existing) override
    {
        auto* item = &tileFor<PluginItem> (existing, rowNumber, isSelected);
        if (! juce::isPositiveAndBelow (rowNumber, items.size()))
        {
            item->removeChildComponent (&item->favouriteButton);
        }
        else
        {
            item->addAndMakeVisible (item->favouriteButton);
            item->favouriteButton.kind = browser.lists.isFavourite (items.getReference (rowNumber).createIdentifierString())
                                           ? TriggerButton::favouriteOn : TriggerButton::favouriteOff;
            item->favouriteButton.repaint();
        }
        item->repaint();
        return item;
    }

    // Rows outside the items, such as the padding rows, choose nothing.
    void choosePlugin (int rowNumber)
    {
        if (juce::isPositiveAndBelow (rowNumber, items.size()))
            browser.choose (items.getReference (rowNumber));
    }

};

//==============================================================================
class ModuleBrowser::CategoryListBox : public TileList<ModuleBrowser::CategoryListBox, juce::StringArray>
{
public:
    class CategoryItem : public juce::Component, public juce::DragAndDropTarget
    {
    public:
        explicit CategoryItem (CategoryListBox& ownerIn) : owner (ownerIn) { setRepaintsOnMouseActivity (true); }

        // StringArray gives an empty string for an index out of range, so padding rows have an
        // empty name.
        juce::String name() const { return owner.items[row]; }

        // A right-click shows the menu only when fillCategoryMenu added items, which it does only
        // for categories the user made. A left click selects the row, which reaches
        // selectedRowsChanged.
        void mouseDown (const juce::MouseEvent& event) override
        {
            if (event.mods.isRightButtonDown())
            {
                menu.clear();
                owner.browser.fillCategoryMenu (menu, name());
                if (menu.getNumItems() > 0)
                    menu.showAsync (juce::PopupMenu::Options().withMousePosition().withPreferredPopupDirection (juce::PopupMenu::Options::PopupDirection::downwards),
                                    [] (int) {});
                return;
            }
            owner.selectRow (row, false, true);
        }

        // The same test the browser itself uses.
        bool isInterestedInDragSource (const SourceDetails& details) override
        {
            return details.description.getDynamicObject() != nullptr && details.description.hasProperty (identifierProperty);
        }

        // Lists are rebuilt even when the drop was refused.
        void itemDropped (const SourceDetails& details) override
        {
            if (isInterestedInDragSource (details))
                owner.browser.lists.addPluginToCategory (details.description[identifierProperty].toString(), name());
            owner.browser.updateLists();
        }

        void paint (juce::Graphics& g) override
        {
            // The tile is drawn before the row checks, so padding rows still show as empty tiles;
            // it is highlighted while hovered or selected.
            const juce::Rectangle<int> tile ((getWidth() - 168) / 2, (getHeight() - 46) / 2, 168, 46);
            drawTile (g, tile.toFloat(), isMouseOverOrDragging (true) || selected, false);
            if (row < 0)
                return;
            const auto text = name();
            if (text.isEmpty())
                return;
            g.setColour (selected ? Theme::iconColour : owner.browser.textColour);
            // The selected category's text and chevron take the icon colour; the chevron points
            // right, 152 pixels into the tile.
            if (selected)
            {
                juce::Path chevron;
                const auto sx = (float) tile.getX() + 152, sy = (float) tile.getY() + 17;
                chevron.startNewSubPath (sx, sy);
                chevron.lineTo (sx + 6, sy + 6);
                chevron.lineTo (sx, sy + 12);
                g.strokePath (chevron, juce::PathStrokeType (2, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
            }
            // Categories without an icon of their own use the default icon.
            const auto found = owner.browser.categoryIcons.find (text);
            const auto& icon = found != owner.browser.categoryIcons.end() ? found->second : owner.browser.defaultCategoryIcon;
            if (icon != nullptr)
            {
                // The icon is centred in a 24-pixel column: a 17-pixel icon starts 8 + 3 = 11
                // pixels in, the 13-pixel favourites icon 8 + 5 = 13.
                const int side = text.equalsIgnoreCase (BrowserLists::favouritesName) ? 13 : 17;
                icon->drawWithin (g, juce::Rectangle<int> (tile.getX() + 8 + (24 - side) / 2, tile.getY() + (46 - side) / 2, side, side).toFloat(),
                                  juce::RectanglePlacement::centred, 1.0f);
            }
            g.setFont (owner.browser.itemFont);
            g.drawText (text, juce::Rectangle<int> (tile.getX() + 35, tile.getY(), 133, 40), juce::Justification::centredLeft, true);
        }

        CategoryListBox& owner;
        int row = -1;
        bool selected = false;
        ModuleBrowser::RightClickMenu menu;
    };

    explicit CategoryListBox (ModuleBrowser& browserIn) : TileList (browserIn) {}

    juce::Component* refreshComponentForRow (int rowNumber, bool isSelected, juce::Component* existing) override
    {
        auto* item = &tileFor<CategoryItem> (existing, rowNumber, isSelected);
        item->repaint();
        return item;
    }

    // Padding rows select nothing; a new category also drops any plug-in selection, which belonged
    // to the old category's rows.
    void selectedRowsChanged (int lastRowSelected) override
    {
        if (! juce::isPositiveAndBelow (lastRowSelected, items.size()))
            return;
        browser.lists.setSelectedCategory (items[lastRowSelected]);
        browser.pluginList->deselectAllRows();
        browser.updateLists();
    }

};

//==============================================================================
ModuleBrowser::ModuleBrowser (ModuleManager& moduleManagerIn, Preferences& preferencesIn, Dialogs& dialogsIn)
    : moduleManager (moduleManagerIn),
      preferences (preferencesIn),
      dialogs (dialogsIn),
      itemFont (juce::Font (Theme::fontRegular).withHeight (12)),
      titleFont (juce::Font (Theme::fontRegular).withHeight (14)),
      searchFont (juce::Font (Theme::fontRegular).withHeight (12)),
      lists (preferences.tree, CategorizeTable::readFromDataFolder()),
      scrollLookAndFeel (std::make_unique<ScrollLookAndFeel> (*this)),
      textEditorLookAndFeel (std::make_unique<TextEditorLookAndFeel> (*this)),
      comboBoxLookAndFeel (std::make_unique<ComboBoxLookAndFeel> (*this)),
      buttonLookAndFeel (std::make_unique<ButtonLookAndFeel> (*this)),
      categoryList (std::make_unique<CategoryListBox> (*this)),
      pluginList (std::make_unique<PluginListBox> (*this))
{
    // The browser starts hidden; opening it runs visibilityChanged, which loads and resets its
    // contents.
    setVisible (false);
    // Listening to the manager is what brings knownPluginsChanged.
    moduleManager.addListener (this);
    for (auto* child : std::initializer_list<juce::Component*> { categoryList.get(), pluginList.get(), &searchField, &typeFilter,
                                                                 &folderButton, &rescanNewButton, &rescanAllButton, &addCategoryButton })
        addAndMakeVisible (child);

    // Made once: parsing sixteen SVG texts on every keystroke's rebuild would cost more than the rebuild.
    categoryIcons[allName] = Artwork::categoryIcon (allName);
    // Each built-in category has its icon made here, so a category name absent from the map is one
    // the user made (see fillCategoryMenu).
    for (const auto& name : BrowserLists::builtInCategories())
        categoryIcons[name] = Artwork::categoryIcon (name);
    // The fallback icon for categories without their own.
    defaultCategoryIcon = Artwork::categoryIcon ({});

    // These look-and-feels are owned by the browser and must be removed in the destructor before
    // they are destroyed.
    categoryList->setLookAndFeel (scrollLookAndFeel.get());
    pluginList->setLookAndFeel (scrollLookAndFeel.get());
    searchField.setLookAndFeel (textEditorLookAndFeel.get());
    typeFilter.setLookAndFeel (comboBoxLookAndFeel.get());
    for (auto* button : { &folderButton, &rescanNewButton, &rescanAllButton })
        button->setLookAndFeel (buttonLookAndFeel.get());

    // The add-folder button asks for a new category's name.
    addCategoryButton.kind = TriggerButton::addFolder;
    addCategoryButton.onClick = [this] { askForNewCategory(); };

    searchField.setFont (searchFont);
    searchField.setJustification (juce::Justification::centred);
    searchField.setColour (juce::TextEditor::textColourId, textColour);
    searchField.setColour (juce::TextEditor::highlightedTextColourId, textColour);
    searchField.setColour (juce::TextEditor::highlightColourId, textColour.withAlpha (0.45f));
    searchField.setColour (juce::TextEditor::backgroundColourId, fieldColour);
    searchField.setColour (juce::CaretComponent::caretColourId, textColour);
    searchField.setTextToShowWhenEmpty ("Search", textColour);
    // Every keystroke refilters, drops the plug-in selection, and rebuilds both lists.
    searchField.onTextChange = [this]
    {
        lists.setSearchText (searchField.getText());
        pluginList->deselectAllRows();
        updateLists();
    };
    // getNumRows counts padding rows too, so with no plug-ins shown this still calls choosePlugin
    // (0), which then chooses nothing.
    searchField.onReturnKey = [this]
    {
        if (pluginList->getNumRows() > 0)
            pluginList->choosePlugin (0);
    };
    // Escape goes on to the page's owner, which closes the page.
    searchField.setEscapeAndReturnKeysConsumed (false);

    typeFilter.setJustificationType (juce::Justification::centred);
    typeFilter.setColour (juce::ComboBox::backgroundColourId, juce::Colour (0xff43424f));
    typeFilter.setColour (juce::ComboBox::textColourId, textColour);
    typeFilter.setColour (juce::ComboBox::arrowColourId, textColour);
    typeFilter.setTooltip ("Select the type of plug-in you wish to add.");
    typeFilter.addItem ("ALL", 1);
    typeFilter.addItem ("VST", 2);
    typeFilter.addItem ("VST3", 3);
    typeFilter.onChange = [this] { typeFilterChanged(); };
    // A stored value that is not one of the three filters is outside input: "ALL" stands in.
    // The settings file gives its values back as text.
    const auto stored = preferences.getOrCreate (typeFilterKey, 0).toString().trim();
    // Only a single character among 0, 1 and 2 is accepted: "1" gives 1 and so id 2, VST; "3" or
    // "12" gives -1.
    int filter = stored.length() == 1 && stored.containsOnly ("012") ? stored.getIntValue() : -1;
    if (filter < 0)
    {
        KORVEL_REJECTED ("the settings' plug-in type filter is not one of ALL, VST, VST3: ALL is shown");
        filter = 0;
    }
    // The asynchronous notification makes typeFilterChanged run after construction, which sets the
    // folder button and the lists' format filter from this value.
    typeFilter.setSelectedId (filter + 1, juce::sendNotificationAsync);
    typeFilter.setRepaintsOnMouseActivity (true);

    rescanNewButton.setTooltip ("Rescan for newly added plug-ins.");
    rescanAllButton.setTooltip ("Rescans all plug-ins. Only recommended if existing plug-ins are not appearing correctly.");
    for (auto* button : { &folderButton, &rescanNewButton, &rescanAllButton })
    {
        button->setColour (juce::TextButton::textColourOnId, textColour);
        button->setColour (juce::TextButton::textColourOffId, textColour);
        button->setColour (juce::TextButton::buttonColourId, juce::Colour (0xff43424f));
    }
    // The folder button stays disabled until a single format is chosen (see typeFilterChanged).
    folderButton.setEnabled (false);
    folderButton.onClick = [this] { chooseFolder(); };
    // Rescan New looks only for new plug-ins; Rescan All reloads the known plug-ins with true,
    // where opening the page passes false.
    rescanNewButton.onClick = [this] { moduleManager.scanForNewPlugins(); };
    rescanAllButton.onClick = [this] { moduleManager.reloadKnownPlugins (true); };

    // The fixed size matches the absolute positions in paint and resized.
    setSize (500, 494);
}

ModuleBrowser::~ModuleBrowser()
{
    moduleManager.removeListener (this);
    // Every component given a look-and-feel drops it before the owned look-and-feel objects are
    // destroyed; the add-category button never had one.
    for (auto* child : std::initializer_list<juce::Component*> { categoryList.get(), pluginList.get(), &searchField, &typeFilter,
                                                                 &folderButton, &rescanNewButton, &rescanAllButton })
        child->setLookAndFeel (nullptr);
}

void ModuleBrowser::setVisible (bool shouldBeVisible)
{
    juce::Component::setVisible (shouldBeVisible);
    // searchFocus starts only when the browser is really on screen, not merely flagged visible
    // inside a hidden parent.
    if (shouldBeVisible && isShowing())
        searchFocus.start();
}

void ModuleBrowser::visibilityChanged()
{
    // Hiding stops searchFocus.
    if (! isVisible())
    {
        searchFocus.stop();
        return;
    }
    // Each opening reloads the known plug-ins and starts from an empty search and the All
    // category.
    toFront (true);
    moduleManager.reloadKnownPlugins (false);
    clearSearch();
    selectAllCategory();
}

void ModuleBrowser::paint (juce::Graphics& g)
{
    g.setColour (panelColour);
    // The top 6 pixels stay unpainted.
    g.fillRect (getLocalBounds().withTrimmedTop (6));
    g.setColour (titleColour);
    g.setFont (titleFont);
    g.drawText ("Category", juce::Rectangle<int> (86, 49, 74, 21), juce::Justification::centred, true);
    g.drawText ("Plug-ins", juce::Rectangle<int> (325, 49, 56, 21), juce::Justification::centred, true);
}

void ModuleBrowser::resized()
{
    searchField.setBounds (150, 19, 200, 22);
    searchField.setIndents (0, 0);
    addCategoryButton.setBounds (165, 56, 10, 10);
    categoryList->setBounds (27, 75, 208, 368);
    pluginList->setBounds (235, 75, 243, 368);
    typeFilter.setBounds (31, 464, 108, 30);
    folderButton.setBounds (141, 464, 108, 30);
    rescanNewButton.setBounds (251, 464, 108, 30);
    rescanAllButton.setBounds (361, 464, 108, 30);
}

// The browser itself accepts the same plug-in drags as the category tiles.
bool ModuleBrowser::isInterestedInDragSource (const SourceDetails& details)
{
    return details.description.getDynamicObject() != nullptr && details.description.hasProperty (identifierProperty);
}

void ModuleBrowser::itemDropped (const SourceDetails& details)
{
    // Drops over either list are ignored here; only a drop on the browser's other areas removes
    // the plug-in from the selected category.
    if (! isInterestedInDragSource (details) || pluginList->getBounds().contains (details.localPosition)
        || categoryList->getBounds().contains (details.localPosition))
        return;
    setCurrentDragImage (juce::ScaledImage());
    lists.removePluginFromCategory (details.description[identifierProperty].toString(), lists.getSelectedCategory());
    updateLists();
}

// The manager's plug-ins replace the lists' known plug-ins, and both lists are rebuilt.
void ModuleBrowser::knownPluginsChanged (juce::Array<juce::PluginDescription> plugins)
{
    lists.setKnownPlugins (plugins);
    updateLists();
}

void ModuleBrowser::updateLists()
{
    // The lists are updated first so that the category names and shown plug-ins reflect every
    // change handed to them; the items are copied into each list before updateContent re-reads the
    // rows.
    lists.update();
    categoryList->items = lists.getCategoryNames();
    categoryList->updateContent();
    categoryList->repaint();
    pluginList->items = lists.getShownPlugins();
    pluginList->updateContent();
    pluginList->repaint();
}

void ModuleBrowser::selectAllCategory()
{
    // The check makes reopening with All already selected keep the current plug-in selection.
    if (lists.getSelectedCategory() == allName)
        return;
    lists.setSelectedCategory (allName);
    pluginList->deselectAllRows();
    updateLists();
    // Row 0 is selected as All's row; its selectedRowsChanged sets the same category again.
    categoryList->selectRow (0, false, true);
}

void ModuleBrowser::clearSearch()
{
    // An empty field leaves the lists and selection untouched.
    if (searchField.isEmpty())
        return;
    searchField.clear();
    lists.setSearchText ({});
    pluginList->deselectAllRows();
    updateLists();
}

int ModuleBrowser::formatIndexOfFilter() const
{
    // Combo box ids map to format indices: VST (id 2) to 0, VST3 (id 3) to 1, ALL (id 1) to -1 for
    // no single format.
    switch (typeFilter.getSelectedId())
    {
        case 2: return 0;
        case 3: return 1;
        case 1: return -1;
        default: KORVEL_INVARIANT_FAILED ("the type filter holds an id of no filter"); return -1;
    }
}

void ModuleBrowser::typeFilterChanged()
{
    // The stored value is the id minus one, the form that the constructor reads back.
    const auto value = typeFilter.getSelectedId() - 1;
    preferences.tree.setProperty (typeFilterKey, value, nullptr);
    // Only a single format has a folder: for example VST3 enables the button as "VST3 Folder".
    folderButton.setEnabled (value != 0);
    folderButton.setButtonText (value != 0 ? typeFilter.getText() + " Folder" : juce::String ("Folder"));
    lists.setFormatFilter (formatIndexOfFilter());
    // selectAllCategory returns early when All is already selected, so the updateLists below still
    // rebuilds the lists for the new filter.
    selectAllCategory();
    updateLists();
}

void ModuleBrowser::chooseFolder()
{
    // With ALL there is no format to choose a folder for.
    const auto formatIndex = formatIndexOfFilter();
    if (formatIndex < 0)
        return;
    const auto current = moduleManager.getSearchPath (formatIndex);
    // The chooser opens at the current folder only when the format has exactly one search path.
    const auto initial = current.getNumPaths() == 1 ? current[0] : juce::File();
    // The chooser is kept in a member so that it outlives this call while it runs asynchronously;
    // the SafePointer covers the browser being deleted before it returns.
    folderChooser = std::make_unique<juce::FileChooser> ("Select plug-in folder for " + typeFilter.getText(), initial, "", true);
    juce::Component::SafePointer<ModuleBrowser> self (this);
    folderChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                                [self, formatIndex] (const juce::FileChooser& chooser)
                                {
                                    if (self != nullptr)
                                        self->folderChosen (formatIndex, chooser.getResult());
                                });
}

void ModuleBrowser::folderChosen (int formatIndex, const juce::File& result)
{
    // Cancelling keeps what the user chose before: nothing tells them it would be dropped.
    if (! result.isDirectory())
        return;
    // The new path is expanded and saved under a key per format, for example "pluginSearchPath-1"
    // for VST3, then given to the manager.
    const auto folders = SearchPaths::expand (BrowserLists::searchPathWithFolder (result, formatIndex));
    preferences.tree.setProperty ("pluginSearchPath-" + juce::String (formatIndex), folders.toString(), nullptr);
    moduleManager.setSearchPath (formatIndex, folders);
}

void ModuleBrowser::fillPluginMenu (juce::PopupMenu& menu, const juce::PluginDescription& plugin)
{
    // The items capture the identifier and category by value, so they act on the category shown
    // when the menu opened even if the selection changes before one is picked.
    const auto identifier = plugin.createIdentifierString();
    const auto category = lists.getSelectedCategory();
    juce::Component::SafePointer<ModuleBrowser> self (this);
    menu.addItem ("Favorite", [self, identifier]
    {
        if (self != nullptr)
        {
            self->lists.toggleFavourite (identifier);
            self->updateLists();
        }
    });
    // Only user categories offer removal; All and Favourites do not.
    if (category != allName && category != favouritesName)
        menu.addItem ("Remove from category", [self, identifier, category]
        {
            if (self != nullptr)
            {
                self->lists.removePluginFromCategory (identifier, category);
                self->updateLists();
            }
        });
}

void ModuleBrowser::fillCategoryMenu (juce::PopupMenu& menu, const juce::String& category)
{
    // Built-in categories (those with an icon entry), All, Favourites and padding rows get no
    // items, so no menu shows.
    if (category.isEmpty() || category == allName || category == favouritesName || categoryIcons.count (category) != 0)
        return;
    juce::Component::SafePointer<ModuleBrowser> self (this);
    menu.addItem ("Rename category", [self, category] { if (self != nullptr) self->askToRenameCategory (category); });
    menu.addItem ("Delete category", [self, category]
    {
        if (self != nullptr)
        {
            self->lists.deleteCategory (category);
            self->updateLists();
        }
    });
}

void ModuleBrowser::askForNewCategory()
{
    juce::Component::SafePointer<ModuleBrowser> self (this);
    // The text entered goes to the lists as the new category's name; the dialog is hidden first,
    // and nothing happens if the browser is gone.
    dialogs.showTextField ({}, [self] (juce::String text)
    {
        if (self == nullptr)
            return;
        self->dialogs.hideTextField();
        self->lists.addCategory (text);
        self->updateLists();
    }, "Enter Category Name:");
}

void ModuleBrowser::askToRenameCategory (const juce::String& category)
{
    juce::Component::SafePointer<ModuleBrowser> self (this);
    // The old name is captured by value, so the rename applies to the category the menu was opened
    // on.
    dialogs.showTextField ({}, [self, category] (juce::String text)
    {
        if (self == nullptr)
            return;
        self->dialogs.hideTextField();
        self->lists.renameCategory (category, text);
        self->updateLists();
    }, "Enter Category Name:");
}

void ModuleBrowser::tileDragEnded (const juce::PluginDescription& plugin, juce::Point<int> screenPosition)
{
    // A drop target (a category tile, the browser) takes the drop itself.
    if (dynamic_cast<juce::DragAndDropTarget*> (juce::Desktop::getInstance().findComponentAt (screenPosition)) != nullptr)
        return;
    // Plug-ins cannot be dragged out of All or Favourites.
    const auto category = lists.getSelectedCategory();
    if (category == allName || category == favouritesName)
        return;
    lists.removePluginFromCategory (plugin.createIdentifierString(), category);
    updateLists();
}

// onPluginChosen may be empty, in which case choosing does nothing.
void ModuleBrowser::choose (const juce::PluginDescription& plugin)
{
    if (onPluginChosen)
        onPluginChosen (plugin);
}

// The two lists are exposed as plain list boxes.
juce::ListBox& ModuleBrowser::getCategoryListBox() { return *categoryList; }

juce::ListBox& ModuleBrowser::getPluginListBox() { return *pluginList; }
