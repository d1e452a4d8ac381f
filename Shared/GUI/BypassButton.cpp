/*
 * A toggle button bound to one of two bypass parameters of the ModuleManager, picked by a mode: 0
 * binds the bypass descriptor (the "Leader & Followers" item), 1 the individual one (the "Leader"
 * item). Unless the mode is fixed at construction, a right click opens a menu to switch; the
 * choice is stored as a property of the parameter state tree, read back by the constructor, and
 * the button is re-attached to the other parameter. paintButton draws a rounded capsule with the
 * label.
 */
#include "GUI/BypassButton.h"

#include "GUI/Theme.h"
#include "Module/ModuleManager.h"
#include "Parameter/ParameterManager.h"

namespace
{
// Property of the ValueTreeState's state tree; when it is missing the constructor reads mode 0.
const juce::Identifier selectedBypassMode ("selected_bypass_mode");
}

BypassButton::BypassButton (ModuleManager& modules, ParameterManager& parameters, int fixedMode)
    : modeFixed (fixedMode != chosenMode), moduleManager (&modules), parameterManager (&parameters)
{
    setClickingTogglesState (true);
    setTooltip ("Bypasses processing done by Tarvo Korvel. Right click to set the Bypass mode.");
    mode = modeFixed ? fixedMode : (int) parameterManager->getValueTreeState().state.getProperty (selectedBypassMode, 0);
    attach();
}

BypassButton::~BypassButton() = default;

juce::String BypassButton::getParameterID() const
{
    return mode == 0 ? moduleManager->getBypassDescriptor().parameterID
                     : moduleManager->getIndividualBypassDescriptor().parameterID;
}

void BypassButton::attach()
{
    // The old attachment goes before the new one is made, so the button is never tied to two
    // parameters at once; the new one loads the toggle state from its parameter.
    attachment.reset();
    attachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (
        parameterManager->getValueTreeState(), getParameterID(), *this);
}

void BypassButton::fillMenu()
{
    menu.clear();
    menu.addItem (leaderAndFollowersItem, "Bypass Leader & Followers", true, mode == 0);
    menu.addItem (leaderItem, "Bypass Leader", true, mode == 1);
}

void BypassButton::mouseDown (const juce::MouseEvent& event)
{
    // Left clicks, and every click when the mode is fixed, toggle as usual.
    if (modeFixed || ! event.mods.isPopupMenu())
    {
        juce::ToggleButton::mouseDown (event);
        return;
    }
    fillMenu();
    // The button may be gone by the time a choice comes back.
    menu.showAsync (juce::PopupMenu::Options().withTargetComponent (this).withParentComponent (getParentComponent()),
                    [button = juce::Component::SafePointer<BypassButton> (this)] (int result) {
                        if (button != nullptr)
                            button->chooseMode (result);
                    });
}

void BypassButton::chooseMode (int menuItem)
{
    // A dismissed menu gives 0, which is ignored here like any unknown item.
    if (modeFixed || (menuItem != leaderAndFollowersItem && menuItem != leaderItem))
        return;
    mode = menuItem == leaderAndFollowersItem ? 0 : 1;
    parameterManager->getValueTreeState().state.setProperty (selectedBypassMode, mode, nullptr);
    // The state is kept before attach() because the new attachment loads the other parameter's
    // value; setting it back with synchronous notification writes it through to the newly bound
    // parameter.
    const bool bypassed = getToggleState();
    attach();
    setToggleState (bypassed, juce::sendNotificationSync);
    const auto& other = mode == 0 ? moduleManager->getIndividualBypassDescriptor() : moduleManager->getBypassDescriptor();
    // The parameter no longer bound is set to 0, so only the shown one can hold a bypass.
    parameterManager->setValue (other.parameterID, 0.0f);
}

void BypassButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool)
{
    const auto bounds = getLocalBounds();
    const int w = bounds.getWidth(), h = bounds.getHeight();
    const bool on = getToggleState();
    // The capsule is inset 3 px left and right and 6 px shorter from the top down, leaving room
    // for the shadow offset 3 px below; for example 60 by 24 bounds give a 54 by 18 capsule with
    // corner radius 9.
    const juce::Rectangle<float> capsule ((float) bounds.getX() + 3.0f, (float) bounds.getY(), (float) juce::jmax (w - 6, 0),
                                          (float) juce::jmax (h - 6, 0));
    const float corner = capsule.getHeight() / 2.0f;

    juce::Path shape;
    shape.addRoundedRectangle (capsule, corner);
    if (! on)
        juce::DropShadow (juce::Colours::black.withAlpha (0.1f), 3, { 0, 3 }).drawForPath (g, shape);

    g.setColour (isMouseOverOrDragging (true) || on ? juce::Colour (0xff43424f) : juce::Colour (0xff51505b));
    g.fillPath (shape);

    if (shouldDrawButtonAsHighlighted)
    {
        const juce::Rectangle<float> outline (capsule.getX() + 0.5f, capsule.getY() + 0.5f, juce::jmax (capsule.getWidth() - 1.0f, 0.0f),
                                              juce::jmax (capsule.getHeight() - 1.0f, 0.0f));
        const juce::Colour edge (0xffb5b5bf);
        g.setColour (on ? edge.darker (0.4f) : edge);
        g.drawRoundedRectangle (outline, corner, 0.5f);
    }

    // The framework's rule for a toggle's text: drawn only when the indents leave room.
    const juce::Font font = juce::Font (Theme::fontRegular).withHeight (10.0f);
    // For example 60 by 24 with the 10 px font: cornerSize 12, fontHeight 6, leftIndent min(6, 2 +
    // 12 / 2) = 6 when not connected, so the text is drawn whenever the width exceeds 12.
    const int cornerSize = juce::jmin (w, h) / 2;
    const int fontHeight = juce::roundToInt (font.getHeight() * 0.6f);
    const int leftIndent = juce::jmin (fontHeight, 2 + cornerSize / (isConnectedOnLeft() ? 4 : 2));
    const int rightIndent = juce::jmin (fontHeight, 2 + cornerSize / (isConnectedOnRight() ? 4 : 2));
    if (w - leftIndent - rightIndent <= 0)
        return;

    auto colour = findColour (on ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId);
    // Text at half alpha marks a disabled button.
    if (! isEnabled())
        colour = colour.withMultipliedAlpha (0.5f);
    g.setColour (colour);
    g.setFont (font);
    g.drawFittedText ("BYPASS", capsule.toNearestInt(), juce::Justification::centred, 1);
}
