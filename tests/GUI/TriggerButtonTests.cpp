// The icon button: what each kind draws, says and does under the mouse.
#include "GUI/ButtonTestSupport.h"
#include "TestSupport.h"

#include "GUI/Artwork.h"
#include "GUI/Theme.h"
#include "GUI/TriggerButton.h"

#include <gtest/gtest.h>

#include <memory>

using ButtonTest::near;
using ButtonTest::snapshot;

namespace
{
// Returns a caller-owned button, so a test can destroy it early or keep it after the call. kind is
// a plain field set before sizing. The 40 by 40 default is used where only blankness or the
// tooltip is checked.
std::unique_ptr<TriggerButton> buttonOfKind (int kind, int width = 40, int height = 40)
{
    auto button = std::make_unique<TriggerButton>();
    button->kind = kind;
    button->setSize (width, height);
    return button;
}

// Opaque reference colours that the pixel checks below compare against through near() and
// countNear().
const juce::Colour grey (0xffd9d9d9);
const juce::Colour white (0xffffffff);
} // namespace

// Every kind in the first list must put some pixel on the image, and each image is kept under its
// kind's name. The gaps 0, 1, 6, 7 and 8, and the out-of-range 21 and -1, must leave the image
// blank, so painting has no default icon for an unknown kind.
TEST (TriggerButton, everyKnownKindDrawsAndAnyOtherDrawsNothing)
{
    for (int kind : { 2, 3, 4, 5, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 })
    {
        // 110 by 46 leaves room for the kinds that draw a label beside their icon.
        auto button = buttonOfKind (kind, 110, 46);
        const auto image = snapshot (*button);
        ButtonTest::keep (image, "trigger-kind-" + juce::String (kind));
        EXPECT_FALSE (ButtonTest::blank (image)) << "kind " << kind;
    }
    for (int kind : { 0, 1, 6, 7, 8, 21, -1 })
    {
        auto button = buttonOfKind (kind);
        EXPECT_TRUE (ButtonTest::blank (snapshot (*button))) << "kind " << kind;
    }
}

// A default-constructed button has kind 0, is neither hovered nor toggled, and has an empty
// tooltip. Each mouseUp inside it still flips toggled and calls onClick, so two releases give two
// clicks and end untoggled.
TEST (TriggerButton, aButtonWithoutKindHasNoTooltipButStillClicks)
{
    TriggerButton button;
    button.setSize (20, 20);
    EXPECT_EQ (button.kind, 0);
    EXPECT_FALSE (button.hovered);
    EXPECT_FALSE (button.toggled);
    EXPECT_TRUE (button.getTooltip().isEmpty());

    int clicks = 0;
    button.onClick = [&clicks] { ++clicks; };
    // (5, 5) lies inside the 20 by 20 bounds, so this counts as a release over the button.
    button.mouseUp (ButtonTest::eventFor (button, { 5.0f, 5.0f }));
    EXPECT_EQ (clicks, 1);
    EXPECT_TRUE (button.toggled);
    button.mouseUp (ButtonTest::eventFor (button, { 5.0f, 5.0f }));
    EXPECT_EQ (clicks, 2);
    EXPECT_FALSE (button.toggled);

    // An empty callback: the click only flips the flag.
    button.onClick = nullptr;
    // Third release: toggled goes from false back to true, with nothing to call.
    button.mouseUp (ButtonTest::eventFor (button, { 5.0f, 5.0f }));
    EXPECT_TRUE (button.toggled);
}

// The tooltip depends only on kind and is compared exactly, including the leading space of kind 15
// and the newline of kind 20. Kinds with no text give an empty string.
TEST (TriggerButton, tellsItsTooltipByKind)
{
    struct Case
    {
        int kind;
        juce::String tip;
    };
    const Case cases[] = {
        { 5, "This sets all followers to match the exact settings of the Leader." },
        { 10, "Click to open the Macros window." },
        { 15, " Opens the plugin Browser page." },
        { 20, juce::String ("Press the + button to add a new custom folder.") + juce::newLine + "You can drag plug-ins into any folder." },
        { 2, {} },
        { 3, {} },
        { 4, {} },
        { 9, {} },
        { 14, {} },
        { 18, {} },
    };
    // The button is a temporary that is destroyed at the end of each full expression, so every
    // case starts from a fresh one.
    for (const auto& c : cases)
        EXPECT_EQ (buttonOfKind (c.kind)->getTooltip(), c.tip) << "kind " << c.kind;
}

// While disabled, mouseExit leaves hovered as it was, mouseUp neither toggles nor clicks, and
// mouseEnter does not set hovered. Once enabled again, enter and exit drive hovered as usual.
TEST (TriggerButton, aDisabledButtonIgnoresEnterExitAndRelease)
{
    TriggerButton button;
    button.kind = TriggerButton::save;
    button.setSize (30, 30);
    int clicks = 0;
    button.onClick = [&clicks] { ++clicks; };

    button.mouseEnter (ButtonTest::eventFor (button, { 5.0f, 5.0f }));
    ASSERT_TRUE (button.hovered);

    button.setEnabled (false);
    // (50, 5) lies right of the 30-wide button, so this is a real exit.
    button.mouseExit (ButtonTest::eventFor (button, { 50.0f, 5.0f }));
    EXPECT_TRUE (button.hovered);
    button.mouseUp (ButtonTest::eventFor (button, { 5.0f, 5.0f }));
    EXPECT_FALSE (button.toggled);
    EXPECT_EQ (clicks, 0);

    // Cleared by hand so that the next enter shows the disabled button would not set it itself.
    button.hovered = false;
    button.mouseEnter (ButtonTest::eventFor (button, { 5.0f, 5.0f }));
    EXPECT_FALSE (button.hovered);

    button.setEnabled (true);
    button.mouseEnter (ButtonTest::eventFor (button, { 5.0f, 5.0f }));
    EXPECT_TRUE (button.hovered);
    button.mouseExit (ButtonTest::eventFor (button, { 50.0f, 5.0f }));
    EXPECT_FALSE (button.hovered);
}

TEST (TriggerButton, hoveredIconsAndLabelsChangeColour)
{
    // Kind, a point of the icon, its colour away from the mouse and while hovered.
    struct Case
    {
        int kind;
        juce::Point<int> point;
        juce::Colour normal, hovered;
    };
    // On the 40 by 40 button, (20, 2) and (2, 20) lie near the top end of the vertical bar and the
    // left end of the horizontal bar. The plus therefore spans almost the whole button.
    const Case cases[] = {
        // The folder plus: both bars cross at the centre.
        { TriggerButton::addFolder, { 20, 20 }, Theme::iconColour, white },
        { TriggerButton::addFolder, { 20, 2 }, Theme::iconColour, white },
        { TriggerButton::addFolder, { 2, 20 }, Theme::iconColour, white },
    };
    for (const auto& c : cases)
    {
        auto button = buttonOfKind (c.kind);
        // hovered is a plain field, so each state is checked on a freshly painted snapshot rather
        // than on a repaint.
        EXPECT_TRUE (near (snapshot (*button).getPixelAt (c.point.x, c.point.y), c.normal)) << "kind " << c.kind;
        button->hovered = true;
        EXPECT_TRUE (near (snapshot (*button).getPixelAt (c.point.x, c.point.y), c.hovered)) << "kind " << c.kind;
    }

    // The learn cell's "L": its brightest pixels are white, or the icon colour while hovered.
    auto learn = buttonOfKind (TriggerButton::learn, 24, 24);
    // Unhovered, at least one pixel lies within 10 of white.
    EXPECT_GT (ButtonTest::countNear (snapshot (*learn), white, 10), 0);
    learn->hovered = true;
    const auto hoveredL = snapshot (*learn);
    EXPECT_EQ (ButtonTest::countNear (hoveredL, white, 10), 0);
    EXPECT_GT (ButtonTest::countNear (hoveredL, Theme::iconColour, 10), 0);
}

TEST (TriggerButton, theSaveAndSettingsIconsSitOnAFaintBackdropAndDimWhileHovered)
{
    for (int kind : { (int) TriggerButton::save, (int) TriggerButton::settings })
    {
        auto button = buttonOfKind (kind, 30, 30);
        const auto normal = snapshot (*button);
        ButtonTest::keep (normal, "trigger-backdrop-" + juce::String (kind));
        // Inside the circle, outside the icon: white at alpha 0x1a over nothing.
        const auto backdrop = normal.getPixelAt (15, 2);
        EXPECT_EQ (backdrop.getAlpha(), 0x1a) << "kind " << kind;
        // Full red at such a low alpha means the backdrop is a faint white, not a grey.
        EXPECT_EQ (backdrop.getRed(), 0xff);
        // Outside the circle: nothing.
        EXPECT_EQ (normal.getPixelAt (1, 1).getAlpha(), 0) << "kind " << kind;
        // More than 20 near-white pixels unhovered, and none hovered, show that the whole icon
        // changes colour, not a stray pixel.
        EXPECT_GT (ButtonTest::countNear (normal, white, 3), 20) << "kind " << kind;

        button->hovered = true;
        const auto hovered = snapshot (*button);
        EXPECT_EQ (ButtonTest::countNear (hovered, white, 3), 0) << "kind " << kind;
        EXPECT_GT (ButtonTest::countNear (hovered, Theme::iconColour, 3), 20) << "kind " << kind;
    }
}

// For all three cross kinds, the centre is grey and no pixel is near white.
TEST (TriggerButton, theCrossesAreGreyAwayFromTheMouse)
{
    for (int kind : { (int) TriggerButton::close, (int) TriggerButton::closePage, (int) TriggerButton::browserCross })
    {
        auto button = buttonOfKind (kind, 21, 21);
        const auto image = snapshot (*button);
        // The bars cross at the centre; an 11 by 11 box holds them.
        EXPECT_TRUE (near (image.getPixelAt (10, 10), grey, 8)) << "kind " << kind;
        EXPECT_EQ (ButtonTest::countNear (image, white, 3), 0) << "kind " << kind;
        // An 11 by 11 box centred at (10, 10) spans 5 to 15 on both axes. (3, 3) lies off it
        // diagonally, and (10, 2) lies above it on the centre column, so no bar reaches that far.
        EXPECT_EQ (image.getPixelAt (3, 3).getAlpha(), 0) << "kind " << kind;
        EXPECT_EQ (image.getPixelAt (10, 2).getAlpha(), 0) << "kind " << kind;
    }
}

TEST (TriggerButton, theAddPluginCapsuleLightensItsOutlineWhileHovered)
{
    auto button = buttonOfKind (TriggerButton::addPlugin, 120, 36);
    // Drawn over Theme::background, so that the shadow below the capsule can be compared against
    // that colour.
    const auto normal = snapshot (*button, Theme::background);
    ButtonTest::keep (normal, "trigger-add-plugin");
    // The capsule is (3, 0, 114, 30): its face, away from the label.
    EXPECT_TRUE (near (normal.getPixelAt (112, 15), juce::Colour (0xff565560))) << normal.getPixelAt (112, 15).toDisplayString (true);
    // The shadow below it darkens the background.
    const auto belowCapsule = normal.getPixelAt (60, 31);
    // y 31 lies just under the capsule, which ends at y 30.
    EXPECT_LT (belowCapsule.getBrightness(), Theme::background.getBrightness());
    // "Add Plug-in" in white right of the plus.
    EXPECT_GT (ButtonTest::countNear (normal.getClippedImage ({ 36, 0, 80, 30 }), white, 20), 5);

    button->hovered = true;
    const auto hovered = snapshot (*button, Theme::background);
    ButtonTest::keep (hovered, "trigger-add-plugin-hovered");
    // Hovered, the face takes a darker colour than the unhovered one.
    EXPECT_TRUE (near (hovered.getPixelAt (112, 15), juce::Colour (0xff43424f)));
    // The outline, one pixel inside the capsule's top edge, lighter than the face; none unhovered.
    EXPECT_GT (hovered.getPixelAt (60, 1).getBrightness(), juce::Colour (0xff43424f).getBrightness() + 0.15f);
    // Unhovered, the top row stays within 0.02 of the face's brightness. Hovered, it must exceed
    // the hovered face by 0.15.
    EXPECT_LT (normal.getPixelAt (60, 1).getBrightness(), juce::Colour (0xff565560).getBrightness() + 0.02f);
}

// A page button paints its normal bitmap while untoggled and its active bitmap while toggled. The
// last check makes sure the two bitmaps differ, so the comparison can fail.
TEST (TriggerButton, aPageButtonShowsItsActiveImageWhileToggled)
{
    struct Case
    {
        int kind;
        Artwork::Bitmap normal, active;
    };
    for (const auto& c : { Case { TriggerButton::macrosPage, Artwork::Bitmap::macrosPageNormal, Artwork::Bitmap::macrosPageActive },
                           Case { TriggerButton::browserPage, Artwork::Bitmap::browserPageNormal, Artwork::Bitmap::browserPageActive } })
    {
        auto button = buttonOfKind (c.kind, 64, 64);
        // Reproduces the expected paint: the bitmap fitted centred into 64 by 64 on a cleared ARGB
        // image, so samePixels can require an exact match.
        auto drawn = [] (Artwork::Bitmap bitmap) {
            juce::Image image (juce::Image::ARGB, 64, 64, true);
            juce::Graphics g (image);
            g.drawImage (Artwork::image (bitmap), { 0.0f, 0.0f, 64.0f, 64.0f }, juce::RectanglePlacement::centred);
            return image;
        };
        EXPECT_TRUE (ButtonTest::samePixels (snapshot (*button), drawn (c.normal))) << "kind " << c.kind;
        button->toggled = true;
        EXPECT_TRUE (ButtonTest::samePixels (snapshot (*button), drawn (c.active))) << "kind " << c.kind;
        EXPECT_FALSE (ButtonTest::samePixels (drawn (c.normal), drawn (c.active)));
    }
}

TEST (TriggerButton, aFavouriteStarFadesWhileHovered)
{
    for (int kind : { (int) TriggerButton::favouriteOff, (int) TriggerButton::favouriteOn })
    {
        auto button = buttonOfKind (kind, 24, 22);
        const auto normal = snapshot (*button);
        button->hovered = true;
        const auto hovered = snapshot (*button);
        // The strongest alpha over all pixels, measured before and while hovered.
        int strongest = 0, strongestHovered = 0;
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 24; ++x)
            {
                strongest = juce::jmax (strongest, (int) normal.getPixelAt (x, y).getAlpha());
                strongestHovered = juce::jmax (strongestHovered, (int) hovered.getPixelAt (x, y).getAlpha());
            }
        EXPECT_GE (strongest, 250) << "kind " << kind;
        // The hover fade scales alpha to three quarters. For example, 255 unhovered gives 191.25,
        // and any hovered peak from 189 to 194 passes.
        EXPECT_NEAR (strongestHovered, 0.75 * strongest, 3) << "kind " << kind;
        // Drawn into a 12 by 11 box in the middle: nothing outside it.
        EXPECT_TRUE (ButtonTest::blank (normal.getClippedImage ({ 0, 0, 5, 22 }))) << "kind " << kind;
        // A 12-wide box centred in 24 columns spans x 6 to 17, so columns 0 to 4 and 19 to 23 stay
        // clear.
        EXPECT_TRUE (ButtonTest::blank (normal.getClippedImage ({ 19, 0, 5, 22 }))) << "kind " << kind;
    }
    // The two states are told apart.
    EXPECT_FALSE (ButtonTest::samePixels (snapshot (*buttonOfKind (17, 24, 22)), snapshot (*buttonOfKind (18, 24, 22))));
}

TEST (TriggerButton, theMouseOverAPageButtonShowsItsHoverImageAndAReleaseOutsideStillClicks)
{
    KORVEL_BUTTONS_NEED_DISPLAY();
    TriggerButton button;
    button.kind = TriggerButton::macrosPage;
    // Starts toggled, so the release below is expected to turn it off.
    button.toggled = true;
    // Within the window the bounds cover 20 to 83 on both axes: (50, 50) and (30, 30) are inside,
    // (150, 100) is outside.
    button.setBounds (20, 20, 64, 64);
    int clicks = 0;
    button.onClick = [&clicks] { ++clicks; };

    ButtonTest::Window window (button, 200, 120);
    ASSERT_TRUE (window.show());
    const auto hoverImage = [] {
        juce::Image image (juce::Image::ARGB, 64, 64, true);
        juce::Graphics g (image);
        g.drawImage (Artwork::image (Artwork::Bitmap::macrosPageHover), { 0.0f, 0.0f, 64.0f, 64.0f }, juce::RectanglePlacement::centred);
        return image;
    }();

    window.mouseTo ({ 50, 50 });
    // The synthetic move reaches the button only through the message loop, so it is pumped until
    // both the button's flag and JUCE agree that the mouse is over it.
    ASSERT_TRUE (ButtonTest::pumpUntil ([&button] { return button.hovered && button.isMouseOver(); }));
    EXPECT_TRUE (ButtonTest::samePixels (snapshot (button), hoverImage));

    // Pressed, then dragged out of the button and released there.
    window.mouseTo ({ 50, 50 }, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
    EXPECT_TRUE (button.isMouseButtonDown());
    EXPECT_FALSE (ButtonTest::samePixels (snapshot (button), hoverImage)) << "pressed, the active image shows";
    // Dragged out with the button held, then moved with no buttons down, which releases it at
    // (150, 100), outside the button.
    window.mouseTo ({ 150, 100 }, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
    window.mouseTo ({ 150, 100 });
    // The release outside still counts as a click and turns toggled off.
    EXPECT_EQ (clicks, 1);
    EXPECT_FALSE (button.toggled);
    ASSERT_TRUE (ButtonTest::pumpUntil ([&button] { return ! button.hovered; }));

    // A click on the button itself clicks once more.
    window.click ({ 30, 30 });
    // The second click toggles the button back on.
    EXPECT_EQ (clicks, 2);
    EXPECT_TRUE (button.toggled);
}

// Pressing the sync button schedules a repaint 1000 ms later. The button is destroyed before then,
// and the pending callback must then find nothing to paint.
TEST (TriggerButton, theSyncButtonsLateRepaintFindsNothingOnceTheButtonHasGone)
{
    auto button = buttonOfKind (TriggerButton::sync, 110, 46);
    button->mouseDown (ButtonTest::eventFor (*button, { 10.0f, 10.0f }));
    // Destroys the button while the delayed repaint is still pending.
    button.reset();
    // The repaint is due 1000 ms after the press: wait past it.
    bool later = false;
    juce::Timer::callAfterDelay (1100, [&later] { later = true; });
    // pumpUntil runs the message loop, so the pending repaint fires before the test ends. The
    // check is that the process survives it.
    EXPECT_TRUE (ButtonTest::pumpUntil ([&later] { return later; }));
}
