/*
 * Draws the corner resizer from a 30 x 30 grip painted once in the constructor, centred in the
 * resizer's area.
 */
#include "GUI/ResizeLookAndFeel.h"

ResizeLookAndFeel::ResizeLookAndFeel() : grip (juce::Image::ARGB, 30, 30, true)
{
    // Three stripes across the corner, thinning towards it.
    juce::Graphics g (grip);
    g.setColour (juce::Colours::white.withAlpha (0.45f));
    for (int i = 0; i < 3; ++i)
    {
        const float offset = 8.0f + 8.0f * (float) i;
        // Each stripe runs from (30 - offset, 29) to (29, 30 - offset). Offsets 8, 16 and 24 place
        // them outward from the corner.
        g.drawLine (30.0f - offset, 29.0f, 29.0f, 30.0f - offset, 2.0f);
    }
}

void ResizeLookAndFeel::drawCornerResizer (juce::Graphics& g, int width, int height, bool, bool)
{
    g.drawImage (grip, juce::Rectangle<float> ((float) width, (float) height), juce::RectanglePlacement::centred, false);
}
