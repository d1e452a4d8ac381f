// The module view's slot component and its group box.
#include "GUI/ModuleKorvel.h"

#include "ControlArtData.h"
#include "GUI/Artwork.h"
#include "GUI/ExternalPluginWindow.h"
#include "GUI/Theme.h"
#include "Module/ModuleMeter.h"
#include "Platform/Invariant.h"

namespace
{
// A two-by-three grid of 3-unit squares at a 6-unit pitch, so the path's bounds come to 9 x 15,
// the size of the rectangle paint draws it into beside a hovered slot.
std::unique_ptr<juce::Drawable> makeGrip()
{
    juce::Path path;
    for (float x : { 0.0f, 6.0f })
        for (float y : { 0.0f, 6.0f, 12.0f })
            path.addRectangle (x, y, 3.0f, 3.0f);
    auto drawable = std::make_unique<juce::DrawablePath>();
    drawable->setPath (path);
    drawable->setFill (juce::Colour (0xffd9d9d9));
    return drawable;
}

// Down gives a triangle 10 wide and 8 tall with its point at the bottom; otherwise it is 8 wide
// and 10 tall, pointing right. drawComboBox swaps exactly this fill colour for white on hover, so
// the two literals must stay equal.
std::unique_ptr<juce::Drawable> makeArrow (bool down)
{
    juce::Path path;
    if (down)
        path.addTriangle (0.0f, 0.0f, 10.0f, 0.0f, 5.0f, 8.0f);
    else
        path.addTriangle (0.0f, 0.0f, 8.0f, 5.0f, 0.0f, 10.0f);
    auto drawable = std::make_unique<juce::DrawablePath>();
    drawable->setPath (path);
    drawable->setFill (juce::Colour (0xffd9d9d9));
    return drawable;
}

// The group box's pill, 400 x 44 (twice its drawn size): rounded all round when closed, with
// square lower corners while its list hangs below it.
juce::Image makePill (bool open)
{
    juce::Image image (juce::Image::ARGB, 400, 44, true);
    juce::Graphics g (image);
    juce::Path path;
    // The four trailing flags pick the rounded corners: top-left, top-right, bottom-left,
    // bottom-right. A radius of 22 is half the 44 height, so the closed pill's ends are full
    // semicircles.
    path.addRoundedRectangle (0.0f, 0.0f, 400.0f, 44.0f, 22.0f, 22.0f, true, true, ! open, ! open);
    g.setColour (juce::Colour (66, 63, 73));
    g.fillPath (path);
    return image;
}

// Start and end speeds for ComponentAnimator::animateComponent, shared by animateTo and mouseUp so
// a settling slot and an expanding slot move at the same pace.
const auto animationSpeed = [] { return std::pair<double, double> (1.0, 0.5); };
} // namespace

//==============================================================================
template <int Variant>
ModuleKorvel<Variant>::ModuleSlot::ModuleSlot (int i, ModuleKorvel& v, ModuleManager& m)
    : index (i), moduleManager (&m), view (&v), numberFont (Theme::fontRegular)
{
    // The power button stays hidden until mouseEnter reveals it. The slot listens to it, as to
    // every control below, so hover and press events over a control still reach the slot's
    // handlers. mouseDown and mouseDrag then drop any event whose eventComponent is not the slot
    // itself.
    addChildComponent (powerButton);
    powerButton.addMouseListener (this, false);
    powerButton.onStateChange = [this] { repaint(); };

    // The sliders register with nested children included. Starting to drag any of the three first
    // switches parallel on, synchronously, so the button's parameter and repaint follow before the
    // slider moves.
    for (auto* slider : { &drySlider, &wetSlider, &inSlider })
    {
        addAndMakeVisible (slider);
        slider->addMouseListener (this, true);
        slider->onDragStart = [this]
        {
            if (! parallelButton.getToggleState())
                parallelButton.setToggleState (true, juce::sendNotificationSync);
        };
    }

    parallelButton.onStateChange = [this] { repaint(); };
    addAndMakeVisible (parallelButton);
    parallelButton.addMouseListener (this, false);

    // Every state change goes through expand(), which compares against the stored flag, so
    // repeated notifications with the same state start no animation.
    expandButton.onStateChange = [this] { expand(); };
    expandButton.addMouseListener (this, false);
    addAndMakeVisible (expandButton);

    grip = makeGrip();

    // The Follower's slots keep both buttons' places but neither replace nor remove.
    if constexpr (! isFollower)
    {
        replaceButton.kind = TriggerButton::browseForSlot;
        replaceButton.onClick = [this] { view->showBrowser (index); };
    }
    // Both buttons are added in every variant, so resized can place them identically. Only the
    // non-Follower build gives them a kind and an action.
    replaceButton.addMouseListener (this, false);
    addAndMakeVisible (replaceButton);

    if constexpr (! isFollower)
    {
        removeButton.kind = TriggerButton::close;
        removeButton.onClick = [this] { moduleManager->removeModule (index); };
    }
    removeButton.addMouseListener (this, false);
    // Hidden until hover. It sits in the rightmost 11 pixels over the full height, and toBack
    // keeps it behind the other children.
    addChildComponent (removeButton);
    removeButton.toBack();

    // The watcher captures the manager pointer rather than the slot. Both meters share the one
    // callback.
    const auto watcher = [modules = moduleManager] (bool on) { modules->watchMeters (on); };
    peakMeter.setWatcher (watcher);
    rmsMeter.setWatcher (watcher);
    rmsMeter.setTooltip ("Shows the change in RMS Loudness caused by this plugin");
    addAndMakeVisible (peakMeter);
    addAndMakeVisible (rmsMeter);
    peakMeter.addMouseListener (this, false);
    rmsMeter.addMouseListener (this, false);

    // 452 x 40 is the collapsed size; expand switches the height between 40 and 80.
    setSize (452, 40);
}

template <int Variant>
ModuleKorvel<Variant>::ModuleSlot::~ModuleSlot()
{
    // The window goes first. The info component is unparented before it is destroyed, so the
    // slot's child list never holds a dangling pointer.
    window.reset();
    if (infoComponent != nullptr)
    {
        removeChildComponent (infoComponent.get());
        infoComponent.reset();
    }
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::update()
{
    // Rebuilds the slot for whatever module now sits at its index. The old window is closed, and
    // the old info component is detached from both listeners it was given, this slot and the
    // parent, before it is freed.
    window.reset();
    if (infoComponent != nullptr)
    {
        removeChildComponent (infoComponent.get());
        infoComponent->removeMouseListener (this);
        if (auto* parent = getParentComponent())
            infoComponent->removeMouseListener (parent);
        infoComponent.reset();
    }
    info = moduleManager->getModuleInfo (index);
    // Only an array-valued info gets a plugin component. The parent listens to it with nested
    // children too, so events over it also reach the parent.
    if (info.isArray())
    {
        infoComponent = std::make_unique<ExternalPluginSlot> (info);
        if (auto* parent = getParentComponent())
            infoComponent->addMouseListener (parent, true);
        infoComponent->addMouseListener (this, true);
        addAndMakeVisible (infoComponent.get());
    }
    resized();
    // One meter source feeds both the peak and the RMS display.
    const std::shared_ptr<MeterDataSource> meter = moduleManager->getMeter (index);
    peakMeter.setSource (meter);
    rmsMeter.setSource (meter);
    repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::attachParameters()
{
    // An empty prefix returns before any control is touched. Otherwise each control binds to the
    // prefix plus a fixed suffix, e.g. prefix "p3" gives "p3_power", "p3_dry" and so on.
    const auto prefix = moduleManager->getParamPrefix (index);
    if (prefix.isEmpty())
        return;
    auto* state = &view->processor->getParameterManager().getValueTreeState();
    powerButton.setParameter (state, prefix + "_power");
    drySlider.setParameter (state, prefix + "_dry");
    wetSlider.setParameter (state, prefix + "_wet");
    inSlider.setParameter (state, prefix + "_in");
    parallelButton.setParameter (state, prefix + "_parallel");
    expandButton.setParameter (state, prefix + "_parallel_menu");
    repaint();
    // Binding the expand button can change its toggle state. Calling expand() brings the slot's
    // height in line, and it does nothing when the state is unchanged.
    expand();
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::detachParameters()
{
    // A null state with an empty ID unbinds each control that attachParameters bound.
    powerButton.setParameter (nullptr, {});
    drySlider.setParameter (nullptr, {});
    wetSlider.setParameter (nullptr, {});
    inSlider.setParameter (nullptr, {});
    parallelButton.setParameter (nullptr, {});
    expandButton.setParameter (nullptr, {});
}

template <int Variant>
ExternalPluginWindow* ModuleKorvel<Variant>::ModuleSlot::getWindow() const
{
    // The stored window may be of any component type. Every window method here works through this
    // cast and treats a non-matching window as absent.
    return dynamic_cast<ExternalPluginWindow*> (window.get());
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::openWindow()
{
    // An existing window is only shown again. A new one is created just when none exists, and a
    // result that is missing or of the wrong type is dropped, so window never holds something
    // getWindow can't use.
    if (auto* shown = getWindow())
    {
        shown->setVisible (true);
        return;
    }
    window = moduleManager->createPluginWindow (index);
    auto* made = getWindow();
    if (made == nullptr)
    {
        window.reset();
        return;
    }
    // A linked Follower's mappings come from its Leader: no learning there, for this window's life.
    if (auto* learn = made->getLearnButton())
        learn->setVisible (view->windowOffersLearn());
    // Brought to front and kept above the module view.
    made->toFront (true);
    made->stayAbove (*view);
}

template <int Variant>
bool ModuleKorvel<Variant>::ModuleSlot::hasVisibleWindow() const
{
    auto* shown = getWindow();
    return shown != nullptr && shown->isVisible();
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::hideWindow()
{
    if (auto* shown = getWindow())
        shown->setVisible (false);
}

template <int Variant>
bool ModuleKorvel<Variant>::ModuleSlot::isHovered()
{
    // Counts the slot's children as well. It stays true during a drag, so the highlight holds even
    // while the pointer runs ahead of the slot.
    return isMouseOver (true) || dragging;
}

template <int Variant>
juce::Rectangle<int> ModuleKorvel<Variant>::ModuleSlot::destination()
{
    // The animator's final bounds for this slot while it animates, its current bounds otherwise.
    return animator.getComponentDestination (this);
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::animateTo (juce::Rectangle<int> target)
{
    // Skips a restart only when the slot already rests exactly at the target with no animation
    // running.
    if (target == destination() && ! animator.isAnimating (this) && getBounds() == target)
        return;
    const auto speed = animationSpeed();
    // Alpha comes from the view, duration from slotAnimationMs; false animates the component
    // itself rather than a proxy.
    animator.animateComponent (this, target, view->slotAlpha(), slotAnimationMs, false, speed.first, speed.second);
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::expand()
{
    const bool on = expandButton.getToggleState();
    if (on == expanded)
        return;
    expanded = on;
    // Keeps the destination's position and width, so an in-flight move carries on while only the
    // height changes. targetBounds is also what mouseDown collects as drop zones.
    targetBounds = destination().withHeight (on ? 80 : 40);
    animateTo (targetBounds);
}

//==============================================================================
template <int Variant>
juce::String ModuleKorvel<Variant>::ModuleSlot::numberText (int i)
{
    // Zero-based index to a padded one-based label: index 0 gives "01", index 9 gives "10".
    // Numbers of 100 and up simply get three digits.
    const int number = i + 1;
    return number < 10 ? "0" + juce::String (number) : juce::String (number);
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::resized()
{
    // No layout for a slot without a module. The body is 406 wide and centred: at the default
    // width of 452, x0 is 23.
    if (! showsModule())
        return;
    const int W = getWidth(), H = getHeight();
    const int x0 = (W - 406) / 2;
    // lines is rebuilt on every layout and would pile up separators without this clear.
    lines.clear();

    // jmin clamps the remove strip so it never reaches past a component narrower than 11 pixels.
    removeArea = { W - juce::jmin (11, W), 0, juce::jmin (11, W), H };
    removeButton.setBounds (removeArea);
    lowerRow = { x0, 40, 406, 40 };
    numberArea = { x0, 0, 61, H };
    lines.add ({ x0 + 61, 0, 1, H });
    // The horizontal separator between the upper row and the lower row, which only shows when the
    // slot is 80 tall.
    lines.add ({ x0 + 61, 40, 406, 1 });
    // Centred vertically: y is 0 at height 40 and 20 at height 80.
    powerArea = { x0 + 5, (H - 40) / 2, 50, 40 };
    powerButton.setBounds (powerArea);
    expandArea = { x0 + 344, 0, 62, 40 };
    lines.add ({ x0 + 343, 0, 1, 40 });
    expandButton.setBounds (expandArea);
    rmsArea = { x0 + 293, 0, 50, 40 };
    lines.add ({ x0 + 292, 0, 1, 40 });
    rmsMeter.setBounds (rmsArea);
    peakArea = { x0 + 274, 0, 18, 40 };
    lines.add ({ x0 + 273, 0, 1, 40 });
    peakMeter.setBounds (peakArea);
    replaceArea = { x0 + 250, 12, 15, 15 };
    replaceButton.setBounds (replaceArea);
    removeButton.setBounds (removeArea);
    nameArea = { x0 + 62, 0, 181, 40 };
    // lowerRow's right edge minus 62 lands on x0 + 344, so the parallel button sits under the
    // expand button's column.
    parallelButton.setBounds (lowerRow.getRight() - 62, 40, 62, 40);
    inSlider.setBounds (x0 + 79, 40, 100, 41);
    drySlider.setBounds (x0 + 169, 40, 100, 41);
    wetSlider.setBounds (x0 + 259, 40, 100, 41);
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::paint (juce::Graphics& g)
{
    if (! showsModule())
        return;
    const int H = getHeight();
    const int x0 = (getWidth() - 406) / 2;
    const bool hovered = isHovered();

    // The grip only shows on hover and never in the Follower. It is drawn left of the body, at x0
    // - 19, inside the side margin.
    if (hovered && ! isFollower)
        grip->drawWithin (g, juce::Rectangle<int> (x0 - 19, (H - 15) / 2, 9, 15).toFloat(), juce::RectanglePlacement::centred, 1.0f);

    g.setColour (hovered ? Theme::slotHover : Theme::slotBackground);
    g.fillRoundedRectangle (juce::Rectangle<int> (x0, 0, 406, H).toFloat(), 5.0f);

    // Text is white only while the power button is on.
    const auto textColour = powerButton.getToggleState() ? juce::Colours::white : Theme::slotTextOff;
    g.setFont (numberFont.withHeight (14.0f));
    // While an enabled slot is hovered, mouseEnter has shown the power button inside the number
    // column, so the number is left out.
    if (! (hovered && isEnabled()))
    {
        g.setColour (textColour);
        g.drawText (numberText (index), numberArea, juce::Justification::centred, true);
    }

    g.setColour (Theme::slotInset);
    for (const auto& line : lines)
        g.fillRect (line);

    // A 4-pixel dot near the top-right of the expand area marks parallel mode.
    if (parallelButton.getToggleState())
    {
        g.setColour (Theme::slotMarker);
        g.fillEllipse ((float) (expandArea.getRight() - 10), (float) (expandArea.getY() + 6), 4.0f, 4.0f);
    }

    g.setColour (textColour);
    // The name is element 1 of info, indented 20 pixels inside its area.
    g.drawText (info[1].toString(), nameArea.withTrimmedLeft (20), juce::Justification::centredLeft, true);
}

//==============================================================================
template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::mouseMove (const juce::MouseEvent&)
{
    // Each move repaints, so the hover highlight and grip keep up with the pointer.
    repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::mouseEnter (const juce::MouseEvent&)
{
    // A disabled slot never reveals its power and remove buttons.
    if (isEnabled())
    {
        powerButton.setVisible (true);
        removeButton.setVisible (true);
    }
    repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::mouseExit (const juce::MouseEvent&)
{
    // Moving from the slot onto one of its controls is no exit from the slot.
    if (isEnabled() && ! isMouseOver (true))
    {
        powerButton.setVisible (false);
        removeButton.setVisible (false);
    }
    repaint();
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::mouseDown (const juce::MouseEvent& event)
{
    // Snapshots every slot's resting bounds at the press, before anything starts to move. The
    // Follower collects them as well, then returns before any drag starts.
    if (event.eventComponent != this || ! isEnabled())
        return;
    view->dropZones.clearQuick();
    for (auto* slot : view->slots)
        view->dropZones.add (slot->targetBounds);
    if constexpr (isFollower)
        return; // nothing moves here
    // Taken in the parent's coordinates, because the slot itself moves under the drag, and mouseUp
    // compares in the same space.
    downPosition = event.getEventRelativeTo (getParentComponent()).getPosition();
    dragging = true;
    dragger.startDraggingComponent (this, event);
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::mouseDrag (const juce::MouseEvent& event)
{
    if (isFollower || event.eventComponent != this || ! isEnabled() || ! dragging)
        return;
    // After the dragger moves the slot, a drop index that differs from this slot's index reorders
    // at once. toFront keeps the dragged slot drawn above the others.
    dragger.dragComponent (this, event, nullptr);
    const int from = index;
    const int to = view->findDropIndex (event);
    if (to >= 0 && to != from)
        view->moveModule (from, to);
    toFront (false);
}

template <int Variant>
void ModuleKorvel<Variant>::ModuleSlot::mouseUp (const juce::MouseEvent& event)
{
    if constexpr (isFollower)
    {
        // No drag to tell from a click: every release opens.
        if (event.eventComponent != this || ! isEnabled())
            return;
        // Shift toggles every slot's window; a plain release opens this one.
        if (event.mods.isShiftDown())
            view->toggleAllWindows();
        else
            openWindow();
        return;
    }
    if (event.eventComponent != this || ! isEnabled() || ! dragging)
        return;
    // A press and release less than 2 pixels apart count as a click. Pressing at (100, 20) and
    // releasing at (101, 20) gives distance 1, so the window opens.
    dragging = false;
    const auto now = event.getEventRelativeTo (getParentComponent()).getPosition();
    const int d = (int) downPosition.getDistanceFrom (now);
    if (d < 2)
    {
        if (event.mods.isShiftDown())
            view->toggleAllWindows();
        else
            openWindow();
        return;
    }
    const int from = index;
    const int to = view->findDropIndex (event);
    const auto speed = animationSpeed();
    // A real drag glides the slot back to targetBounds, its resting place, instead of leaving it
    // where the pointer let go.
    animator.animateComponent (this, targetBounds, view->slotAlpha(), slotAnimationMs, false, speed.first, speed.second);
    if (to >= 0 && to != from)
        view->moveModule (from, to);
    repaint();
}

//==============================================================================
template <int Variant>
ModuleKorvel<Variant>::KorvelComboBox::CustomLookAndFeel::CustomLookAndFeel()
    : font (juce::Font (Theme::fontRegular).withHeight (12.0f)),
      closedImage (juce::ImageCache::getFromMemory (ControlArtData::combo_bg_png, ControlArtData::combo_bg_pngSize)),
      openImage (makePill (true)), closedArrow (makeArrow (false)), openArrow (makeArrow (true))
{
}

template <int Variant>
void ModuleKorvel<Variant>::KorvelComboBox::CustomLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool,
                                                                             int, int, int, int, juce::ComboBox& box)
{
    // Either image is stretched over the whole box; the pill is 400 x 44, drawn at half that size.
    const bool open = box.isPopupActive();
    g.setColour (Theme::panel);
    g.drawImage (open ? openImage : closedImage, juce::Rectangle<float> ((float) width, (float) height),
                 juce::RectanglePlacement::stretchToFit);

    g.setColour (white);
    g.setFont (getComboBoxFont (box));
    const int id = box.getSelectedId();
    juce::String text;
    // The Follower shows the nothing-selected text, which showGroup may set to the lost group's
    // name, or the item's text. The Leader maps the ID to a letter: 1 + 64 is 65, 'A'.
    if constexpr (isFollower)
        text = id < 1 ? box.getTextWhenNothingSelected() : box.getText();
    else
        text = id < 1 ? juce::String ("Not active") : "Group " + juce::String::charToString ((juce::juce_wchar) (id + 64));
    g.drawText (text, 0, 0, width, height, juce::Justification::centred, true);

    // The stored arrow is copied, so the hover recolour never alters it. It is drawn at a fixed x
    // of 177, whatever the box's width.
    auto arrow = (open ? openArrow : closedArrow)->createCopy();
    if (box.isMouseOver (true))
        arrow->replaceColour (juce::Colour (0xffd9d9d9), juce::Colours::white);
    arrow->drawWithin (g, { 177.0f, 6.0f, 10.0f, 10.0f }, juce::RectanglePlacement::centred, 1.0f);
}

template <int Variant>
void ModuleKorvel<Variant>::KorvelComboBox::CustomLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    label.setBounds (box.getLocalBounds());
    label.setJustificationType (juce::Justification::centred);
    // The box draws its own text.
    label.setColour (juce::Label::textColourId, juce::Colours::transparentBlack);
}

template <int Variant>
juce::PopupMenu::Options ModuleKorvel<Variant>::KorvelComboBox::CustomLookAndFeel::getOptionsForComboBoxPopupMenu (juce::ComboBox& box,
                                                                                                               juce::Label&)
{
    // The target is shifted 1 right and 1 up, and the menu opens downwards at least as wide as the
    // box. With a grandparent present the menu is hosted inside it.
    auto target = box.getScreenBounds().translated (1, -1);
    target.setWidth (juce::jmax (0, target.getWidth()));
    auto options = juce::PopupMenu::Options().withItemThatMustBeVisible (0).withTargetScreenArea (target)
                       .withStandardItemHeight (itemHeight).withPreferredPopupDirection (juce::PopupMenu::Options::PopupDirection::downwards)
                       .withMinimumWidth (box.getWidth());
    if (auto* parent = box.getParentComponent())
        if (auto* content = parent->getParentComponent())
            options = options.withParentComponent (content);
    // drawPopupMenuItem compares against this text to know which row gets rounded corners.
    if (box.getNumItems() > 0)
        firstItemText = box.getItemText (0);
    return options;
}

template <int Variant>
void ModuleKorvel<Variant>::KorvelComboBox::CustomLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    // One band per whole item height. Only the first band rounds its top: a rounded rectangle of
    // half height plus 11, with radius 11, is topped up by a square lower half. Every band ends in
    // a 1-pixel separator.
    for (int i = 0; i < height / itemHeight; ++i)
    {
        const juce::Rectangle<float> row (0.0f, (float) (itemHeight * i), (float) width, (float) itemHeight);
        g.setColour (Theme::comboMenuBackground);
        if (i == 0)
        {
            g.fillRoundedRectangle (row.withHeight (row.getHeight() / 2.0f + 11.0f), 11.0f);
            g.fillRect (row.withTrimmedTop (row.getHeight() / 2.0f));
        }
        else
        {
            g.fillRect (row);
        }
        g.setColour (juce::Colour::fromString ("ff343340"));
        g.fillRect (0, itemHeight * i + itemHeight - 1, width, 1);
    }
}

template <int Variant>
void ModuleKorvel<Variant>::KorvelComboBox::CustomLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                                                                  bool, bool, bool isHighlighted, bool, bool,
                                                                                  const juce::String& text, const juce::String&,
                                                                                  const juce::Drawable*, const juce::Colour*)
{
    // The bottom pixel is trimmed off so the background's separator stays visible under a
    // highlight. The first row is found by its text, so any later item with the same text also
    // gets rounded corners.
    const auto item = area.withTrimmedBottom (1).toFloat();
    if (isHighlighted)
    {
        g.setColour (highlightedItem);
        if (text == firstItemText)
        {
            g.fillRoundedRectangle (item.withHeight (item.getHeight() / 2.0f + 11.0f), 11.0f);
            g.fillRect (item.withTrimmedTop (item.getHeight() / 2.0f));
        }
        else
        {
            g.fillRect (item);
        }
        g.setColour (highlightedItemText);
    }
    else
    {
        g.setColour (itemText);
    }
    g.setFont (getPopupMenuFont());
    g.drawText (text, item, juce::Justification::centred, true);
}

template <int Variant>
ModuleKorvel<Variant>::KorvelComboBox::KorvelComboBox (ModuleKorvel& v) : view (v)
{
    // The look is a member. The destructor clears it first, so the box never points at a
    // look-and-feel that is already destroyed.
    setLookAndFeel (&look);
}

template <int Variant>
ModuleKorvel<Variant>::KorvelComboBox::~KorvelComboBox()
{
    setLookAndFeel (nullptr);
}

template <int Variant>
juce::String ModuleKorvel<Variant>::KorvelComboBox::getTooltip()
{
    return "The group of Followers this Leader will control.\n Followers assigned to this group will receive the same plug-ins and settings as the Leader.";
}

template <int Variant>
void ModuleKorvel<Variant>::KorvelComboBox::showPopup()
{
    // The real popup opens only once the async refresh has refilled the items.
    refreshFromRegistry (true);
}

template <int Variant>
void ModuleKorvel<Variant>::KorvelComboBox::refreshFromRegistry (bool thenShowPopup)
{
    // The job runs on the registry thread. The entries travel in a shared pointer to a
    // message-thread callback, which uses the weak reference only there and skips the refresh when
    // the box has since been destroyed.
    juce::WeakReference<KorvelComboBox> weak (this);
    auto job = [weak, thenShowPopup, link = view.link]
    {
        std::shared_ptr<juce::Array<Net::Broadcast::Entry>> entries;
        // The Follower reads the broadcast entries; the Leader asks its server, which refreshes
        // its own entry first.
        if constexpr (isFollower)
            entries = std::make_shared<juce::Array<Net::Broadcast::Entry>> (Net::Broadcast().getEntries());
        else
            entries = std::make_shared<juce::Array<Net::Broadcast::Entry>> (link->getServer().getEntriesWithOwnRefreshed());
        juce::MessageManager::callAsync ([weak, entries, thenShowPopup]
        {
            if (auto* box = weak.get())
            {
                box->refreshItems (*entries);
                if (thenShowPopup)
                    box->juce::ComboBox::showPopup();
            }
        });
    };
    if constexpr (isFollower)
        view.link->onRegistryThread (std::move (job));
    else
        view.link->getServer().onRegistryThread (std::move (job));
}

template <int Variant>
void ModuleKorvel<Variant>::KorvelComboBox::refreshItems (const juce::Array<Net::Broadcast::Entry>& entries)
{
    // The selection is kept across the clear. Clearing without notification keeps an emptied box
    // from reporting a change.
    const int selected = getSelectedId();
    clear (juce::dontSendNotification);
    if constexpr (! isFollower)
        addItem ("Unlink Followers", unlinkItemId);
    // Labels run Group A up to numGroups. The first entry whose ID matches appends its name, e.g.
    // an entry with ID 2 and the name "Bass" gives "Group B: Bass".
    for (int g = 1; g <= Net::Broadcast::numGroups; ++g)
    {
        auto text = "Group " + juce::String::charToString ((juce::juce_wchar) (g + 64));
        for (const auto& entry : entries)
            if (entry.id == g)
            {
                text << ": " << entry.name;
                break;
            }
        addItem (text, g);
    }
    // The same group again, not a choice: in the Follower's view a notification would link.
    setSelectedId (selected, isFollower ? juce::dontSendNotification : juce::sendNotificationAsync);
}

// The slot and the box are compiled for both variants here.
template class ModuleKorvel<1>::ModuleSlot;
template class ModuleKorvel<1>::KorvelComboBox;
template class ModuleKorvel<2>::ModuleSlot;
template class ModuleKorvel<2>::KorvelComboBox;
