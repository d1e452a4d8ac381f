// The editor's tooltips: key words in the heavier face, the bubble's place beside the mouse and
// its arrow pointing back at it.
#include "GUI/ControlTestSupport.h"
#include "TestSupport.h"

#include "GUI/Theme.h"
#include "GUI/TooltipLnf.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using ControlTest::near;

// Each word of the text with whether it is set in the heading font (runs of one font are merged).
std::vector<std::pair<juce::String, bool>> wordsAndEmphasis (TooltipLnf& look, const juce::String& text)
{
    const auto attributed = look.emphasise (text);
    std::vector<std::pair<juce::String, bool>> result;
    for (int i = 0; i < attributed.getNumAttributes(); ++i)
    {
        const auto& attribute = attributed.getAttribute (i);
        const auto heading = attribute.font == look.getHeadingFont();
        EXPECT_TRUE (heading || attribute.font == look.getTextFont());
        EXPECT_EQ (attribute.colour, juce::Colours::black);
        juce::StringArray words;
        words.addTokens (attributed.getText().substring (attribute.range.getStart(), attribute.range.getEnd()), " ", "");
        words.removeEmptyStrings();
        for (const auto& word : words)
            result.emplace_back (word, heading);
    }
    return result;
}
} // namespace

TEST (TooltipLnf, emphasisesTheKeyWordsCaseSensitivelyUpToTheirFullStop)
{
    TooltipLnf look;
    ASSERT_FALSE (look.getHeadingFont() == look.getTextFont());
    EXPECT_EQ (look.emphasise ("Press SYNC. now").getText(), "Press SYNC. now ");

    using Words = std::vector<std::pair<juce::String, bool>>;
    struct Case { const char* text; Words words; };
    for (const auto& c : { Case { "Press SYNC. to match", { { "Press", false }, { "SYNC.", true }, { "to", false }, { "match", false } } },
                           Case { "Open MACROS", { { "Open", false }, { "MACROS", true } } },
                           Case { "GROUP.A and Sync SYNCING sync", { { "GROUP.A", true }, { "and", false }, { "Sync", false },
                                                                    { "SYNCING", false }, { "sync", false } } } })
        EXPECT_EQ (wordsAndEmphasis (look, c.text), c.words) << c.text;
}

TEST (TooltipLnf, takesTheThemesTooltipColoursAndFonts)
{
    TooltipLnf look;
    EXPECT_EQ (look.findColour (juce::TooltipWindow::backgroundColourId), Theme::tooltipBackground);
    EXPECT_EQ (look.findColour (juce::TooltipWindow::textColourId), juce::Colours::black);
    EXPECT_EQ (look.getTextFont().getHeight(), 14.0f);
    EXPECT_EQ (look.getHeadingFont().getHeight(), 14.0f);
    EXPECT_EQ (look.getTextFont().getTypefaceName(), juce::Font (Theme::fontRegular).getTypefaceName());
    EXPECT_EQ (look.getHeadingFont().getTypefaceName(), juce::Font (Theme::fontSemiBold).getTypefaceName());
}

TEST (TooltipLnf, placesTheBubbleThirtyPixelsAboveOrBelowThePointerInsideItsParent)
{
    TooltipLnf look;
    const juce::String tip = "This sets all followers to match the exact settings of the Leader.";
    const auto layout = look.layOut (tip);
    ASSERT_LE (layout.getWidth(), 300.0f);
    ASSERT_GT (layout.getHeight(), 14.0f) << "a tip this long wraps at 300 pixels";
    const auto w = (int) (80.0f + layout.getWidth());
    const auto h = (int) (80.0f + layout.getHeight());
    const juce::Rectangle<int> parent (0, 0, 500, 621);

    struct Case { juce::Point<int> mouse; juce::Rectangle<int> box; };
    for (const auto& c : { Case { { 250, 100 }, { 250 - w / 2, 130, w, h } },         // upper half: below
                           Case { { 250, 400 }, { 250 - w / 2, 400 - h - 30, w, h } }, // lower half: above
                           Case { { 250, 310 }, { 250 - w / 2, 340, w, h } },         // the middle counts as upper
                           Case { { 490, 100 }, { 500 - w, 130, w, h } },             // kept inside on the right
                           Case { { 5, 610 }, { 0, 610 - h - 30, w, h } },            // and on the left
                           Case { { 250, 5 }, { 250 - w / 2, 35, w, h } } })
    {
        const auto box = look.getTooltipBounds (tip, c.mouse, parent);
        EXPECT_EQ (box, c.box) << c.mouse.toString();
        EXPECT_TRUE (parent.contains (box)) << c.mouse.toString();
        const auto centre = box.toFloat().getCentre();
        EXPECT_FLOAT_EQ (look.getArrowAngle(), std::atan2 ((float) c.mouse.x - centre.x, centre.y - (float) c.mouse.y));
        EXPECT_EQ (look.getArrowDistance(), (float) (int) centre.getDistanceFrom (c.mouse.toFloat()));
    }

    // A parent smaller than the bubble: its own area, at its corner.
    const juce::Rectangle<int> small (10, 20, 100, 60);
    EXPECT_EQ (look.getTooltipBounds (tip, { 50, 70 }, small), small);
}

TEST (TooltipLnf, drawsABubbleWhoseArrowPointsAtThePointer)
{
    TooltipLnf look;
    const juce::String tip = "Click to open the Macros window.";
    const juce::Rectangle<int> parent (0, 0, 500, 621);

    // Below the pointer (upper half), then above it (lower half); the arrow's tip is clamped to the
    // bubble's edge row, at the pointer's x.
    struct Case { juce::Point<int> mouse; bool arrowUp; };
    for (const auto& c : { Case { { 200, 100 }, true }, Case { { 200, 500 }, false }, Case { { 480, 100 }, true } })
    {
        const auto box = look.getTooltipBounds (tip, c.mouse, parent);
        juce::Image image (juce::Image::ARGB, box.getWidth(), box.getHeight(), true);
        {
            juce::Graphics g (image);
            look.drawTooltip (g, tip, box.getWidth(), box.getHeight());
        }
        ControlTest::keep (image, "tooltip-" + juce::String (c.mouse.x) + "-" + juce::String (c.mouse.y));

        const auto tipX = juce::jlimit (40, box.getWidth() - 40, c.mouse.x - box.getX());
        // Inside the arrow near its tip, and beside it.
        const auto arrowRow = c.arrowUp ? 10 : box.getHeight() - 11;
        EXPECT_TRUE (near (image.getPixelAt (tipX, arrowRow), Theme::tooltipBackground, 4)) << c.mouse.toString();
        EXPECT_EQ (image.getPixelAt (tipX + 15, arrowRow).getAlpha(), 0) << c.mouse.toString();
        // The other edge has no arrow; the corners lie outside the bubble.
        const auto otherRow = c.arrowUp ? box.getHeight() - 11 : 10;
        EXPECT_EQ (image.getPixelAt (tipX, otherRow).getAlpha(), 0) << c.mouse.toString();
        EXPECT_EQ (image.getPixelAt (2, 2).getAlpha(), 0);
        // The body, with black text on it.
        EXPECT_TRUE (near (image.getPixelAt (22, box.getHeight() / 2), Theme::tooltipBackground, 4));
        int dark = 0;
        for (int x = 20; x < box.getWidth() - 20; ++x)
            dark += image.getPixelAt (x, box.getHeight() / 2).getBrightness() < 0.3f ? 1 : 0;
        EXPECT_GT (dark, 5) << "the text crosses the bubble's middle row";
    }
}
