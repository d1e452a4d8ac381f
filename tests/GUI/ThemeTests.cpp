// The theme's colours and typefaces as the editors read them. This binary links the Leader's
// palette; the Follower's differs only in the four colours its palette source defines.
#include "GUI/Theme.h"
#include "GUI/ThemePalette.h"

#include <gtest/gtest.h>

// Both palettes' own sources, each in a namespace of its own here (the linked palette is the
// Leader's): what a Follower build and a Leader build get.
namespace FollowerBuild
{
#include "GUI/ThemePaletteFollower.cpp"
}
namespace LeaderBuild
{
#include "GUI/ThemePaletteLeader.cpp"
}

namespace
{
struct NamedColour
{
    const char* name;
    const juce::Colour& colour;
    juce::uint32 argb;
};

const NamedColour themeTable[] = {
    { "background", Theme::background, 0xff373644 },
    { "windowBackground", Theme::windowBackground, 0xff373644 },
    { "windowButtonBackground", Theme::windowButtonBackground, 0xff373644 },
    { "slotInset", Theme::slotInset, 0xff373644 },
    { "text", Theme::text, 0xffffffff },
    { "windowButtonColour", Theme::windowButtonColour, 0xffffffff },
    { "learnButtonColour", Theme::learnButtonColour, 0xffffffff },
    { "panel", Theme::panel, 0xff43424f },
    { "headingText", Theme::headingText, 0xffd9d9d9 },
    { "slotBackground", Theme::slotBackground, 0xff51505b },
    { "slotHover", Theme::slotHover, 0xff484752 },
    { "slotTextOff", Theme::slotTextOff, 0xff696974 },
    { "slotMarker", Theme::slotMarker, 0xffffffff },
    { "comboMenuBackground", Theme::comboMenuBackground, 0xff51505b },
    { "menuLight", Theme::menuLight, 0xffffffff },
    { "menuFill", Theme::menuFill, 0xff343340 },
    { "iconColour", Theme::iconColour, 0xffd9d9d9 },
    // White at 0.1: alpha 0x1a (26), not 0x19.
    { "iconBackdrop", Theme::iconBackdrop, 0x1affffff },
    { "sliderTrack", Theme::sliderTrack, 0xff616060 },
    { "sliderThumb", Theme::sliderThumb, 0xffffffff },
    { "tooltipBackground", Theme::tooltipBackground, 0xffdfdbda },
};
} // namespace

TEST (Theme, everyColourHoldsItsValueWithTheLeadersPalette)
{
    for (const auto& entry : themeTable)
        EXPECT_EQ (entry.colour.getARGB(), entry.argb) << entry.name;
    // The copies are constants of their own, not references to one.
    EXPECT_NE (&Theme::windowBackground, &Theme::background);
    EXPECT_NE (&Theme::slotInset, &Theme::windowButtonBackground);
}

TEST (Theme, eachFontIsItsOwnEmbeddedFaceAtHeightFourteen)
{
    struct Case
    {
        const Theme::ThemeFont& font;
        const char* style;
    };
    for (const auto& c : { Case { Theme::fontRegular, "Regular" }, Case { Theme::fontSemiBold, "Semibold" } })
    {
        const juce::Font font = c.font;
        EXPECT_FLOAT_EQ (font.getHeight(), 14.0f) << c.style;
        EXPECT_FLOAT_EQ (font.getHorizontalScale(), 1.0f) << c.style;
        EXPECT_EQ (font.getTypefaceName(), "Open Sans") << c.style;
        EXPECT_EQ (font.getTypefaceStyle(), c.style);
        // Made once, not again for every font asked for.
        EXPECT_EQ (c.font.getTypeface().get(), c.font.getTypeface().get()) << c.style;
        EXPECT_EQ (font.getTypefacePtr().get(), c.font.getTypeface().get()) << c.style;
    }
    EXPECT_NE (Theme::fontRegular.getTypeface().get(), Theme::fontSemiBold.getTypeface().get());

    // The faces really differ: the semibold one draws wider strokes.
    const juce::Font regular = Theme::fontRegular, semiBold = Theme::fontSemiBold;
    EXPECT_LT (regular.getStringWidthFloat ("Korvel Leader"), semiBold.getStringWidthFloat ("Korvel Leader"));
}

TEST (Theme, aCopyWithAnotherHeightLeavesTheThemesFontAlone)
{
    juce::Font copy = Theme::fontRegular;
    copy.setHeight (12.0f);
    EXPECT_FLOAT_EQ (copy.getHeight(), 12.0f);
    EXPECT_EQ (copy.getTypefaceName(), "Open Sans");
    EXPECT_FLOAT_EQ (juce::Font (Theme::fontRegular).getHeight(), 14.0f);

    juce::Font other = Theme::fontSemiBold;
    other = other.withHeight (30.0f);
    EXPECT_FLOAT_EQ (juce::Font (Theme::fontSemiBold).getHeight(), 14.0f);
}

TEST (Theme, theTwoPalettesDifferInTheBackgroundAndItsThreeCopies)
{
    struct Palette
    {
        const char* name;
        const juce::Colour &background, &windowBackground, &windowButtonBackground, &slotInset;
        juce::uint32 argb;
    };
    for (const auto& p : { Palette { "Leader", LeaderBuild::Theme::background, LeaderBuild::Theme::windowBackground,
                                     LeaderBuild::Theme::windowButtonBackground, LeaderBuild::Theme::slotInset, 0xff373644 },
                           Palette { "Follower", FollowerBuild::Theme::background, FollowerBuild::Theme::windowBackground,
                                     FollowerBuild::Theme::windowButtonBackground, FollowerBuild::Theme::slotInset, 0xff403643 } })
        for (const auto* colour : { &p.background, &p.windowBackground, &p.windowButtonBackground, &p.slotInset })
            EXPECT_EQ (colour->getARGB(), p.argb) << p.name;
    // The linked palette is the Leader's.
    EXPECT_EQ (Theme::background, LeaderBuild::Theme::background);
}
