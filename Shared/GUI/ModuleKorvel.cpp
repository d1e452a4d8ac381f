/*
 * Builds the editor's main view in two variants, with isFollower choosing the behaviour at compile
 * time. The view holds a column of module slots inside a scrolling group, each slot paired with a
 * shadow that tracks it. Around the column sit a name field with a rename flow, a group box, a
 * plug-in browser page and a macro table page shown over an opacity layer, and a collapsible macro
 * strip. Events from ModuleManager, Link and the slots themselves go to layoutSlots, which places
 * the slots, counts the modules and sizes the add button and the group. showBrowser and
 * showMacroTable first call updateControls to close any open page, and updateControls brings back
 * the slots. Bypass parameter changes that arrive off the message thread set an atomic flag, and a
 * timer turns it into a call to updateDimming.
 */
#include "GUI/ModuleKorvel.h"

#include "ControlArtData.h"
#include "GUI/ExternalPluginWindow.h"
#include "GUI/Theme.h"
#include "Platform/Invariant.h"

namespace
{
// The property of the module tree that holds the list's name, which both listNameOf and the title
// read.
const juce::Identifier nameProperty { "name" };
// What a Follower's group box shows without a selection: the group it followed last.
const juce::Identifier lastNameProperty { "LastKorvelName" };

// A restored state may hold an empty name: the field would show nothing to click or read.
juce::String shownName (const juce::String& name)
{
    // For example, "" shows as "Default" and "Bass" shows as "Bass".
    return name.isEmpty() ? juce::String ("Default") : name;
}

// A missing name property gives an empty var, whose text is empty, so the result is "Default".
juce::String listNameOf (const ModuleManager& modules)
{
    return shownName (modules.getModuleTree().getProperty (nameProperty).toString());
}

// The emblem behind an empty list: a ring around a chevron, one path.
std::unique_ptr<juce::Drawable> makeEmblem()
{
    juce::Path path;
    path.addEllipse (0.0f, 0.0f, 238.0f, 238.0f);
    path.addEllipse (14.0f, 14.0f, 210.0f, 210.0f);
    // Even-odd filling: a point in the ring crosses one outline and is filled. A point inside the
    // inner ellipse but outside the polygon crosses two and stays empty. A point inside the
    // polygon crosses three and is filled again.
    path.setUsingNonZeroWinding (false);
    path.startNewSubPath (84.0f, 60.0f);
    path.lineTo (110.0f, 60.0f);
    path.lineTo (110.0f, 108.0f);
    path.lineTo (150.0f, 60.0f);
    path.lineTo (180.0f, 60.0f);
    path.lineTo (136.0f, 119.0f);
    path.lineTo (180.0f, 178.0f);
    path.lineTo (150.0f, 178.0f);
    path.lineTo (110.0f, 130.0f);
    path.lineTo (110.0f, 178.0f);
    path.lineTo (84.0f, 178.0f);
    path.closeSubPath();
    auto drawable = std::make_unique<juce::DrawablePath>();
    drawable->setPath (path);
    drawable->setFill (juce::Colour (0xff43424f));
    return drawable;
}
} // namespace

//==============================================================================
template <int Variant>
ModuleKorvel<Variant>::TextEditorLookAndFeel::TextEditorLookAndFeel()
    : pill (juce::ImageCache::getFromMemory (ControlArtData::combo_bg_png, ControlArtData::combo_bg_pngSize))
{
}

// A disabled or read-only editor gets no background from this look, so it shows whatever lies
// behind it. The centred placement fits the pill image inside the editor's size.
template <int Variant>
void ModuleKorvel<Variant>::TextEditorLookAndFeel::fillTextEditorBackground (juce::Graphics& g, int width, int height,
                                                                             juce::TextEditor& editor)
{
    if (editor.isEnabled() && ! editor.isReadOnly())
        g.drawImage (pill, juce::Rectangle<float> ((float) width, (float) height), juce::RectanglePlacement::centred);
}

// The caret takes this look's text colour, which the constructor sets to Theme::text (nameLook),
// so the caret matches the typed text. The caller owns the returned component.
template <int Variant>
juce::CaretComponent* ModuleKorvel<Variant>::TextEditorLookAndFeel::createCaretComponent (juce::Component* keyFocusOwner)
{
    auto* caret = new juce::CaretComponent (keyFocusOwner);
    caret->setColour (juce::CaretComponent::caretColourId, findColour (juce::TextEditor::textColourId));
    return caret;
}

//==============================================================================
template <int Variant>
ModuleKorvel<Variant>::OpacityLayer::OpacityLayer (ModuleKorvel& v, ModuleManager& m)
    : view (v), modules (m), font (juce::Font (Theme::fontRegular).withHeight (16.0f))
{
    // The layer takes clicks itself, which keeps them from the slots hidden beneath an open page.
    setInterceptsMouseClicks (true, false);
}

template <int Variant>
void ModuleKorvel<Variant>::OpacityLayer::mouseDown (const juce::MouseEvent&)
{
    // A click around an open page closes it and brings back the slots.
    view.updateControls();
}

template <int Variant>
void ModuleKorvel<Variant>::OpacityLayer::paint (juce::Graphics& g)
{
    g.setFont (font);
    g.setColour (juce::Colours::white);
    // The title band starts at y 59 and is 59 high. An unnamed list shows "Default | Macros".
    g.drawFittedText (listNameOf (modules) + " | Macros", { 0, 59, getWidth(), 59 }, juce::Justification::centred, 1);
}

//==============================================================================
template <int Variant>
void ModuleKorvel<Variant>::ExternalPluginSlot::paint (juce::Graphics& g)
{
    // A void info draws only the black fill. Otherwise items 1, 4 and 5 each go on their own 100 x
    // 30 line. For example, at a height of 200 the quarter is 50, so the lines centre at 50 above
    // the centre, at the centre, and 50 below it.
    g.fillAll (juce::Colours::black);
    if (info.isVoid())
        return;
    g.setColour (juce::Colours::white);
    const auto centre = getLocalBounds().getCentre();
    const int quarter = getHeight() / 4;
    const auto box = [&] (int dy) { return juce::Rectangle<int> (100, 30).withCentre (centre.translated (0, dy)); };
    g.drawFittedText (info[1].toString(), box (-quarter), juce::Justification::centred, 1);
    g.drawFittedText (info[4].toString(), box (0), juce::Justification::centred, 1);
    g.drawFittedText (info[5].toString(), box (quarter), juce::Justification::centred, 1);
}

//==============================================================================
template <int Variant>
ModuleKorvel<Variant>::ModuleShadow::ModuleShadow (ModuleSlot& s) : slot (&s)
{
    // The shadow ignores the mouse, so presses go through to the slot it sits under.
    setInterceptsMouseClicks (false, false);
    s.addComponentListener (this);
}

template <int Variant>
ModuleKorvel<Variant>::ModuleShadow::~ModuleShadow()
{
    // The null check covers a slot that is gone first. The view clears the shadows before the
    // slots, so on that path the slot is still alive.
    if (slot != nullptr)
        slot->removeComponentListener (this);
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleShadow::componentMovedOrResized (juce::Component&, bool, bool)
{
    if (slot == nullptr)
        return;
    const auto b = slot->getBounds();
    // The shadow is 412 wide, centred on the slot, and reaches 6 below it. For a slot at x 24 and
    // 452 wide, the shadow sits at x 24 + 40 / 2 = 44.
    setBounds (b.getX() + (b.getWidth() - 412) / 2, b.getY(), 412, juce::jmax (0, b.getHeight() + 6));
    setVisible (slot->isVisible());
    // A hovered or pressed slot is raised. Raising it calls componentBroughtToFront, which tucks
    // the shadow back under it.
    if (slot->isMouseOver (true) || slot->isMouseButtonDown (true))
        slot->toFront (false);
    // A pressed slot's shadow stays directly under it. Every other shadow drops to the back of the
    // group, beneath all slots.
    if (slot->isMouseButtonDown (true))
        toBehind (slot.getComponent());
    else
        toBack();
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleShadow::componentBroughtToFront (juce::Component&)
{
    // Runs each time the slot is raised, so its shadow never ends up above another slot's body.
    if (slot != nullptr)
        toBehind (slot.getComponent());
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleShadow::componentVisibilityChanged (juce::Component&)
{
    if (slot != nullptr)
        setVisible (slot->isVisible());
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleShadow::paint (juce::Graphics& g)
{
    // A soft rounded shadow under the slot's body, drawn rather than stored.
    juce::Path body;
    // The body is inset by 3 on each side, shortened by 3 and moved down by 3, so the shadow shows
    // mostly below the slot.
    body.addRoundedRectangle (getLocalBounds().toFloat().reduced (3.0f, 0.0f).withTrimmedBottom (3.0f).translated (0, 3.0f), 5.0f);
    juce::DropShadow (juce::Colours::black.withAlpha (0.45f), 6, {}).drawForPath (g, body);
}

//==============================================================================
template <int Variant>
juce::String ModuleKorvel<Variant>::TooltipWindow::getTipFor (juce::Component& component)
{
    // While a dialog overlay is up, only components inside the dialogs show tips.
    if (dialogs.isOverlayActive() && ! dialogs.isParentOf (&component))
        return {};
    return juce::TooltipWindow::getTipFor (component);
}

//==============================================================================
template <int Variant>
ModuleKorvel<Variant>::ModuleKorvel (ChainProcessor& p, Link& l, ModuleManager& m, Preferences& s, Dialogs& d)
    : processor (&p), link (&l), moduleManager (&m), settings (&s), dialogs (&d),
      labelFont (Theme::fontRegular), nameFont (juce::Font (Theme::fontRegular).withHeight (16.0f)),
      opacityLayer (*this, m), moduleBrowser (m, s, d), macroControls (m, p.getParameterManager().getValueTreeState()),
      bypassButton (m, p.getParameterManager(), isFollower ? 1 : BypassButton::chosenMode), macroTable (m, p.getParameterManager().getValueTreeState())
{
    // Used at steps 5 and 12, and released again in the destructor.
    auto& state = processor->getParameterManager().getValueTreeState();

    // 2. The ten slots, each with its shadow behind it.
    for (int i = 0; i < ModuleManager::numSlots; ++i)
    {
        // Slots start hidden (addChildComponent). layoutSlots shows those that hold a module.
        auto* slot = slots.add (new ModuleSlot (i, *this, m));
        slotGroup.addChildComponent (slot);
        // The view hears each slot's resize and re-lays out the column (componentMovedOrResized).
        slot->addComponentListener (this);
        auto* shadow = shadows.add (new ModuleShadow (*slot));
        slotGroup.addAndMakeVisible (shadow);
        // Puts each shadow directly beneath its own slot rather than beneath the whole group.
        shadow->toBehind (slot);
    }

    // 3.
    moduleManager->setWindowFactory (&ExternalPluginWindow::factory());
    // Both listeners are removed in the destructor.
    moduleManager->addListener (this);
    link->addListener (this);

    // 4.
    macroButton.kind = TriggerButton::macrosPage;
    // The button's toggled flag chooses between opening the macro table and returning to the
    // slots.
    macroButton.onClick = [this] { macroButton.toggled ? showMacroTable() : updateControls(); };
    addAndMakeVisible (macroButton);

    // 5.
    state.addParameterListener ("bypass_param", this);
    state.addParameterListener ("individual_bypass", this);

    // 6.
    slotGroup.addAndMakeVisible (bypassButton);
    // Presses and moves anywhere in the group, its children included, reach mouseDown, which
    // closes pages, and mouseMove, which shows the pencil.
    slotGroup.addMouseListener (this, true);

    // 7. The Follower's view edits nothing of the list: its editing buttons keep their places
    // but draw nothing and do nothing.
    if constexpr (isFollower)
    {
        // The link button lies over the sync button's place: above it, so it takes the clicks.
        slotGroup.addAndMakeVisible (syncButton);
        linkButton.kind = TriggerButton::link;
        linkButton.onClick = [this] { linkClicked(); };
        slotGroup.addAndMakeVisible (linkButton);
    }
    else
    {
        syncButton.kind = TriggerButton::sync;
        // The Leader's sync button asks the manager to sync its modules.
        syncButton.onClick = [this] { moduleManager->syncModules(); };
        slotGroup.addAndMakeVisible (syncButton);
    }

    // 8.
    emblem = makeEmblem();

    // 9.
    if constexpr (! isFollower)
    {
        addButton.kind = TriggerButton::addPlugin;
        // A target of -1 makes pluginChosen append a module instead of replacing one.
        addButton.onClick = [this] { showBrowser (-1); };
        // Only the Leader's add button grows and shrinks on hover (mouseEnter / mouseExit).
        addButton.addMouseListener (this, false);
    }
    // The Follower's add button is added with no kind and no handler.
    slotGroup.addAndMakeVisible (addButton);

    // 10.
    if constexpr (! isFollower)
        moduleBrowser.onPluginChosen = [this] (juce::PluginDescription description) { pluginChosen (description); };
    // The browser stays hidden until showBrowser.
    addChildComponent (moduleBrowser);

    // 11.
    if constexpr (! isFollower)
    {
        browserButton.kind = TriggerButton::browserPage;
        // The same toggled pattern as the macro button: open the browser, or go back to the slots.
        browserButton.onClick = [this] { browserButton.toggled ? showBrowser (-1) : updateControls(); };
    }
    addAndMakeVisible (browserButton);
    backButton.kind = TriggerButton::closePage;
    // The back button closes whichever page is open.
    backButton.onClick = [this] { updateControls(); };
    addChildComponent (backButton);
    addChildComponent (opacityLayer);
    addChildComponent (macroTable);
    // A click beside the table lands on the layer under it, which goes back to the slots.
    macroTable.setInterceptsMouseClicks (false, true);
    macroTable.toBack();

    // 12. The box starts with no Leaders' names: the registry is read off this thread when the
    // popup opens.
    groupBox.refreshItems ({});
    if constexpr (isFollower)
    {
        groupBox.setTextWhenNothingSelected (processor->getParameterManager().getValueTreeState().state[lastNameProperty].toString());
        groupBox.onChange = [this] { groupSelected(); };
        // The Follower's box shows the last followed group's name until something is selected.
        groupBox.refreshFromRegistry (false);
    }
    else
    {
        // The selection is sent asynchronously, so its notification arrives after the constructor
        // has set onChange below. groupChosen then sets the same group again.
        const int group = registeredGroup();
        if (group > 0)
            groupBox.setSelectedId (group, juce::sendNotificationAsync);
        groupBox.onChange = [this] { groupChosen(); };
    }
    addAndMakeVisible (groupBox);
    groupBox.toBack();

    // 13.
    nameEditor.setLookAndFeel (&nameLook);
    nameEditor.setFont (nameFont);
    nameEditor.setJustification (juce::Justification::centred);
    nameEditor.setColour (juce::TextEditor::highlightedTextColourId, Theme::text);
    nameEditor.setColour (juce::TextEditor::textColourId, Theme::text);
    nameLook.setColour (juce::TextEditor::textColourId, Theme::text);
    nameEditor.setColour (juce::TextEditor::highlightColourId, Theme::text.withAlpha (0.45f));
    nameEditor.setColour (juce::TextEditor::backgroundColourId, Theme::background);
    nameEditor.setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    nameEditor.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    // Return commits the name. updateControls calls this same handler to end a rename.
    nameEditor.onReturnKey = [this] { commitName(); };
    nameEditor.setInterceptsMouseClicks (true, false);
    // The field stays read-only except between startRename and the end of the rename.
    nameEditor.setReadOnly (true);
    nameEditor.onFocusLost = [this] { nameFocusLost(); };
    // Wired here but heard only while startRename has it registered as a global mouse listener.
    renamePresses.onPress = [this] (const juce::MouseEvent& event) { renamePressed (event); };
    nameEditor.setMouseCursor (juce::MouseCursor::NormalCursor);
    nameEditor.setTooltip ("Your Korvel's name - Click the pencil icon to rename.");
    nameEditor.setText (listNameOf (*moduleManager), true);
    nameEditor.addMouseListener (this, true);
    // Writes the shown name back, so an empty stored name becomes "Default" in the manager too.
    moduleManager->setName (nameEditor.getText());
    slotGroup.addAndMakeVisible (nameEditor);
    nameEditor.toBack();

    // 14.
    if constexpr (! isFollower)
    {
        renameButton.kind = TriggerButton::edit;
        // The Follower's pencil has no handler, so it cannot start a rename.
        renameButton.onClick = [this] { startRename(); };
    }
    slotGroup.addChildComponent (renameButton);

    // 15. The Follower's view has no macro strip (its macro table is the Leader's).
    if constexpr (! isFollower)
    {
        addAndMakeVisible (macroControls);
        macroControls.toBack();
        // Clicking flips the toggle state first, so animate moves the strip to the bounds of the
        // new state.
        macroControls.toggle.onClick = [this] { macroControls.animate (getWidth()); };
    }

    // 16.
    tooltipWindow.setLookAndFeel (&tooltipLook);
    tooltipWindow.setOpaque (false);
    // The window put itself in the view hidden: made visible here it would count as a tip on
    // show, and the framework would put up the first tip at once, without its delay.
    dialogs->onOverlayShown = [this] { tooltipWindow.hideTip(); };

    // 17.
    slotViewport.setViewedComponent (&slotGroup, false);
    // The empty area below the slots is the viewport's own: a click there commits a name too.
    slotViewport.addMouseListener (this, false);
    // Neither scrollbar is drawn, but the group can still scroll vertically, though not
    // horizontally.
    slotViewport.setScrollBarsShown (false, false, true, false);
    addAndMakeVisible (slotViewport);
    slotViewport.toBack();

    // Escape must reach keyPressed while a page shows, also one that takes no focus itself; a
    // click never takes the keyboard from the host.
    setWantsKeyboardFocus (true);
    setMouseClickGrabsKeyboardFocus (false);

    // 18.
    updateAllSlots();
    updateDimming();
    startTimer (dimmingCheckMs);
}

template <int Variant>
ModuleKorvel<Variant>::~ModuleKorvel()
{
    // A rename still under way at teardown would otherwise leave the global listener registered.
    juce::Desktop::getInstance().removeGlobalMouseListener (&renamePresses);
    // Stopped first, so no timer callback runs while the view is half torn down.
    stopTimer();
    moduleManager->removeListener (this);
    link->removeListener (this);
    dialogs->onOverlayShown = nullptr;
    tooltipWindow.setLookAndFeel (nullptr);
    auto& state = processor->getParameterManager().getValueTreeState();
    state.removeParameterListener ("bypass_param", this);
    state.removeParameterListener ("individual_bypass", this);
    // Weak references to this view read null from here on.
    masterReference.clear();
    nameEditor.setLookAndFeel (nullptr);
    // Shadows go before slots, so each shadow's destructor still finds its slot alive to
    // unregister from.
    for (auto* slot : slots)
        slot->removeComponentListener (this);
    shadows.clear();
    slots.clear();
}

//==============================================================================
template <int Variant>
int ModuleKorvel<Variant>::registeredGroup() const
{
    if constexpr (isFollower)
    {
        // The Follower reports the group it is connected to. Callers treat any value above zero as
        // a group.
        return link->getConnectedGroup();
    }
    else
    {
        const auto entry = link->getServer().getEntry();
        // The Leader reports the id of its valid server entry, and noGroup otherwise.
        return entry.isValid() ? entry.id : Net::Broadcast::noGroup;
    }
}

template <int Variant>
void ModuleKorvel<Variant>::groupChosen()
{
    const int id = groupBox.getSelectedId();
    // Unlinking releases the Followers, then puts the box back on the registered group, or on
    // nothing (0). For example, with group 3 registered, the box returns to 3, and its async
    // notification calls setGroup (3) again.
    if (id == KorvelComboBox::unlinkItemId)
    {
        moduleManager->unlinkFollowers();
        const int group = registeredGroup();
        groupBox.setSelectedId (group > 0 ? group : 0, juce::sendNotificationAsync);
        return;
    }
    // Only a Leader moves to a group. Ids outside 1..numGroups, 0 among them, change nothing.
    if constexpr (! isFollower)
        if (id >= 1 && id <= Net::Broadcast::numGroups)
            link->setGroup (id);
}

template <int Variant>
void ModuleKorvel<Variant>::paint (juce::Graphics& g)
{
    const int W = getWidth();
    g.fillAll (Theme::background);
    g.setColour (Theme::panel);
    // The bottom panel, 61 high from y 560, holds the page buttons and the group box.
    g.fillRect (0, 560, W, 61);

    if constexpr (! isFollower)
    {
        g.setColour (juce::Colours::white.withAlpha (0.75f));
        g.setFont (juce::Font (Theme::fontRegular).withHeight (11.0f));
        // Right-aligned so the text ends left of the macro strip's width.
        g.drawText ("v1.0.3 (built on 20221029)", juce::Rectangle<int> (0, 536, W - macroControls.getWidth(), 24),
                    juce::Justification::centredRight, false);
    }

    g.setFont (juce::Font (Theme::fontRegular).withHeight (14.0f));
    g.setColour (Theme::headingText);
    g.drawFittedText ("Macros", { 407, 575, 70, 30 }, juce::Justification::centred, 1);
    // The status is read on every paint. groupChanged and nameChanged repaint to keep it current.
    if constexpr (isFollower)
        g.drawFittedText (juce::String ("Status: ") + (isLinked() ? "Linked" : "Unlinked"), { 14, 575, 120, 30 },
                          juce::Justification::centred, 1);
    else
        g.drawFittedText ("Browser", { 18, 575, 70, 30 }, juce::Justification::centred, 1);

    if (emblem != nullptr)
        emblem->drawWithin (g, { 129.0f, 187.0f, 238.0f, 238.0f }, juce::RectanglePlacement::centred, 1.0f);
}

template <int Variant>
void ModuleKorvel<Variant>::resized()
{
    const int W = getWidth(), H = getHeight();
    // The group runs from y 59 to the bottom. The viewport stops 61 above the bottom (120 = 59 +
    // 61), clear of the panel. For H = 621, the group is 562 high and the viewport 501.
    slotGroup.setBounds (0, 59, W, juce::jmax (0, H - 59));
    slotViewport.setBounds (0, 59, W, juce::jmax (0, H - 120));
    // The layer covers all but the bottom panel, so the page buttons stay clickable while a page
    // is open.
    opacityLayer.setBounds (0, 0, W, H - 61);
    nameEditor.setBounds ((int) (W * 0.5 - 100), 19, 200, 22);
    const float textWidth = nameFont.getStringWidthFloat (nameEditor.getText());
    const float cx = (float) nameEditor.getX() + (float) nameEditor.getWidth() / 2.0f;
    // The pencil sits 10 to the right of the centred text's right edge. For W = 500 and text 80
    // wide: cx = 250, so the x is 40 + 250 + 10 = 300.
    renameButton.setBounds ((int) (textWidth * 0.5f + cx + 10.0f), nameEditor.getY(), 15, 22);
    groupBox.setBounds (150, 579, 200, 22);
    if constexpr (! isFollower)
        macroControls.setBounds (macroControls.boundsFor (W));
    moduleBrowser.setBounds (0, 59, 500, H - 120);
    macroTable.setBounds (0, 59, 500, 501);
    backButton.setBounds (471, 84, 11, 11);
    browserButton.setBounds (99, 574, 32, 32);
    layoutSlots();
}

template <int Variant>
void ModuleKorvel<Variant>::layoutSlots()
{
    const int W = getWidth();
    // With the viewport at y 59 this gives 75, so the first slot starts 75 into the group.
    int top = 59 - slotViewport.getY() + 75;
    // Centres a 452-wide column. For W = 500, x = 24.
    const int x = (W - 452) / 2;

    for (auto* slot : slots)
    {
        const auto d = slot->destination();
        const juce::Rectangle<int> target (x, top, d.getWidth(), d.getHeight());
        slot->targetBounds = target;
        // A slot held by the mouse keeps its position. Its target is still recorded for the drop.
        if (! slot->isMouseButtonDown (false))
            slot->animateTo (target);
        // Each slot is stacked with an 8 gap, using its final height while it animates. Two slots
        // 100 high start at 75 and 183.
        top += (slot->animator.isAnimating (slot) ? d.getHeight() : slot->getHeight()) + 8;
    }

    moduleCount = 0;
    for (auto* slot : slots)
    {
        const bool shows = slot->showsModule();
        slot->setVisible (shows && slotGroup.isVisible());
        if (shows)
        {
            ++moduleCount;
            // Only slots that show a module are bound to their parameters here.
            slot->attachParameters();
        }
    }

    // The add button goes under slot moduleCount - 1. With no modules it goes at 125 for the
    // Follower and 66 for the Leader.
    const int base = moduleCount >= 1 ? slots[moduleCount - 1]->targetBounds.getBottom() : (isFollower ? 125 : 66);
    if (moduleCount >= 1)
        addButton.setBounds (W / 2 - 19, base + 12, 39, 39);
    else
        addButton.setBounds (W / 2 - 58, base + 12, 116, 39);
    // Cancelling a hover animation lets the new bounds take effect at once.
    animator.cancelAnimation (&addButton, false);
    addButton.setVisible (moduleCount < ModuleManager::numSlots && slotGroup.isVisible());

    // The group grows to the add button plus 40 while a slot is free. That height is what the
    // viewport scrolls over.
    slotGroup.setSize (slotGroup.getWidth(),
                       juce::jmax (0, addButton.getBottom() + (moduleCount < ModuleManager::numSlots ? 40 : 0)));
    syncButton.setBounds (26, 22, 55, 23);
    bypassButton.setBounds (414, 22, 66, 23);
    macroButton.setBounds (367, 574, 32, 32);

    if constexpr (isFollower)
    {
        // A linked Follower's Leader sets these; the disclosure stays the user's.
        const bool unlocked = ! isLinked();
        for (auto* slot : slots)
            if (slot->showsModule())
                for (juce::Component* control : { (juce::Component*) &slot->powerButton, (juce::Component*) &slot->inSlider,
                                                   (juce::Component*) &slot->drySlider, (juce::Component*) &slot->wetSlider,
                                                   (juce::Component*) &slot->parallelButton })
                    control->setEnabled (unlocked);
        linkButton.setBounds (20, 22, 66, 23);
        // Refreshed on each layout, so a newly stored last name shows when nothing is selected.
        groupBox.setTextWhenNothingSelected (processor->getParameterManager().getValueTreeState().state[lastNameProperty].toString());
    }
}

template <int Variant>
void ModuleKorvel<Variant>::updateAllSlots()
{
    for (auto* slot : slots)
        slot->update();
    layoutSlots();
}

//==============================================================================
template <int Variant>
void ModuleKorvel<Variant>::hideSlots()
{
    for (auto* slot : slots)
        slot->setVisible (false);
    slotGroup.setVisible (false);
    addButton.setVisible (false);
}

template <int Variant>
void ModuleKorvel<Variant>::showBrowser (int target)
{
    // Closes any page already open. With none open, updateControls returns at once.
    updateControls();
    hideSlots();
    opacityLayer.setVisible (true);
    // -1 appends a module. An index replaces that slot's module (pluginChosen).
    browserTarget = target;
    moduleBrowser.setVisible (true);
    moduleBrowser.toFront (false);
    backButton.setVisible (true);
    backButton.toFront (false);
    // The toggled flags mirror which page is visible, so at most one page button shows as on.
    macroButton.toggled = macroTable.isVisible();
    browserButton.toggled = moduleBrowser.isVisible();
    macroButton.repaint();
    browserButton.repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::showMacroTable()
{
    updateControls();
    hideSlots();
    renameButton.setVisible (false);
    nameEditor.setVisible (false);
    opacityLayer.setVisible (true);
    // Focus is taken only while showing, so Escape reaches keyPressed while the table is open.
    if (isShowing())
        grabKeyboardFocus();
    macroTable.setVisible (true);
    macroTable.toFront (false);
    backButton.setVisible (true);
    backButton.toFront (false);
    // The strip is hidden while the table is up. updateControls shows it again.
    macroControls.setVisible (false);
    macroButton.toggled = macroTable.isVisible();
    browserButton.toggled = moduleBrowser.isVisible();
    macroButton.repaint();
    browserButton.repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::updateControls()
{
    // With no page open there is nothing to close, so a rename in progress is left alone.
    if (! moduleBrowser.isVisible() && ! macroTable.isVisible())
        return;
    slotGroup.setVisible (true);
    layoutSlots();
    renameButton.setVisible (false);
    nameEditor.setVisible (true);
    // Runs the Return handler (commitName), so closing a page also ends a rename.
    if (nameEditor.onReturnKey != nullptr)
        nameEditor.onReturnKey();
    opacityLayer.setVisible (false);
    macroTable.setVisible (false);
    moduleBrowser.setVisible (false);
    backButton.setVisible (false);
    // The slots were made visible above, so only a full column hides the add button.
    addButton.setVisible (moduleCount < ModuleManager::numSlots);
    browserButton.toggled = moduleBrowser.isVisible();
    macroButton.toggled = macroTable.isVisible();
    browserButton.repaint();
    macroButton.repaint();
    macroControls.setVisible (true);
}

template <int Variant>
void ModuleKorvel<Variant>::pluginChosen (const juce::PluginDescription& description)
{
    int slot;
    if (browserTarget < 0)
    {
        // Past 9 modules the view is taken as full, so it only re-lays out and closes the browser.
        // For example, moduleCount 3 appends to slot 3.
        if (moduleCount > 9)
        {
            layoutSlots();
            updateControls();
            return;
        }
        slot = moduleCount;
        // Counted ahead of the next layout, which recounts from the slots.
        moduleCount = moduleCount + 1;
        moduleManager->addModule (slot, description.uniqueId);
    }
    else
    {
        slot = browserTarget;
        moduleManager->replaceModuleByUid (slot, description.uniqueId);
    }
    const auto prefix = moduleManager->getParamPrefix (slot);
    // A new or replaced module is switched on through its "<prefix>_power" parameter. Without a
    // prefix nothing is set.
    if (prefix.isNotEmpty())
        setParameterValue (prefix + "_power", 1.0f);
    layoutSlots();
    updateControls();
}

template <int Variant>
void ModuleKorvel<Variant>::setParameterValue (const juce::String& parameterID, float plainValue)
{
    if (parameterID.isEmpty())
    {
        KORVEL_INVARIANT_FAILED ("a parameter change without an identifier");
        return;
    }
    auto* parameter = processor->getParameterManager().getValueTreeState().getParameter (parameterID);
    if (parameter == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("a parameter change for an undeclared identifier");
        return;
    }
    auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
    // A ranged parameter maps the plain value into 0..1. Any other parameter takes the value as
    // already normalised.
    const float normalised = ranged != nullptr ? ranged->convertTo0to1 (plainValue) : plainValue;
    // The begin and end gesture calls bracket the change, so the host records a single edit.
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (normalised);
    parameter->endChangeGesture();
}

//==============================================================================
template <int Variant>
int ModuleKorvel<Variant>::findDropIndex (const juce::MouseEvent& event)
{
    // Both the dragged slot's centre and the drop zones are in the slot group's space, so the
    // editor's scale and the viewport's scroll do not enter.
    auto* slot = event.eventComponent;
    // Only slots inside the group can be dropped.
    if (slot == nullptr || slot->getParentComponent() != &slotGroup)
        return -1;
    const auto b = slot->getBounds();
    const juce::Point<int> c (b.getX() + b.getWidth() / 2, b.getY() + b.getHeight() / 2);
    if (! slotGroup.getLocalBounds().contains (c))
        return -1;
    // Scans from the last module upward and returns the first zone whose top is at or above the
    // centre. With zone tops 0, 120 and 240 and a centre at y 150, the result is 1. A centre above
    // every zone gives 0.
    for (int i = moduleCount - 1; i >= 0; --i)
    {
        if (i >= dropZones.size())
        {
            KORVEL_INVARIANT_FAILED ("a slot without its drop zone");
            continue;
        }
        if (c.y >= dropZones[i].getY())
            return i;
    }
    return 0;
}

template <int Variant>
void ModuleKorvel<Variant>::moveModule (int from, int to)
{
    // No slot stays bound while the manager reorders the modules. Each slot is bound again after
    // the move.
    for (auto* slot : slots)
        slot->detachParameters();
    moduleManager->moveModule (from, to);
    for (auto* slot : slots)
        slot->attachParameters();
}

template <int Variant>
void ModuleKorvel<Variant>::toggleAllWindows()
{
    bool anyVisible = false;
    for (auto* slot : slots)
        anyVisible = anyVisible || slot->hasVisibleWindow();
    for (auto* slot : slots)
    {
        if (anyVisible)
            slot->hideWindow();
        else if (slot->showsModule())
            slot->openWindow();
    }
}

//==============================================================================
template <int Variant>
void ModuleKorvel<Variant>::allModulesChanged()
{
    updateAllSlots();
    layoutSlots();
}

template <int Variant>
void ModuleKorvel<Variant>::moduleChanged (int index)
{
    if (index < 0 || index >= slots.size())
    {
        KORVEL_INVARIANT_FAILED ("an event for a slot outside the view");
        return;
    }
    slots[index]->update();
    layoutSlots();
}

template <int Variant>
void ModuleKorvel<Variant>::modulesSwapped (int a, int b)
{
    if (a >= 0 && a < slots.size() && b >= 0 && b < slots.size())
    {
        // Both the components and their index fields are swapped, so each slot keeps matching its
        // manager position. An out-of-range pair only re-lays out.
        slots.swap (a, b);
        std::swap (slots[a]->index, slots[b]->index);
    }
    layoutSlots();
}

template <int Variant>
void ModuleKorvel<Variant>::groupChanged (int group)
{
    // Any value below 1 clears the selection, showing nothing for the Leader or the last name for
    // the Follower.
    groupBox.setSelectedId (group < 1 ? 0 : group, juce::sendNotificationAsync);
    repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::nameChanged (juce::String name)
{
    nameEditor.setText (shownName (name), true);
    // Repositions the pencil for the new text width.
    resized();
    // A Leader's new name reaches the registry with it: the Follower's list names it afresh.
    if constexpr (isFollower)
        groupBox.refreshFromRegistry (false);
    repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::learnClicked (int)
{
    showMacroTable();
}

template <int Variant>
void ModuleKorvel<Variant>::macroLearnChanged (int row)
{
    // Starting to learn a row brings up the plug-in it targets.
    if (! juce::isPositiveAndBelow (row, MacroBrowser::numRows))
        return;
    auto* box = dynamic_cast<MacroBrowser::ParameterComboBox*> (macroTable.getCellComponent (row, MacroBrowser::pluginColumn));
    // The selected id is a character code for a module prefix, so 65 gives "A". An id of 0 or less
    // means no plug-in is chosen.
    const int letter = box != nullptr ? box->getSelectedId() : 0;
    if (letter <= 0)
        return;
    const int slot = moduleManager->findModuleByPrefix (juce::String::charToString ((juce::juce_wchar) letter));
    // Only opens a window not already open, and only for a slot index the view has.
    if (juce::isPositiveAndBelow (slot, slots.size()) && ! slots[slot]->hasVisibleWindow())
        slots[slot]->openWindow();
}

template <int Variant>
void ModuleKorvel<Variant>::componentMovedOrResized (juce::Component&, bool, bool wasResized)
{
    // Moves are ignored, since layoutSlots moves the slots itself. Only resizes re-lay out the
    // column.
    if (wasResized)
        layoutSlots();
}

//==============================================================================
template <int Variant>
void ModuleKorvel<Variant>::parameterChanged (const juce::String&, float)
{
    // Components are only touched on the message thread. Other threads leave a flag that the timer
    // picks up.
    if (juce::MessageManager::existsAndIsCurrentThread())
        updateDimming();
    else
        dimmingPending.store (true, std::memory_order_release);
}

template <int Variant>
void ModuleKorvel<Variant>::timerCallback()
{
    // The exchange clears the flag, so a burst of changes gives one update. Acquire pairs with the
    // release store in parameterChanged.
    if (dimmingPending.exchange (false, std::memory_order_acquire))
        updateDimming();
}

template <int Variant>
void ModuleKorvel<Variant>::updateDimming()
{
    auto& parameters = processor->getParameterManager();
    // Either bypass above 0.5 dims and disables every slot.
    dimmed = parameters.getValue ("individual_bypass") > 0.5f || parameters.getValue ("bypass_param") > 0.5f;
    for (auto* slot : slots)
    {
        // A moving slot's animator sets its alpha on every step: it must end at the new one.
        if (slot->animator.isAnimating (slot))
            slot->animateTo (slot->destination());
        slot->setAlpha (slotAlpha());
        slot->setEnabled (! dimmed);
    }
}

//==============================================================================
template <int Variant>
void ModuleKorvel<Variant>::mouseMove (const juce::MouseEvent& event)
{
    const auto position = event.getEventRelativeTo (&slotGroup).getPosition();
    // Event positions are taken in the group's space, where the field lives. The pencil shows only
    // on hover and only while the field is read-only.
    renameButton.setVisible (nameEditor.getBounds().contains (position) && nameEditor.isReadOnly());
}

template <int Variant>
void ModuleKorvel<Variant>::animateAddButton (bool entering)
{
    const auto b = addButton.getBounds();
    juce::Rectangle<int> target;
    if (entering || moduleCount < 1)
        target = { b.getX() + (b.getWidth() - 110) / 2 - 3, b.getY(), 116, juce::jmax (0, b.getHeight()) };
    else
        target = { b.getX() + (b.getWidth() - 33) / 2 - 3, b.getY(), 39, juce::jmax (0, b.getHeight()) };
    // Entering from x 231, 39 wide gives 231 + (-71 / 2) - 3 = 193, 116 wide. Leaving gives 193 +
    // 83 / 2 - 3 = 231, 39 wide, so the two round-trip. With no modules the button stays wide.
    animator.animateComponent (&addButton, target, 1.0f, stripAnimationMs, false, 1.0, 0.5);
}

template <int Variant>
void ModuleKorvel<Variant>::mouseEnter (const juce::MouseEvent& event)
{
    if (event.eventComponent == &addButton)
        animateAddButton (true);
}

template <int Variant>
void ModuleKorvel<Variant>::mouseExit (const juce::MouseEvent& event)
{
    if (event.eventComponent == &addButton)
        animateAddButton (false);
}

template <int Variant>
void ModuleKorvel<Variant>::mouseDown (const juce::MouseEvent&)
{
    // Any press in the group or viewport closes an open page.
    updateControls();
}

template <int Variant>
void ModuleKorvel<Variant>::renamePressed (const juce::MouseEvent& event)
{
    // A press anywhere in this editor but the field ends the rename, before the focus it may
    // move is heard; what the press lands on may hear no mouse at all.
    auto* target = event.eventComponent;
    // Ignored when no rename is under way, when the press is on the field or inside it, or when it
    // is in another window.
    if (nameEditor.isReadOnly() || target == nullptr || target == &nameEditor || nameEditor.isParentOf (target)
        || target->getTopLevelComponent() != getTopLevelComponent())
        return;
    commitName();
    nameEditor.repaint();
}

template <int Variant>
bool ModuleKorvel<Variant>::keyPressed (const juce::KeyPress& key)
{
    if (key.getKeyCode() == juce::KeyPress::escapeKey)
        updateControls();
    // false lets Escape, and every other key, go on to the parent and the host.
    return false;
}

template <int Variant>
void ModuleKorvel<Variant>::startRename()
{
    nameEditor.setReadOnly (false);
    nameEditor.selectAll();
    // The global listener sees presses on components that hear no mouse themselves
    // (renamePressed).
    juce::Desktop::getInstance().addGlobalMouseListener (&renamePresses);
    nameFocus.start();
    renameButton.setVisible (false);
}

template <int Variant>
void ModuleKorvel<Variant>::commitName()
{
    nameEditor.setHighlightedRegion ({ 0, 0 });
    // Read-only first: the focus given away below then only ends the rename, which commits once.
    const bool renaming = ! nameEditor.isReadOnly();
    nameEditor.setReadOnly (true);
    // Giving the focus away triggers nameFocusLost. Because the field is already read-only, that
    // call only ends the rename.
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent())
        focused->giveAwayKeyboardFocus();
    if (renaming)
        endRename();
    // Stored on every commit, even when the name did not change.
    moduleManager->setName (nameEditor.getText());
}

template <int Variant>
void ModuleKorvel<Variant>::nameFocusLost()
{
    // Already committed, so only the rename's listeners and focus are released.
    if (nameEditor.isReadOnly())
        return endRename();
    // Heard after the loss (the field posts it): the focus may be back already. A press in this
    // editor has ended the rename before (renamePressed). A window that lost the X focus (the
    // host's window or another clicked) keeps renaming, and the field has the keys again once the
    // window has the X focus back; the name typed so far is stored meanwhile.
    const auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (focused == &nameEditor)
        return;
    if (focused == nullptr)
    {
        // Stored only when the name differs, so repeated losses of focus write nothing new.
        if (nameEditor.getText() != listNameOf (*moduleManager))
            moduleManager->setName (nameEditor.getText());
        return;
    }
    // The focus moved to another component in this window, so the rename ends and the name is
    // stored.
    nameEditor.setHighlightedRegion ({ 0, 0 });
    endRename();
    moduleManager->setName (nameEditor.getText());
    nameEditor.repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::endRename()
{
    juce::Desktop::getInstance().removeGlobalMouseListener (&renamePresses);
    nameFocus.stop();
    nameEditor.setReadOnly (true);
    // Re-lays out so the pencil follows the new text width. It stays visible only under the mouse.
    resized();
    renameButton.setVisible (nameEditor.isMouseOver (true));
}

//==============================================================================
template <int Variant>
ModuleKorvel<Variant>::MacroControls::MacroToggleButton::MacroToggleButton()
{
    // 18 x 15 triangles at twice their size, down and up, grey and white.
    const auto triangle = [] (bool down, juce::Colour colour)
    {
        juce::Image image (juce::Image::ARGB, 36, 30, true);
        juce::Graphics g (image);
        juce::Path p;
        if (down)
            p.addTriangle (0.0f, 0.0f, 36.0f, 0.0f, 18.0f, 30.0f);
        else
            p.addTriangle (0.0f, 30.0f, 36.0f, 30.0f, 18.0f, 0.0f);
        g.setColour (colour);
        g.fillPath (p);
        return image;
    };
    const juce::Colour grey (0xffd9d9d9);
    downGrey = triangle (true, grey);
    downWhite = triangle (true, juce::Colours::white);
    upGrey = triangle (false, grey);
    upWhite = triangle (false, juce::Colours::white);
}

template <int Variant>
void ModuleKorvel<Variant>::MacroControls::MacroToggleButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const bool bright = highlighted || down;
    // The toggled state draws the up triangle, otherwise the down one. A hover or press draws it
    // white instead of grey.
    const auto& image = getToggleState() ? (bright ? upWhite : upGrey) : (bright ? downWhite : downGrey);
    // Drawn at 9 x 8 and centred. For a 20 x 15 button it sits at (5, 3).
    g.drawImage (image, juce::Rectangle<float> ((float) ((getWidth() - 9) / 2), (float) ((getHeight() - 8) / 2), 9.0f, 8.0f),
                 juce::RectanglePlacement::stretchToFit);
}

template <int Variant>
ModuleKorvel<Variant>::MacroControls::MacroControls (ModuleManager& modules, juce::AudioProcessorValueTreeState& state)
    : font (juce::Font (Theme::fontRegular).withHeight (10.0f)), moduleManager (&modules)
{
    toggle.setName ("Macro Panel Toggle");
    toggle.setClickingTogglesState (true);
    toggle.setTooltip ("Click to view controls for the first 5 macros.");
    // Starts toggled on, which boundsFor maps to the collapsed 15-high strip.
    toggle.setToggleState (true, juce::dontSendNotification);
    for (int n = 1; n <= count; ++n)
    {
        // Slider n is labelled "Mn" and bound to "Paramn", so the first is "M1" on "Param1".
        auto* slider = sliders.add (new DryWetSlider ("M" + juce::String (n)));
        slider->setParameter (&state, "Param" + juce::String (n));
        addAndMakeVisible (slider);
    }
    addAndMakeVisible (toggle);
}

template <int Variant>
void ModuleKorvel<Variant>::MacroControls::paint (juce::Graphics& g)
{
    const auto b = getLocalBounds();
    g.setColour (Theme::panel);
    // Only the part below the strip gets the panel fill. The strip's own band is left unpainted.
    g.fillRect (b.getX(), b.getY() + stripHeight, b.getWidth(), juce::jmax (0, b.getHeight() - stripHeight));
}

template <int Variant>
void ModuleKorvel<Variant>::MacroControls::resized()
{
    // The toggle centres on the top band of at most 8. At 15 high, (8 - 15) / 2 = -3, so it spans
    // -3 to 12.
    toggle.setBounds ((getWidth() - 20) / 2, (juce::jmin (8, getHeight()) - 15) / 2, 20, 15);
    for (int n = 0; n < sliders.size(); ++n)
        sliders[n]->setBounds (46 + 90 * n, 23, 90, 48);
}

template <int Variant>
juce::Rectangle<int> ModuleKorvel<Variant>::MacroControls::boundsFor (int viewWidth) const
{
    // Both forms end at y 560, the top of the bottom panel: collapsed it is 15 high, expanded it
    // is 70.
    return toggle.getToggleState() ? juce::Rectangle<int> (0, 545, viewWidth, 15) : juce::Rectangle<int> (0, 490, viewWidth, 70);
}

template <int Variant>
void ModuleKorvel<Variant>::MacroControls::animate (int viewWidth)
{
    stripAnimator.animateComponent (this, boundsFor (viewWidth), 1.0f, stripAnimationMs, false, 1.0, 0.2);
}

// Both variants are instantiated here, because the member definitions live only in this file.
template class ModuleKorvel<1>;
template class ModuleKorvel<2>;
