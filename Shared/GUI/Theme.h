// The editors' named colours and typefaces: every component, look-and-feel and dialog takes its
// look from here. Read-only; read on the message thread.
//
// The palette: korvel_gui defines every constant but the four background colours (background and
// its three copies). Those come from the palette that each deliverable links, one of the object
// libraries korvel_palette_leader (ThemePaletteLeader.cpp) and korvel_palette_follower
// (ThemePaletteFollower.cpp): a Leader plug-in links the Leader's, a Follower plug-in and the
// scanner program the Follower's (korvel_link_palette in cmake/KorvelPlugin.cmake). Any other
// program that links korvel_gui links one of them itself; the test binary links the Leader's.
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace Theme
{
/** One of the theme's two typefaces, made from TrueType data embedded in the deliverable. Converts
    to a juce::Font of height 14 and horizontal scale 1; a copy is the caller's to change.
    The typeface is made on first use and released when JUCE shuts down, not when the file
    is loaded and unloaded: a plug-in file that a host loads only to look at it, or unloads
    while the host lives on, must leave nothing of JUCE's behind. */
class ThemeFont
{
public:
    enum class Face
    {
        regular,
        semiBold
    };

    constexpr explicit ThemeFont (Face f) noexcept : face (f) {}

    /** Message thread. */
    operator juce::Font() const;
    /** Message thread. Never null. */
    juce::Typeface::Ptr getTypeface() const;

private:
    Face face;
};

// Background and its three copies: the palette's (see above).
extern const juce::Colour background, windowBackground, windowButtonBackground, slotInset;

extern const juce::Colour text, windowButtonColour, learnButtonColour, panel, headingText, slotBackground, slotHover,
    slotTextOff, slotMarker, comboMenuBackground, menuLight, menuFill, iconColour, iconBackdrop, sliderTrack, sliderThumb,
    tooltipBackground;

extern const ThemeFont fontRegular, fontSemiBold;
} // namespace Theme
