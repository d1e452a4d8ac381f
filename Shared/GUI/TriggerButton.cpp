/*
 * Draws and drives one button whose look, tooltip and press behaviour depend on its kind. Hover is
 * kept in a flag set by mouseEnter and mouseExit, while paint also asks JUCE directly whether the
 * mouse is over or pressed; some kinds use the flag and some the direct query. Each release on an
 * enabled button flips toggled and then calls onClick, and paint reads toggled for the page and
 * link kinds. Icons are copied before any recolouring, so the shared artwork stays as loaded.
 */
#include "GUI/TriggerButton.h"

#include "GUI/Artwork.h"
#include "GUI/Theme.h"

namespace
{
// It has the same value as Theme::iconColour and is the colour swapped in and out of icons.
const juce::Colour iconGrey (0xffd9d9d9);

/** A box of the size centred in bounds. */
juce::Rectangle<float> centredBox (juce::Rectangle<int> bounds, float width, float height)
{
    // Fractions are kept: a 15 by 15 box in a 30 by 30 button starts at 7.5, 7.5.
    return { ((float) bounds.getWidth() - width) / 2.0f + (float) bounds.getX(),
             ((float) bounds.getHeight() - height) / 2.0f + (float) bounds.getY(), width, height };
}

void drawFitted (juce::Graphics& g, const juce::Drawable& drawable, juce::Rectangle<float> box)
{
    // Scales the drawable to fit the box, keeping its proportions, centred, at full opacity.
    drawable.drawWithin (g, box, juce::RectanglePlacement::centred, 1.0f);
}

/** A copy of the drawable with one colour replaced, when replace says so. */
void drawFittedCopy (juce::Graphics& g, const juce::Drawable& drawable, juce::Rectangle<float> box, bool replace,
                     juce::Colour from, juce::Colour to)
{
    // replaceColour changes the drawable it is called on, so it works on a copy.
    auto copy = drawable.createCopy();
    if (replace)
        copy->replaceColour (from, to);
    drawFitted (g, *copy, box);
}

void drawImageInto (juce::Graphics& g, const juce::Image& image, juce::Rectangle<float> box)
{
    g.drawImage (image, box, juce::RectanglePlacement::centred);
}
} // namespace

TriggerButton::TriggerButton()
    : titleFont (Theme::fontSemiBold),
      labelFont (Theme::fontRegular),
      notFavouriteImage (Artwork::image (Artwork::Bitmap::favouriteOff)),
      favouriteImage (Artwork::image (Artwork::Bitmap::favouriteOn)),
      addIcon (Artwork::icon (Artwork::Icon::add)),
      settingsIcon (Artwork::icon (Artwork::Icon::settings)),
      editIcon (Artwork::icon (Artwork::Icon::edit)),
      saveIcon (Artwork::icon (Artwork::Icon::save)),
      windowIcon (Artwork::icon (Artwork::Icon::window)),
      crossIcon (Artwork::icon (Artwork::Icon::cross))
{
}

TriggerButton::~TriggerButton() = default;

void TriggerButton::mouseMove (const juce::MouseEvent&)
{
    repaint();
}

void TriggerButton::mouseEnter (const juce::MouseEvent&)
{
    // A disabled button keeps its hovered flag as it was.
    if (! isEnabled())
        return;
    hovered = true;
    repaint();
}

void TriggerButton::mouseExit (const juce::MouseEvent&)
{
    if (! isEnabled())
        return;
    hovered = false;
    repaint();
}

void TriggerButton::mouseDown (const juce::MouseEvent&)
{
    repaint();
    // The sync button shows its pressed look for a moment after the press.
    if (kind == sync)
        juce::Timer::callAfterDelay (1000, [button = juce::Component::SafePointer<TriggerButton> (this)] {
            // The SafePointer becomes null if the button is deleted within the second, and the
            // late repaint is then skipped.
            if (button != nullptr)
                button->repaint();
        });
}

void TriggerButton::mouseUp (const juce::MouseEvent&)
{
    if (! isEnabled())
        return;
    // The flag flips before onClick runs, so the callback reads the new state.
    toggled = ! toggled;
    repaint();
    if (onClick)
        onClick();
}

juce::String TriggerButton::getTooltip()
{
    switch (kind)
    {
        case sync:
            return "This sets all followers to match the exact settings of the Leader.";
        case macrosPage:
            return "Click to open the Macros window.";
        case browserPage:
            return " Opens the plugin Browser page.";
        case addFolder:
            return juce::String ("Press the + button to add a new custom folder.") + juce::newLine
                   + "You can drag plug-ins into any folder.";
        default:
            // Every other kind has no tooltip text.
            return {};
    }
}

void TriggerButton::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds();
    const int x = bounds.getX(), y = bounds.getY(), w = bounds.getWidth(), h = bounds.getHeight();
    // The true variants also count the mouse over, or a button pressed on, a child component.
    const bool over = isMouseOver (false), overOrInside = isMouseOver (true);
    const bool pressed = isMouseButtonDown (false), pressedOrInside = isMouseButtonDown (true);

    switch (kind)
    {
        case browseForSlot:
            // At rest the icon's iconGrey is drawn white; under the mouse the icon keeps its own
            // colours.
            drawFittedCopy (g, *windowIcon, centredBox (bounds, 15.0f, 15.0f), ! over, iconGrey, juce::Colours::white);
            break;

        case close:
        case closePage:
        case browserCross:
            // This is the reverse of the window icon: white turns grey unless the mouse is over
            // the button or a child.
            drawFittedCopy (g, *crossIcon, centredBox (bounds, 11.0f, 11.0f), ! overOrInside, juce::Colours::white, iconGrey);
            break;

        case addPlugin:
        {
            // The capsule is inset 3 px at each side and ends 6 px short at the bottom, room for
            // the shadow offset 3 px down; for 120 by 36 it is 3, 0, 114, 30 with a 15 px corner
            // radius.
            const juce::Rectangle<float> capsule ((float) x + 3.0f, (float) y, (float) w - 6.0f, (float) h - 6.0f);
            const float corner = capsule.getHeight() / 2.0f;
            juce::Path shape;
            shape.addRoundedRectangle (capsule, corner);
            // The shadow is left out while the button or a child is pressed.
            if (! pressedOrInside)
                juce::DropShadow (juce::Colours::black.withAlpha (0.1f), 3, { 0, 3 }).drawForPath (g, shape);
            g.setColour (hovered ? juce::Colour (0xff43424f) : juce::Colour (0xff565560));
            g.fillPath (shape);
            if (hovered && ! pressedOrInside)
            {
                const auto inset = capsule.reduced (1.0f);
                g.setColour (juce::Colour (0xffb5b5bf));
                g.drawRoundedRectangle (inset, inset.getHeight() / 2.0f, 1.0f);
            }
            // The icon column is at most 33 px: for w 120 the icon sits at 14.5, 10 and the label
            // starts 33 px past the capsule's left edge.
            const float m = (float) juce::jmin (w - 6, 33);
            drawFitted (g, *addIcon, { (m - 10.0f) / 2.0f + (float) x + 3.0f, ((float) h - 16.0f) / 2.0f + (float) y, 10.0f, 10.0f });
            g.setColour (juce::Colours::white);
            g.setFont (labelFont.withHeight (12.0f));
            g.drawText ("Add Plug-in", juce::Rectangle<float> ((float) x + 3.0f + m, (float) y, (float) w - 6.0f - m, (float) h - 6.0f),
                        juce::Justification::centredLeft, false);
            break;
        }

        case sync:
        {
            const auto bitmap = pressed ? Artwork::Bitmap::syncPressed : over ? Artwork::Bitmap::syncHover : Artwork::Bitmap::syncNormal;
            drawImageInto (g, Artwork::image (bitmap), bounds.toFloat());
            break;
        }

        case save:
        case settings:
        {
            g.setColour (Theme::iconBackdrop);
            g.fillEllipse (bounds.toFloat());
            const auto& icon = kind == save ? *saveIcon : *settingsIcon;
            const auto box = kind == save ? centredBox (bounds, 19.0f, 21.0f) : centredBox (bounds, 21.0f, 21.0f);
            // When hovered, white in the icon turns Theme::iconColour.
            drawFittedCopy (g, icon, box, hovered, juce::Colours::white, Theme::iconColour);
            break;
        }

        case macrosPage:
        case browserPage:
        {
            const bool macros = kind == macrosPage;
            Artwork::Bitmap bitmap;
            // Hover outranks the active state unless the button is pressed, so a toggled page
            // button under the mouse shows its hover image.
            if (over && ! pressed)
                bitmap = macros ? Artwork::Bitmap::macrosPageHover : Artwork::Bitmap::browserPageHover;
            else if (pressed || toggled)
                bitmap = macros ? Artwork::Bitmap::macrosPageActive : Artwork::Bitmap::browserPageActive;
            else
                bitmap = macros ? Artwork::Bitmap::macrosPageNormal : Artwork::Bitmap::browserPageNormal;
            drawImageInto (g, Artwork::image (bitmap), bounds.toFloat());
            break;
        }

        case learn:
            // No font is set here, so the letter uses the context's current font.
            g.setColour (hovered ? Theme::iconColour : juce::Colours::white);
            g.drawText ("L", bounds, juce::Justification::centred, false);
            break;

        case edit:
            drawFitted (g, *editIcon, centredBox (bounds, 15.0f, 15.0f));
            break;

        case favouriteOff:
        case favouriteOn:
            // Opacity is set on the context, so it dims the image drawn next.
            g.setOpacity (hovered ? 0.75f : 1.0f);
            drawImageInto (g, kind == favouriteOff ? notFavouriteImage : favouriteImage, centredBox (bounds, 12.0f, 11.0f));
            break;

        case addFolder:
            g.setColour (hovered ? juce::Colours::white : Theme::iconColour);
            // Two 2 px bars through the centre make the plus sign, each spanning the full width or
            // height.
            g.fillRoundedRectangle (0.0f, (float) y + (float) h / 2.0f - 1.0f, (float) w, 2.0f, 1.0f);
            g.fillRoundedRectangle ((float) x + (float) w / 2.0f - 1.0f, 0.0f, 2.0f, (float) h, 1.0f);
            break;

        case link:
        {
            // Sizes below 7 px give an empty pill rather than a negative one; for 60 by 26 the
            // pill is 3, 0, 54, 20.
            const juce::Rectangle<float> pill ((float) x + 3.0f, (float) y, (float) (w < 7 ? 0 : w - 6), (float) (h < 7 ? 0 : h - 6));
            juce::Path shape;
            shape.addRoundedRectangle (pill, pill.getHeight() / 2.0f);
            if (! pressed)
                juce::DropShadow (juce::Colours::black.withAlpha (0.1f), 3, { 0, 3 }).drawForPath (g, shape);
            // Unlike the add button, this one follows isMouseOver rather than the hovered flag.
            g.setColour (over ? juce::Colour (0xff43424f) : juce::Colour (0xff51505b));
            g.fillPath (shape);
            if (over && ! pressed)
            {
                const auto inset = pill.reduced (0.25f);
                g.setColour (juce::Colour (0xffb5b5bf));
                g.drawRoundedRectangle (inset, inset.getHeight() / 2.0f, 0.5f);
            }
            g.setColour (juce::Colours::white);
            g.setFont (labelFont.withHeight (10.0f));
            // The label is centred on the whole button, not the pill, and reads UNLINK while
            // toggled.
            g.drawText (toggled ? "UNLINK" : "LINK", bounds, juce::Justification::centred, false);
            break;
        }

        default:
            // Unknown kinds: nothing.
            break;
    }
}
