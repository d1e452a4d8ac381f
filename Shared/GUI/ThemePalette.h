// What a palette source defines: the background and its three copies, each a constant of its own.
#pragma once

#include "GUI/Theme.h"

#define KORVEL_THEME_PALETTE(backgroundArgb)                            \
    namespace Theme                                                     \
    {                                                                   \
    const juce::Colour background (static_cast<juce::uint32> (backgroundArgb)); \
    const juce::Colour windowBackground = background;                   \
    const juce::Colour windowButtonBackground = background;             \
    const juce::Colour slotInset = background;                          \
    }
