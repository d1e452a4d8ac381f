// The editors' embedded artwork by name: icons (SVG text, made into drawables) and bitmaps (PNG
// at twice their drawn size, through JUCE's image cache).
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Artwork
{
enum class Icon
{
    add,
    settings,
    edit,
    save,
    window,
    cross,
    arrowRight,
    arrowDown,
    productLogo,
    companyLogo,
    comboClosed,
    comboOpen
};

enum class Bitmap
{
    favouriteOff,
    favouriteOn,
    syncNormal,
    syncHover,
    syncPressed,
    macrosPageNormal,
    macrosPageHover,
    macrosPageActive,
    browserPageNormal,
    browserPageHover,
    browserPageActive,
    powerOff,
    powerOn,
    macroRowOff,
    macroRowOn,
    header,
    presetBox,
    presetBoxOpen
};

/** Message thread. A new drawable of the icon; never null. */
std::unique_ptr<juce::Drawable> icon (Icon which);
/** Message thread. */
juce::Image image (Bitmap which);
/** Message thread. A new drawable of a built-in browser category's icon ("All", "Favourites",
    "Delay", ...) or, for any other name, the user categories' folder. */
std::unique_ptr<juce::Drawable> categoryIcon (const juce::String& category);
} // namespace Artwork
