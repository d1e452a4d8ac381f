// The look of every tooltip of the editor: a speech bubble pointing at the mouse, with the key
// words of the tip in a heavier face.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class TooltipLnf : public juce::LookAndFeel_V4
{
public:
    /** Message thread. */
    TooltipLnf();

    /** Message thread. The box is 80 px wider and higher than the text, 30 px above the mouse
        in the parent's lower half and 30 px below it otherwise, kept inside the parent; it also
        remembers where the mouse lies for the next drawTooltip. */
    juce::Rectangle<int> getTooltipBounds (const juce::String& tipText, juce::Point<int> mousePosition,
                                           juce::Rectangle<int> parentArea) override;
    /** Message thread. */
    void drawTooltip (juce::Graphics& g, const juce::String& text, int width, int height) override;

    /** Message thread. The tip as it is set: each word whose part before its first "." is one of
        the highlighted words in the heading font, every other word in the text font, each
        followed by a blank. */
    juce::AttributedString emphasise (const juce::String& text);
    /** Message thread. The emphasised text laid out at most maxTextWidth wide. */
    juce::TextLayout layOut (const juce::String& text);

    /** Where the last box placed the mouse, from the box's centre (0 points up, clockwise). */
    float getArrowAngle() const { return arrowAngle; }
    float getArrowDistance() const { return arrowDistance; }

    const juce::Font& getTextFont() const { return textFont; }
    const juce::Font& getHeadingFont() const { return headingFont; }

    static constexpr float margin = 20.0f;
    static constexpr int headingFontHeight = 14;
    static constexpr int maxTextWidth = 300;
    static constexpr int mouseGap = 30;

private:
    juce::StringArray words;
    const juce::StringArray highlightedWords { "SYNC", "GROUP", "MACROS" };
    float arrowAngle = 0.0f;
    float arrowDistance = 0.0f;
    juce::Font textFont;
    juce::Font headingFont;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TooltipLnf)
};
