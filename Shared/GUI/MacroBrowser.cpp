/*
 * Shows the macro mappings as a table of numRows rows, each with a macro box, a plug-in box, a
 * parameter box, min and max sliders and a learn button. The row components are owned by
 * per-column arrays and built on demand by getCellComponent; refreshComponentForCell only parents
 * them inside a Cell that the table holds. Edits go from a box's onChange through rowEdited,
 * pluginChosen or learnPressed into the ModuleManager, and updateRows rebuilds every row from
 * getMacroMappings. While a handler runs, InHandler defers any rebuild until it has returned. The
 * manager's listener calls update the learning row and send learn clicks to the first free row.
 */
#include "GUI/MacroBrowser.h"

#include "GUI/Artwork.h"
#include "GUI/Theme.h"
#include "Platform/Invariant.h"

#include <cmath>

namespace
{
// A ComboBox reports id 0 when nothing is selected, and "-" takes id 1, so real entries start at
// 2: entry i has id i + 2.
constexpr int noSelection = 0, dashId = 1;

// Every per-row array is indexed only after this check, so rows run from 0 to numRows - 1.
bool isRow (int row) { return juce::isPositiveAndBelow (row, MacroBrowser::numRows); }

/** A macro or parameter box's item id as the row's field: "-" and no selection are both unset. */
int fieldOf (int itemId) { return itemId > dashId ? itemId - 2 : -1; }

/** A row's field as the item id that shows it: unset shows nothing selected. */
int itemOf (int field) { return field < 0 ? noSelection : field + 2; }
} // namespace

//==============================================================================
void MacroBrowser::ParameterListBox::ScrollLookAndFeel::drawScrollbar (juce::Graphics& g, juce::ScrollBar&, int x, int y,
                                                                       int width, int height, bool vertical, int thumbStart,
                                                                       int thumbSize, bool mouseOver, bool)
{
    // The track is filled over the whole scrollbar area, with a corner radius of half its width.
    g.setColour (juce::Colour::fromString ("ff2F2E3B"));
    g.fillRoundedRectangle ((float) x, (float) y, (float) width, (float) height, (float) width / 2.0f);

    g.setColour (mouseOver ? panel->scrollThumbColour.brighter (0.25f) : panel->scrollThumbColour);
    // The thumb is inset by one pixel on each side, so a size below 1 is clamped to 0: a thumbSize
    // of 1 gives -1 and then 0.
    const auto positive = [] (int v) { return v < 1 ? 0 : v; };
    juce::Rectangle<int> thumb;
    int first = 0;
    if (vertical)
    {
        thumb = { x + 1, thumbStart + 1, positive (width - 2), positive (thumbSize - 2) };
        // The corner radius is half of this: the thumb's width for a vertical bar, so its ends are
        // fully round.
        first = width - 2;
    }
    else
    {
        thumb = { thumbStart + 1, y + 1, positive (thumbSize - 2), positive (height - 2) };
        // For a horizontal bar, the radius is taken from the thumb's length instead.
        first = thumbSize - 2;
    }
    g.fillRoundedRectangle (thumb.toFloat(), (float) positive (first) / 2.0f);
}

void MacroBrowser::ParameterListBox::Header::CustomLookAndFeel::drawTableHeaderColumn (
    juce::Graphics& g, juce::TableHeaderComponent&, const juce::String& name, int, int width, int height, bool, bool, int)
{
    g.setColour (header->panel->textColour);
    g.setFont (header->panel->headerFont);
    // The text is inset by 4 pixels on each side, and jmax keeps a column narrower than 8 pixels
    // from getting a negative width.
    g.drawFittedText (name, juce::Rectangle<int> (4, 0, juce::jmax (0, width - 8), height), juce::Justification::centred, 1);
}

MacroBrowser::ParameterListBox::Header::Header (MacroBrowser& p) : panel (&p)
{
    setLookAndFeel (&look);
}

MacroBrowser::ParameterListBox::Header::~Header() { setLookAndFeel (nullptr); }

// The spacer column and any other id give an empty string, which shows no tooltip.
juce::String MacroBrowser::ParameterListBox::Header::tooltipFor (int columnId)
{
    switch (columnId)
    {
        case sourceColumn: return "Choose the Macro that will control the parameters of your chosen plugins.";
        case pluginColumn: return "The plug-in that the macro will control.";
        case parameterColumn: return "The Parameter of the plug-in that the macro will control.";
        case minColumn: return "This is the value your parameter will have when the Macro is set to 0.";
        case maxColumn: return "This is the value your parameter will have when the Macro is set to 100.";
        case learnColumn:
            return "By clicking L, you enable learning for that row. Any parameter that is clicked in a plug-in will "
                   "automatically be added to this row.";
        default: return {};
    }
}

juce::String MacroBrowser::ParameterListBox::Header::getTooltip()
{
    // The column under the pointer's x position in the header decides the text.
    return tooltipFor (getColumnIdAtX (getMouseXYRelative().x));
}

MacroBrowser::ParameterListBox::ParameterListBox (MacroBrowser& p, juce::TableListBoxModel* model)
    : juce::TableListBox ({}, model), panel (&p), scrollLook (p)
{
    setColour (juce::ListBox::textColourId, p.textColour);
    setColour (juce::ListBox::backgroundColourId, p.listBackground);
    setHeader (std::make_unique<Header> (p));

    struct Column
    {
        int id;
        const char* title;
        int width, minimum;
    };
    // These widths only seed the columns (a maximum of -1 sets no upper limit); resized sets the
    // widths actually used.
    constexpr Column columns[] = { { spacerColumn, "", 3, 3 },      { sourceColumn, "Source", 100, 10 },
                                   { pluginColumn, "Plug-In", 100, 10 }, { parameterColumn, "Parameter", 100, 10 },
                                   { minColumn, "Min", 100, 10 },   { maxColumn, "Max", 100, 10 },
                                   { learnColumn, "Learn", 100, 10 } };
    for (const auto& c : columns)
        getHeader().addColumn (c.title, c.id, c.width, c.minimum, -1, juce::TableHeaderComponent::visible);

    setHeaderHeight (22);
    setRowHeight (52);
    setLookAndFeel (&scrollLook);
    // Stretching is off so the fixed widths set in resized are kept and not scaled to the table's
    // width.
    getHeader().setStretchToFitActive (false);
}

MacroBrowser::ParameterListBox::~ParameterListBox() { setLookAndFeel (nullptr); }

void MacroBrowser::ParameterListBox::resized()
{
    // The widths add up to 410 pixels, and the same widths are set on every resize.
    constexpr std::pair<int, int> widths[] = { { spacerColumn, 3 }, { sourceColumn, 72 }, { pluginColumn, 91 },
                                               { parameterColumn, 91 }, { minColumn, 51 }, { maxColumn, 51 },
                                               { learnColumn, 51 } };
    for (const auto& [id, width] : widths)
        getHeader().setColumnWidth (id, width);
    // The header widths are set first, so the base layout places the cells to match them.
    juce::TableListBox::resized();
}

//==============================================================================
void MacroBrowser::ParameterComboBox::CustomLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool, int,
                                                                       int, int, int, juce::ComboBox& b)
{
    g.setColour (box->panel->textColour);
    g.setFont (getComboBoxFont (b));
    // An unset box and one showing "-" look the same.
    const auto text = b.getSelectedId() != noSelection ? b.getText() : juce::String ("-");
    g.drawText (text, juce::Rectangle<int> (3, 0, width - 6, height), juce::Justification::centred, true);
}

// The box's own text and its popup menu both use the panel's cellFont.
juce::Font MacroBrowser::ParameterComboBox::CustomLookAndFeel::getComboBoxFont (juce::ComboBox&) { return box->panel->cellFont; }
juce::Font MacroBrowser::ParameterComboBox::CustomLookAndFeel::getPopupMenuFont() { return box->panel->cellFont; }

void MacroBrowser::ParameterComboBox::CustomLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int, int)
{
    g.fillAll (box->panel->menuColour);
}

// Only the highlight state changes the look; ticks, shortcuts, icons and sub-menus are not drawn.
void MacroBrowser::ParameterComboBox::CustomLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                                                            bool, bool, bool isHighlighted, bool, bool,
                                                                            const juce::String& text, const juce::String&,
                                                                            const juce::Drawable*, const juce::Colour*)
{
    const auto* p = box->panel;
    g.setColour (isHighlighted ? p->menuHighlightColour : p->menuColour);
    g.fillRect (area);
    g.setColour (isHighlighted ? p->menuHighlightTextColour : p->menuTextColour);
    g.setFont (getPopupMenuFont());
    g.drawText (text, area, juce::Justification::centred, true);
}

MacroBrowser::ParameterComboBox::ParameterComboBox (MacroBrowser& p) : panel (&p)
{
    setLookAndFeel (&look);
}

MacroBrowser::ParameterComboBox::~ParameterComboBox() { setLookAndFeel (nullptr); }

//==============================================================================
juce::Label* MacroBrowser::ParameterSlider::ParameterSliderLnf::createSliderTextBox (juce::Slider&)
{
    // The slider takes ownership of the returned label.
    auto* label = new juce::Label ("Param Slider Label", {});
    label->setFont (font);
    label->setJustificationType (juce::Justification::centred);
    return label;
}

// Whole percents are rounded down, so 0.295 shows "29" and 1.0 shows "100".
juce::String MacroBrowser::ParameterSlider::percentText (double value)
{
    // A small allowance: 0.29 is 28.999... in binary and must still show 29.
    return juce::String ((int) std::floor (value * 100.0 + 1e-4));
}

MacroBrowser::ParameterSlider::ParameterSlider (MacroBrowser& p, const juce::String& id) : panel (&p), parameterID (id)
{
    // The font is set before the look and feel, because the slider makes its text box through the
    // look and feel.
    look.font = juce::Font (Theme::fontRegular).withHeight (12.0f);
    setLookAndFeel (&look);
    setSliderStyle (juce::Slider::LinearBarVertical);
    setSliderSnapsToMousePosition (false);
    setColour (juce::Slider::textBoxTextColourId, p.textColour);
    setColour (juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour (juce::Slider::trackColourId, juce::Colours::transparentBlack);
    setMouseCursor (juce::MouseCursor::UpDownResizeCursor);

    KORVEL_INVARIANT (p.state->getParameter (id) != nullptr);
    // Without the parameter the slider still works, but it is not attached to any state.
    if (p.state->getParameter (id) != nullptr)
        attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (*p.state, id, *this);

    // After the attachment, which brings the parameter's own texts and range.
    textFromValueFunction = [] (double value) { return percentText (value); };
    // This is the inverse of percentText: "29" gives 0.29.
    valueFromTextFunction = [] (const juce::String& text) { return text.getDoubleValue() / 100.0; };
    // A step of 0.01 gives 101 positions, one for each whole percent.
    setRange (0.0, 1.0, 0.01);
    // A drag of 150 pixels covers the whole range.
    setMouseDragSensitivity (150);
    setTextBoxIsEditable (false);
    // Redraws the text with the percent function, which was set after the attachment's first
    // update.
    updateText();
}

MacroBrowser::ParameterSlider::~ParameterSlider()
{
    // The attachment refers to the slider, so it goes first, while the slider is still whole.
    attachment.reset();
    setLookAndFeel (nullptr);
}

//==============================================================================
MacroBrowser::ParameterLearn::ParameterLearn (MacroBrowser& p) : panel (&p)
{
    learnButton.kind = TriggerButton::learn;
    learnButton.onClick = [this]
    {
        if (onLearn != nullptr)
            onLearn();
    };
    addAndMakeVisible (learnButton);
}

void MacroBrowser::ParameterLearn::resized()
{
    // The button takes three quarters of the cell and is centred: a 51 by 52 cell gives a 38 by 39
    // button at (6, 6).
    const int w = getWidth() * 3 / 4, h = getHeight() * 3 / 4;
    learnButton.setBounds ((getWidth() - w) / 2, (getHeight() - h) / 2, w, h);
}

// The cell takes no clicks itself, but its child receives them.
MacroBrowser::Cell::Cell() { setInterceptsMouseClicks (false, true); }

void MacroBrowser::Cell::resized()
{
    // The content always fills the cell.
    if (content != nullptr)
        content->setBounds (getLocalBounds());
}

//==============================================================================
MacroBrowser::InHandler::~InHandler()
{
    // handlerDepth counts the InHandler objects still alive, so only the outermost one schedules
    // the rebuild. The weak reference skips the call if the panel is gone, and updatePending is
    // checked again in case another rebuild already ran.
    if (--panel.handlerDepth == 0 && panel.updatePending)
    {
        // The cell whose handler is running must not be deleted under it: the rows are rebuilt
        // once it has returned.
        juce::WeakReference<MacroBrowser> weak (&panel);
        juce::MessageManager::callAsync ([weak]
        {
            if (auto* p = weak.get())
                if (p->updatePending)
                    p->updateRows();
        });
    }
}

MacroBrowser::MacroBrowser (ModuleManager& m, juce::AudioProcessorValueTreeState& s)
    : stripColour (Theme::background), moduleManager (&m), state (&s),
      cellFont (juce::Font (Theme::fontRegular).withHeight (12.0f)),
      headerFont (juce::Font (Theme::fontRegular).withHeight (14.0f)),
      rowImage (Artwork::image (Artwork::Bitmap::macroRowOff)),
      learningRowImage (Artwork::image (Artwork::Bitmap::macroRowOn)), table (*this, this)
{
    // Registered before the first updateRows, so no manager change after the rows are filled is
    // missed.
    moduleManager->addListener (this);
    addAndMakeVisible (table);
    updateRows();
}

MacroBrowser::~MacroBrowser()
{
    moduleManager->removeListener (this);
    // The model is cleared before the cells are destroyed, so the table cannot ask for a cell
    // whose component is being deleted.
    table.setModel (nullptr);
    clearCells();
    // Clearing the master makes any pending async rebuild see a null panel.
    masterReference.clear();
}

//==============================================================================
void MacroBrowser::paint (juce::Graphics& g)
{
    g.setColour (stripColour);
    const int strip = juce::jmin (50, getHeight());
    // The strip covers up to 50 pixels at the bottom, or the whole height if the panel is shorter.
    g.fillRect (0, getHeight() - strip, getWidth(), strip);
}

void MacroBrowser::resized()
{
    // The table has a fixed size of 432 by 398, is centred vertically and then raised 4 pixels: a
    // height of 500 gives y = 47.
    table.setBounds (44, (getHeight() - 398) / 2 - 4, 432, 398);
    updateRows();
}

void MacroBrowser::visibilityChanged()
{
    // Passing true also asks for keyboard focus when the panel is brought to the front.
    if (isVisible())
        toFront (true);
}

void MacroBrowser::paintRowBackground (juce::Graphics& g, int row, int, int, bool)
{
    // The row being learned draws the "on" artwork, and every other row draws the "off" one.
    g.drawImage (row == learningRow ? learningRowImage : rowImage, juce::Rectangle<float> (0.0f, 0.0f, 412.0f, 52.0f),
                 juce::RectanglePlacement::centred);
}

void MacroBrowser::paintCell (juce::Graphics& g, int row, int column, int width, int height, bool)
{
    // Only the source column paints anything: the 1-based row number, so row 0 shows "1".
    if (column != sourceColumn)
        return;
    g.setColour (textColour);
    g.setFont (cellFont);
    g.drawText (juce::String (row + 1), juce::Rectangle<int> (2, 0, width - 4, height), juce::Justification::centred, false);
}

juce::Component* MacroBrowser::refreshComponentForCell (int row, int column, bool, juce::Component* existing)
{
    // A Cell passed back by the table is reused; any other component it passes is deleted and
    // replaced with a new Cell.
    auto* cell = dynamic_cast<Cell*> (existing);
    if (cell == nullptr)
    {
        delete existing;
        cell = new Cell();
    }
    auto* component = getCellComponent (row, column);
    // The old content is removed from the cell, so each cell parents at most one component. The
    // arrays, not the cell, own that component.
    if (cell->content != nullptr && cell->content != component)
        cell->removeChildComponent (cell->content.getComponent());
    cell->content = component;
    if (component != nullptr)
    {
        component->setBounds (cell->getLocalBounds());
        cell->addAndMakeVisible (component);
    }
    return cell;
}

juce::Component* MacroBrowser::getCellComponent (int row, int columnId)
{
    // A row out of range gives no component, after the invariant is reported.
    if (! isRow (row))
    {
        KORVEL_INVARIANT_FAILED ("macro table row out of range");
        return nullptr;
    }
    const auto index = (size_t) row;
    switch (columnId)
    {
        case spacerColumn: return nullptr;

        case sourceColumn:
            // Built once per row: "Macro n" gets id n + 1, so Macro 1 is id 2, which fieldOf turns
            // into field 0.
            if (sourceBoxes[index] == nullptr)
            {
                auto box = std::make_unique<ParameterComboBox> (*this);
                box->addItem ("-", dashId);
                for (int n = 1; n <= ModuleManager::numMacros; ++n)
                    box->addItem ("Macro " + juce::String (n), n + 1);
                box->onChange = [this, row] { rowEdited (row); };
                sourceBoxes[index] = std::move (box);
            }
            return sourceBoxes[index].get();

        case pluginColumn:
            if (pluginBoxes[index] == nullptr)
            {
                auto box = std::make_unique<ParameterComboBox> (*this);
                box->addItem ("-", dashId);
                for (int i = 0; i < moduleManager->getNumModules(); ++i)
                {
                    const auto prefix = moduleManager->getParamPrefix (i);
                    // The item id is the character code of the module's prefix's first character,
                    // and an empty prefix gives 0.
                    const int id = prefix.isNotEmpty() ? (int) prefix[0] : 0;
                    KORVEL_INVARIANT (prefix.isEmpty() || id > 0);
                    const auto info = moduleManager->getModuleInfo (i);
                    // Modules with an empty prefix or with no info get no entry.
                    if (id > 0 && ! info.isVoid())
                    {
                        // A plug-in may describe itself with no descriptive name: its name serves.
                        auto name = info[1].toString();
                        box->addItem (name.isNotEmpty() ? name : info[0].toString(), id);
                    }
                }
                box->onChange = [this, row] { pluginChosen (row); };
                pluginBoxes[index] = std::move (box);
            }
            return pluginBoxes[index].get();

        case parameterColumn:
            if (parameterBoxes[index] == nullptr)
            {
                auto box = std::make_unique<ParameterComboBox> (*this);
                // The parameter box starts empty and is filled by fillParameterBox once a plug-in
                // is known.
                box->onChange = [this, row] { rowEdited (row); };
                parameterBoxes[index] = std::move (box);
            }
            return parameterBoxes[index].get();

        case minColumn:
        case maxColumn:
        {
            // Min and max share this code. The parameter id is built from the row, so row 0's min
            // slider is "Macro1_min".
            auto& sliders = columnId == minColumn ? minSliders : maxSliders;
            if (sliders[index] == nullptr)
                sliders[index] = std::make_unique<ParameterSlider> (
                    *this, "Macro" + juce::String (row + 1) + (columnId == minColumn ? "_min" : "_max"));
            return sliders[index].get();
        }

        case learnColumn:
            if (learnCells[index] == nullptr)
            {
                auto learn = std::make_unique<ParameterLearn> (*this);
                learn->onLearn = [this, row] { learnPressed (row); };
                learnCells[index] = std::move (learn);
            }
            return learnCells[index].get();

        default: KORVEL_INVARIANT_FAILED ("macro table column out of range"); return nullptr;
    }
}

//==============================================================================
void MacroBrowser::rowEdited (int row)
{
    if (! isRow (row))
        return;
    const auto index = (size_t) row;
    auto* source = sourceBoxes[index].get();
    auto* plugin = pluginBoxes[index].get();
    auto* parameter = parameterBoxes[index].get();
    KORVEL_INVARIANT (source != nullptr && plugin != nullptr && parameter != nullptr);
    if (source == nullptr || plugin == nullptr || parameter == nullptr)
        return;

    // setMacroMapping can notify this panel, which would rebuild the rows and delete the box whose
    // onChange is running. InHandler defers that rebuild.
    const InHandler inHandler (*this);
    const int letter = plugin->getSelectedId();
    // The plug-in id is passed as it stands, except that no selection (0) becomes -1; "-" passes
    // as 1. Unset macro and parameter boxes both become -1.
    moduleManager->setMacroMapping (row, fieldOf (source->getSelectedId()), letter >= dashId ? letter : -1,
                                    fieldOf (parameter->getSelectedId()), true);
}

void MacroBrowser::pluginChosen (int row)
{
    if (! isRow (row))
        return;
    auto* plugin = pluginBoxes[(size_t) row].get();
    auto* parameter = parameterBoxes[(size_t) row].get();
    if (plugin == nullptr || parameter == nullptr)
        return;

    const InHandler inHandler (*this);
    const int letter = plugin->getSelectedId();
    // When no plug-in is chosen, the parameter list is emptied without notification, and the
    // mapping is left unchanged.
    if (letter == noSelection)
    {
        parameter->clear (juce::dontSendNotification);
        return;
    }
    fillParameterBox (row);
    // Unlike rowEdited, this passes -1 for the macro, 0 for the parameter and false as the last
    // argument.
    moduleManager->setMacroMapping (row, -1, letter, 0, false);
}

void MacroBrowser::learnPressed (int row)
{
    if (! isRow (row))
        return;
    const InHandler inHandler (*this);
    // Pressing learn on the row already being learned passes -1. learningRow itself changes only
    // when the manager calls back through macroLearnChanged.
    moduleManager->setMacroLearnRow (row == learningRow ? -1 : row);
    repaint();
}

void MacroBrowser::fillParameterBox (int row)
{
    if (! isRow (row))
        return;
    auto* plugin = pluginBoxes[(size_t) row].get();
    auto* parameter = parameterBoxes[(size_t) row].get();
    KORVEL_INVARIANT (plugin != nullptr && parameter != nullptr);
    if (plugin == nullptr || parameter == nullptr)
        return;

    const int letter = plugin->getSelectedId();
    // Only ids from 0 to 127 fit a char and are looked up; an unknown letter leaves the box as it
    // was.
    const int slot = juce::isPositiveAndBelow (letter, 128) ? moduleManager->findModuleByPrefixLetter ((char) letter) : -1;
    if (slot < 0)
        return;
    // Cleared and refilled without notification, so rebuilding the list does not fire rowEdited.
    parameter->clear (juce::dontSendNotification);
    parameter->addItem ("-", dashId);
    const auto names = moduleManager->getParameterNames (slot);
    for (int i = 0; i < names.size(); ++i)
        // A box cannot hold an empty text, and the ids must stay index + 2: an unnamed parameter
        // shows its number.
        parameter->addItem (names[i].isNotEmpty() ? names[i] : "#" + juce::String (i + 1), i + 2);
}

void MacroBrowser::clearCells()
{
    // Destroys every row component; the table's Cells keep only their SafePointer contents, which
    // become null.
    for (auto* column : { &sourceBoxes, &pluginBoxes, &parameterBoxes })
        for (auto& box : *column)
            box.reset();
    for (auto* column : { &minSliders, &maxSliders })
        for (auto& slider : *column)
            slider.reset();
    for (auto& learn : learnCells)
        learn.reset();
}

void MacroBrowser::updateRows()
{
    // Called during a box's handler, the rebuild only sets updatePending, and the last InHandler
    // runs it later.
    if (handlerDepth > 0)
    {
        updatePending = true;
        return;
    }
    updatePending = false;

    // Sets the model back if it is not this panel.
    if (table.getModel() != this)
        table.setModel (this);
    // The old components go before updateContent, so the table asks getCellComponent again and
    // gets new ones.
    clearCells();
    table.updateContent();
    table.repaint();

    // Read as numRows entries, indexed by row.
    const auto rows = moduleManager->getMacroMappings();
    firstFreeRow = -1;
    for (int r = 0; r < numRows; ++r)
    {
        const auto& row = rows[(size_t) r];
        // These columns only ever produce ParameterComboBox objects, so the static_cast holds.
        auto* source = static_cast<ParameterComboBox*> (getCellComponent (r, sourceColumn));
        auto* plugin = static_cast<ParameterComboBox*> (getCellComponent (r, pluginColumn));
        auto* parameter = static_cast<ParameterComboBox*> (getCellComponent (r, parameterColumn));
        source->setSelectedId (itemOf (row.globalParameter), juce::dontSendNotification);
        KORVEL_INVARIANT (row.pluginInstance != 0);
        // A negative instance shows no selection; any other value is used directly as the box's
        // item id.
        plugin->setSelectedId (row.pluginInstance < 0 ? noSelection : row.pluginInstance, juce::dontSendNotification);
        // The parameter list is filled before the parameter is selected, because setSelectedId
        // needs the item to exist.
        fillParameterBox (r);
        parameter->setSelectedId (itemOf (row.pluginParameter), juce::dontSendNotification);
        // The first row with no plug-in (instance below 1) or no parameter (below 0) is the row
        // that learn clicks fill.
        if (firstFreeRow == -1 && (row.pluginInstance < 1 || row.pluginParameter < 0))
            firstFreeRow = r;
    }
}

//==============================================================================
void MacroBrowser::macroLearnChanged (int row)
{
    // Only the row images change, so a repaint is enough.
    learningRow = row;
    repaint();
}

void MacroBrowser::learnClicked (int letter)
{
    // With every row mapped, a learn click is ignored.
    if (firstFreeRow == -1)
        return;
    // The clicked plug-in goes into the first free row, with no macro (-1) and no parameter (-1).
    moduleManager->setMacroMapping (firstFreeRow, -1, letter, -1, false);
    // If the free row is already being learned, learning stops (-1); otherwise learning moves to
    // that row.
    moduleManager->setMacroLearnRow (firstFreeRow == learningRow ? -1 : firstFreeRow);
    repaint();
}
