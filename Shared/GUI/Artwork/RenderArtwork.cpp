// Renders one SVG of Bitmaps/ into the PNG the editors embed, at twice its drawn size:
//     korvel_render_artwork <picture.svg> <picture.png>
// (the target korvel_artwork_bitmaps renders them all into the source folder).
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: korvel_render_artwork <picture.svg> <picture.png>\n");
        return 2;
    }
    const juce::File source (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const juce::File target (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));

    const auto svg = juce::parseXML (source);
    auto drawable = svg != nullptr ? juce::Drawable::createFromSVG (*svg) : nullptr;
    if (drawable == nullptr)
    {
        std::fprintf (stderr, "%s: not an SVG picture\n", argv[1]);
        return 1;
    }
    const int width = svg->getIntAttribute ("width"), height = svg->getIntAttribute ("height");
    if (width <= 0 || height <= 0)
    {
        std::fprintf (stderr, "%s: no width and height\n", argv[1]);
        return 1;
    }

    juce::Image image (juce::Image::ARGB, width * 2, height * 2, true);
    {
        juce::Graphics g (image);
        drawable->drawWithin (g, image.getBounds().toFloat(), juce::RectanglePlacement::stretchToFit, 1.0f);
    }
    juce::MemoryOutputStream png;
    if (! juce::PNGImageFormat().writeImageToStream (image, png) || ! target.replaceWithData (png.getData(), png.getDataSize()))
    {
        std::fprintf (stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    return 0;
}
