/*
 * Maps the Icon and Bitmap values to the embedded resource bytes and turns them into drawables and
 * images. iconData and bitmapData pick the bytes for each value; icon and categoryIcon parse the
 * SVG text into a new drawable and fall back to an empty DrawableComposite so a caller always gets
 * an object, while image loads the PNG through JUCE's ImageCache.
 */
#include "GUI/Artwork.h"

#include "Platform/Invariant.h"

#include "KorvelArtwork.h"

namespace Artwork
{
namespace
{
// Pointer and length of one embedded resource; the bytes belong to the static resource data, not
// to this struct.
struct Data
{
    const char* bytes;
    int size;
};

Data iconData (Icon which)
{
    using namespace KorvelArtwork;
    switch (which)
    {
        case Icon::add: return { add_svg, add_svgSize };
        case Icon::settings: return { settings_svg, settings_svgSize };
        case Icon::edit: return { edit_svg, edit_svgSize };
        case Icon::save: return { save_svg, save_svgSize };
        case Icon::window: return { window_svg, window_svgSize };
        case Icon::cross: return { cross_svg, cross_svgSize };
        case Icon::arrowRight: return { arrowRight_svg, arrowRight_svgSize };
        case Icon::arrowDown: return { arrowDown_svg, arrowDown_svgSize };
        case Icon::productLogo: return { korvelLogo_svg, korvelLogo_svgSize };
        case Icon::companyLogo: return { ombrelLogo_svg, ombrelLogo_svgSize };
        case Icon::comboClosed: return { comboArrow_svg, comboArrow_svgSize };
        case Icon::comboOpen: return { comboOpen_svg, comboOpen_svgSize };
    }
    // Reached only for a value outside the enum; the null bytes make icon() use its fallback.
    return { nullptr, 0 };
}

Data bitmapData (Bitmap which)
{
    using namespace KorvelArtwork;
    switch (which)
    {
        case Bitmap::favouriteOff: return { favouriteOff_png, favouriteOff_pngSize };
        case Bitmap::favouriteOn: return { favouriteOn_png, favouriteOn_pngSize };
        case Bitmap::syncNormal: return { syncnormal_png, syncnormal_pngSize };
        case Bitmap::syncHover: return { synchover_png, synchover_pngSize };
        case Bitmap::syncPressed: return { syncpressed_png, syncpressed_pngSize };
        case Bitmap::macrosPageNormal: return { macrosPagenormal_png, macrosPagenormal_pngSize };
        case Bitmap::macrosPageHover: return { macrosPagehover_png, macrosPagehover_pngSize };
        case Bitmap::macrosPageActive: return { macrosPageactive_png, macrosPageactive_pngSize };
        case Bitmap::browserPageNormal: return { browserPagenormal_png, browserPagenormal_pngSize };
        case Bitmap::browserPageHover: return { browserPagehover_png, browserPagehover_pngSize };
        case Bitmap::browserPageActive: return { browserPageactive_png, browserPageactive_pngSize };
        case Bitmap::powerOff: return { powerOff_png, powerOff_pngSize };
        case Bitmap::powerOn: return { powerOn_png, powerOn_pngSize };
        case Bitmap::macroRowOff: return { macroRowoff_png, macroRowoff_pngSize };
        case Bitmap::macroRowOn: return { macroRowon_png, macroRowon_pngSize };
        case Bitmap::header: return { header_png, header_pngSize };
        case Bitmap::presetBox: return { presetBox_png, presetBox_pngSize };
        case Bitmap::presetBoxOpen: return { presetBoxopen_png, presetBoxopen_pngSize };
    }
    // Reached only for a value outside the enum; image() then returns an invalid image.
    return { nullptr, 0 };
}
} // namespace

std::unique_ptr<juce::Drawable> icon (Icon which)
{
    const auto data = iconData (which);
    std::unique_ptr<juce::Drawable> drawable;
    // The size is passed so exactly the resource's bytes are read as UTF-8 text; a parse failure
    // leaves drawable null.
    if (data.bytes != nullptr)
        if (const auto svg = juce::parseXML (juce::String::fromUTF8 (data.bytes, data.size)))
            drawable = juce::Drawable::createFromSVG (*svg);
    KORVEL_INVARIANT (drawable != nullptr);
    // An empty DrawableComposite draws nothing but keeps the header's promise of never returning
    // null.
    if (drawable == nullptr)
        drawable = std::make_unique<juce::DrawableComposite>();
    return drawable;
}

juce::Image image (Bitmap which)
{
    const auto data = bitmapData (which);
    // ImageCache::getFromMemory keeps the decoded image, so repeated calls for the same bitmap
    // reuse it; missing bytes give an invalid, empty Image.
    auto result = data.bytes != nullptr ? juce::ImageCache::getFromMemory (data.bytes, data.size) : juce::Image();
    KORVEL_INVARIANT (result.isValid());
    return result;
}
std::unique_ptr<juce::Drawable> categoryIcon (const juce::String& category)
{
    // The icons are GUI/Artwork/cat_<name without spaces>.svg.
    int size = 0;
    // For example "Favourites" gives "cat_Favourites_svg" and a user name "My Synths" gives
    // "cat_MySynths_svg".
    const auto resource = "cat_" + category.removeCharacters (" ") + "_svg";
    // getNamedResource gives null for a name with no embedded resource, which is when the folder
    // icon is used instead.
    const char* bytes = KorvelArtwork::getNamedResource (resource.toRawUTF8(), size);
    if (bytes == nullptr)
        bytes = KorvelArtwork::getNamedResource ("cat_Folder_svg", size);
    std::unique_ptr<juce::Drawable> drawable;
    if (bytes != nullptr)
        if (auto xml = juce::parseXML (juce::String::fromUTF8 (bytes, size)))
            drawable = juce::Drawable::createFromSVG (*xml);
    KORVEL_INVARIANT (drawable != nullptr);
    return drawable != nullptr ? std::move (drawable) : std::make_unique<juce::DrawableComposite>();
}
} // namespace Artwork
