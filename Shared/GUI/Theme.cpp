#include "GUI/Theme.h"

#include "KorvelArtwork.h"

#include <juce_events/juce_events.h>

#include <array>

namespace Theme
{
// Written as numbers rather than from juce::Colours: JUCE's named colours are constants of
// another file, which need not be initialised yet when these are.
const juce::Colour text (0xffffffff);
const juce::Colour windowButtonColour = text;
const juce::Colour learnButtonColour = text;
const juce::Colour panel (0xff43424f);
const juce::Colour headingText (0xffd9d9d9);
const juce::Colour slotBackground (0xff51505b);
const juce::Colour slotHover (0xff484752);
const juce::Colour slotTextOff (0xff696974);
const juce::Colour slotMarker (0xffffffff);
const juce::Colour comboMenuBackground (0xff51505b);
const juce::Colour menuLight (0xffffffff);
const juce::Colour menuFill (0xff343340);
const juce::Colour iconColour (0xffd9d9d9);
// White at 0.1 of full opacity: alpha 0x1a, the nearest step.
const juce::Colour iconBackdrop = juce::Colour (0xffffffff).withAlpha (0.1f);
const juce::Colour sliderTrack (0xff616060);
const juce::Colour sliderThumb (0xffffffff);
const juce::Colour tooltipBackground (223, 219, 218);

const ThemeFont fontRegular { ThemeFont::Face::regular };
const ThemeFont fontSemiBold { ThemeFont::Face::semiBold };

namespace
{
// The typefaces, made on first use and deleted with JUCE's other singletons when it shuts down
// (after the last editor has gone), so that they never outlive the JUCE they belong to.
class Typefaces : private juce::DeletedAtShutdown
{
public:
    /** Message thread. */
    static juce::Typeface::Ptr get (ThemeFont::Face face)
    {
        const juce::SpinLock::ScopedLockType lock (instanceLock);
        if (instance == nullptr)
            instance = new Typefaces();
        return instance->faces[face == ThemeFont::Face::regular ? 0 : 1];
    }

private:
    Typefaces()
    {
        faces[0] = juce::Typeface::createSystemTypefaceFor (KorvelArtwork::OpenSansRegular_ttf,
                                                            (size_t) KorvelArtwork::OpenSansRegular_ttfSize);
        faces[1] = juce::Typeface::createSystemTypefaceFor (KorvelArtwork::OpenSansSemibold_ttf,
                                                            (size_t) KorvelArtwork::OpenSansSemibold_ttfSize);
    }

    ~Typefaces() override
    {
        const juce::SpinLock::ScopedLockType lock (instanceLock);
        instance = nullptr;
    }

    std::array<juce::Typeface::Ptr, 2> faces;

    static inline Typefaces* instance = nullptr;
    static inline juce::SpinLock instanceLock;
};
} // namespace

ThemeFont::operator juce::Font() const
{
    return juce::Font (getTypeface());
}

juce::Typeface::Ptr ThemeFont::getTypeface() const
{
    return Typefaces::get (face);
}
} // namespace Theme
