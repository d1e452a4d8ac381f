/*
 * Draws a toggle as a power image or a disclosure arrow. setParameter only records the pair and
 * triggers an async update; the binding is made on the next message-thread turn, so several
 * requests in one turn make one attachment, from the last pair.
 */
#include "GUI/PowerButton.h"

#include "GUI/Artwork.h"
#include "Platform/Invariant.h"

PowerButton::PowerButton (int buttonStyle)
    : style (buttonStyle),
      arrowRight (Artwork::icon (Artwork::Icon::arrowRight)),
      arrowDown (Artwork::icon (Artwork::Icon::arrowDown)),
      offImage (Artwork::image (Artwork::Bitmap::powerOff)),
      onImage (Artwork::image (Artwork::Bitmap::powerOn))
{
}

PowerButton::~PowerButton()
{
    // Drops a bind that is still waiting for its turn.
    cancelPendingUpdate();
}

void PowerButton::setParameter (juce::AudioProcessorValueTreeState* state, const juce::String& newParameterID)
{
    if (state == valueTreeState && newParameterID == parameterID)
        return;
    valueTreeState = state;
    parameterID = newParameterID;
    triggerAsyncUpdate();
}

void PowerButton::handleAsyncUpdate()
{
    if (valueTreeState == nullptr)
    {
        attachment.reset();
        return;
    }
    KORVEL_INVARIANT (valueTreeState->getParameter (parameterID) != nullptr);
    // The new attachment is built before the old one is released, and each one is counted in
    // attachmentCount.
    auto next = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (*valueTreeState, parameterID, *this);
    ++attachmentCount;
    attachment = std::move (next);
}

void PowerButton::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    // a and b are the corner of a 17 x 17 square centred in the bounds. For 25 x 21 bounds at the
    // origin, a is 4 and b is 2.
    const float a = (bounds.getWidth() - 17.0f) / 2.0f + bounds.getX();
    const float b = (bounds.getHeight() - 17.0f) / 2.0f + bounds.getY();
    const bool on = getToggleState();

    if (style == onOff)
    {
        g.drawImage (on ? onImage : offImage, { a + 2.0f, b + 2.0f, 13.0f, 13.0f }, juce::RectanglePlacement::centred);
        return;
    }
    auto arrow = (on ? arrowDown : arrowRight)->createCopy();
    if (isMouseOver())
        arrow->replaceColour (juce::Colour (0xffd9d9d9), juce::Colours::white);
    arrow->drawWithin (g, { a + 3.5f, b + 3.0f, 10.0f, 11.0f }, juce::RectanglePlacement::centred, 1.0f);
}
