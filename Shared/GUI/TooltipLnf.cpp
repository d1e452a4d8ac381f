/*
 * Lays out and draws tooltips as bubbles whose arrow points at the mouse. getTooltipBounds sizes
 * the box from the text's layout and stores the mouse's angle and distance from the box's centre.
 * drawTooltip receives only a size, so it turns the values stored by the latest getTooltipBounds
 * back into the arrow's tip.
 */
#include "GUI/TooltipLnf.h"

#include "GUI/Theme.h"

#include <cmath>

TooltipLnf::TooltipLnf()
    : textFont (juce::Font (Theme::fontRegular).withHeight (14.0f)),
      headingFont (juce::Font (Theme::fontSemiBold).withHeight ((float) headingFontHeight))
{
    setColour (juce::TooltipWindow::backgroundColourId, Theme::tooltipBackground);
    setColour (juce::TooltipWindow::textColourId, juce::Colours::black);
}

juce::AttributedString TooltipLnf::emphasise (const juce::String& text)
{
    const auto colour = findColour (juce::TooltipWindow::textColourId);
    juce::AttributedString result;
    result.setJustification (juce::Justification::centredLeft);
    result.setWordWrap (juce::AttributedString::byWord);

    words.clear();
    // The member array is reused between calls and split at spaces.
    words.addTokens (text, " ", "");
    for (const auto& word : words)
    {
        // A word such as "SYNC." has the key "SYNC" and is set in the heading font.
        const auto key = word.upToFirstOccurrenceOf (".", false, false);
        result.append (word, highlightedWords.contains (key) ? headingFont : textFont, colour);
        result.append (" ", textFont, colour);
    }
    return result;
}

juce::TextLayout TooltipLnf::layOut (const juce::String& text)
{
    juce::TextLayout layout;
    layout.createLayout (emphasise (text), (float) maxTextWidth);
    return layout;
}

juce::Rectangle<int> TooltipLnf::getTooltipBounds (const juce::String& tipText, juce::Point<int> mousePosition,
                                                   juce::Rectangle<int> parentArea)
{
    const auto layout = layOut (tipText);
    // The box adds two margins on each side: text 200 by 40 gives a 280 by 120 box.
    const auto w = (int) (4.0f * margin + layout.getWidth());
    const auto h = (int) (4.0f * margin + layout.getHeight());

    auto x = mousePosition.x - w / 2;
    const auto inLowerHalf = parentArea.getY() + parentArea.getHeight() / 2 < mousePosition.y;
    auto y = inLowerHalf ? mousePosition.y - h - mouseGap : mousePosition.y + mouseGap;

    x = juce::jmax (parentArea.getX(), juce::jmin (x, parentArea.getRight() - w));
    // When the box is taller than the parent, the upper limit falls back to the parent's top.
    y = juce::jlimit (parentArea.getY(), parentArea.getY() + juce::jmax (parentArea.getHeight() - h, 0), y);
    // A box wider or taller than the parent is cut to the parent's size and placed at its top or
    // left edge.
    const juce::Rectangle<int> box (x, y, juce::jmin (w, parentArea.getWidth()), juce::jmin (h, parentArea.getHeight()));

    const auto centre = box.toFloat().getCentre();
    const auto mouse = mousePosition.toFloat();
    // atan2 of (dx, -dy) makes 0 point straight up, with angles growing clockwise: a mouse 90 px
    // right of the centre gives pi/2 and a distance of 90.
    arrowAngle = std::atan2 (mouse.x - centre.x, centre.y - mouse.y);
    arrowDistance = (float) (int) centre.getDistanceFrom (mouse);
    return box;
}

void TooltipLnf::drawTooltip (juce::Graphics& g, const juce::String& text, int width, int height)
{
    const auto fw = (float) width;
    const auto fh = (float) height;
    // The framework draws an arrow only for a tip left of the right limit, not on it: half a
    // pixel in, a pointer at the right end still gets its arrow.
    const auto tipX = juce::jlimit (2.0f * margin, 2.0f * margin + juce::jmax (fw - 4.0f * margin - 0.5f, 0.0f),
                                    fw / 2.0f + std::sin (arrowAngle) * arrowDistance);
    const auto tipY = juce::jlimit (1.0f, juce::jmax (fh - 2.0f, 0.0f) + 1.0f, fh / 2.0f - std::cos (arrowAngle) * arrowDistance);

    const juce::Rectangle<float> bounds (fw, fh);
    juce::Path bubble;
    // The body is inset by the margin on every side, which leaves the margin for the arrow to
    // reach its tip.
    bubble.addBubble (bounds.reduced (margin), bounds, { tipX, tipY }, 10.0f, 10.0f);
    g.setColour (findColour (juce::TooltipWindow::backgroundColourId));
    g.fillPath (bubble);

    const auto layout = layOut (text);
    const auto left = margin + (juce::jmax (fw - 2.0f * margin, 0.0f) - layout.getWidth()) / 2.0f;
    layout.draw (g, juce::Rectangle<float>::leftTopRightBottom (left, margin, fw - margin,
                                                                 margin + juce::jmax (fh - 2.0f * margin, 0.0f)));
}
