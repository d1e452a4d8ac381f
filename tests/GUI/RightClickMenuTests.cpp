// The editor's context menu: its look, and a menu deleted while its window is open.
#include "GUI/ButtonTestSupport.h"
#include "TestSupport.h"

#include "GUI/RightClickMenu.h"
#include "GUI/Theme.h"

#include <gtest/gtest.h>

#include <memory>

using ButtonTest::near;

namespace
{
using Look = ModuleBrowser::RightClickMenu::CustomLookAndFeel;

juce::Image drawItem (Look& look, int width, int height, bool highlighted, bool ticked, const juce::String& text = "Bypass Leader")
{
    // The image starts fully transparent, so any pixel the look leaves unpainted stays at alpha
    // zero.
    juce::Image image (juce::Image::ARGB, width, height, true);
    juce::Graphics g (image);
    // The arguments request an active, non-separator item with no submenu, no shortcut text, no
    // icon and no override colour, so only the highlight and tick flags and the text vary between
    // calls.
    look.drawPopupMenuItem (g, { 0, 0, width, height }, false, true, highlighted, ticked, false, text, {}, nullptr, nullptr);
    return image;
}
} // namespace

TEST (RightClickMenu, itsLookHoldsTheMenuColoursAndTheRegularFaceAtTwelve)
{
    ModuleBrowser::RightClickMenu menu;
    auto& look = menu.getCustomLookAndFeel();
    EXPECT_EQ (look.itemFill, Theme::menuFill);
    EXPECT_EQ (look.itemText.getARGB(), 0xffccccccu);
    EXPECT_EQ (look.highlightFill.getARGB(), 0xff514d59u);
    EXPECT_EQ (look.highlightText.getARGB(), 0xffffffffu);
    // The menu's font is a 12-pixel copy of the regular face, while the theme's own font still
    // reports 14 (checked just below), so deriving the copy leaves the shared font unchanged.
    EXPECT_FLOAT_EQ (look.getPopupMenuFont().getHeight(), 12.0f);
    EXPECT_EQ (look.getPopupMenuFont().getTypefaceName(), juce::Font (Theme::fontRegular).getTypefaceName());
    EXPECT_FLOAT_EQ (juce::Font (Theme::fontRegular).getHeight(), 14.0f);

    juce::Image background (juce::Image::ARGB, 50, 30, true);
    {
        juce::Graphics g (background);
        look.drawPopupMenuBackground (g, 50, 30);
    }
    // Two opposite corners and the centre all reading the fill shows the background covers the
    // whole 50 by 30 area.
    for (auto [x, y] : { std::pair { 0, 0 }, { 49, 29 }, { 25, 15 } })
        EXPECT_EQ (background.getPixelAt (x, y).getARGB(), 0xff343340u);
}

TEST (RightClickMenu, aHighlightedItemIsFilledAndWrittenInWhite)
{
    ModuleBrowser::RightClickMenu menu;
    auto& look = menu.getCustomLookAndFeel();

    struct Case
    {
        bool highlighted;
        juce::Colour fill, text;
    };
    // The unhighlighted fill is the same colour as the menu background, so a plain item blends
    // into the menu.
    for (const auto& c : { Case { true, juce::Colour (0xff514d59), juce::Colour (0xffffffff) },
                           Case { false, juce::Colour (0xff343340), juce::Colour (0xffcccccc) } })
    {
        const auto image = drawItem (look, 200, 24, c.highlighted, false);
        ButtonTest::keep (image, c.highlighted ? "menu-item-highlighted" : "menu-item");
        EXPECT_EQ (image.getPixelAt (2, 2), c.fill) << c.highlighted;
        EXPECT_EQ (image.getPixelAt (197, 21), c.fill) << c.highlighted;
        EXPECT_GT (ButtonTest::countNear (image, c.text, 12), 5) << c.highlighted;
        // The text's brightest ink is its colour: white only when highlighted.
        juce::Colour brightest = c.fill;
        // The scan starts from the fill colour, so plain background can never count as the
        // brightest ink; only text brighter than the fill can replace it.
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getPerceivedBrightness() > brightest.getPerceivedBrightness())
                    brightest = image.getPixelAt (x, y);
        EXPECT_TRUE (near (brightest, c.text, 12)) << brightest.toDisplayString (true);
        // The text is centred: as much ink left of the middle as right of it, roughly.
        int left = 0, right = 0;
        // Any pixel that is not exactly the fill counts as ink, including anti-aliased edges. The
        // split is at x = 100, the middle of the 200-pixel item.
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 200; ++x)
                if (image.getPixelAt (x, y) != c.fill)
                    ++(x < 100 ? left : right);
        EXPECT_GT (left, 0);
        // The allowed gap is a quarter of all the ink. For example, 300 pixels on the left and 260
        // on the right give a tolerance of 140.
        EXPECT_NEAR (left, right, (left + right) / 4) << c.highlighted;
    }
}

TEST (RightClickMenu, aTickedItemShowsAWhiteDashInItsLeftTenth)
{
    ModuleBrowser::RightClickMenu menu;
    auto& look = menu.getCustomLookAndFeel();
    struct Case
    {
        int width, dashX;
    };
    // x = (width - (int) (width * 0.9) - 6) / 2
    for (const auto& c : { Case { 200, 7 }, Case { 150, 4 }, Case { 97, 2 } })
        for (bool highlighted : { false, true })
        {
            // The formula in the comment above gives the dash's x. For width 97: (97 - 87 - 6) / 2
            // = 2, because the cast truncates 87.3 to 87. For width 200: (200 - 180 - 6) / 2 = 7.
            const auto ticked = drawItem (look, c.width, 24, highlighted, true, "x");
            const auto plain = drawItem (look, c.width, 24, highlighted, false, "x");
            ButtonTest::keep (ticked, "menu-item-ticked-" + juce::String (c.width));
            // The dash is 6 by 2 pixels on rows 11 and 12. All 12 pixels must be exactly white.
            const auto dash = ticked.getClippedImage ({ c.dashX, 11, 6, 2 });
            EXPECT_EQ (ButtonTest::countNear (dash, juce::Colours::white, 0), 12) << c.width;
            // Nothing white around it, and none at all without the tick.
            EXPECT_FALSE (near (ticked.getPixelAt (c.dashX - 1, 11), juce::Colours::white, 0)) << c.width;
            EXPECT_FALSE (near (ticked.getPixelAt (c.dashX + 6, 12), juce::Colours::white, 0)) << c.width;
            EXPECT_FALSE (near (ticked.getPixelAt (c.dashX + 2, 10), juce::Colours::white, 0)) << c.width;
            EXPECT_FALSE (near (ticked.getPixelAt (c.dashX + 2, 13), juce::Colours::white, 0)) << c.width;
            // This check uses the unticked image. In its left tenth, for example the first 20
            // pixels of a 200-wide item, no pixel may be white, whether or not the item is
            // highlighted.
            EXPECT_EQ (ButtonTest::countNear (plain.getClippedImage ({ 0, 0, c.width / 10, 24 }), juce::Colours::white, 0), 0) << c.width;
        }
}

TEST (RightClickMenu, aMenuDeletedWhileItsWindowIsOpenTakesTheWindowAlong)
{
    KORVEL_BUTTONS_NEED_DISPLAY();
    juce::Component target;
    target.setSize (100, 40);
    ButtonTest::Window window (target, 100, 40);
    ASSERT_TRUE (window.show());

    auto menu = std::make_unique<ModuleBrowser::RightClickMenu>();
    menu->addItem (1, "One", true, true);
    menu->addItem (2, "Two");
    // The test and the callback share the results vector, so it survives whichever of them is
    // destroyed first.
    auto results = std::make_shared<std::vector<int>>();
    menu->showAsync (juce::PopupMenu::Options().withTargetComponent (&target), [results] (int result) { results->push_back (result); });
    ASSERT_TRUE (menu->isShowing());

    // Its window is drawn in its look.
    juce::Component* menuWindow = nullptr;
    // The message loop is pumped until a desktop window using this menu's look appears. The lambda
    // stores that window in menuWindow as a side effect.
    ASSERT_TRUE (ButtonTest::pumpUntil ([&] { return (menuWindow = ButtonTest::findMenuWindow (menu->getCustomLookAndFeel())) != nullptr; }));
    EXPECT_TRUE (menuWindow->isOnDesktop());
    EXPECT_EQ (&menuWindow->getLookAndFeel(), &menu->getCustomLookAndFeel());
    const auto image = menuWindow->createComponentSnapshot (menuWindow->getLocalBounds());
    ButtonTest::keep (image, "menu-window");
    // More than a third of the window's snapshot must match the menu fill exactly.
    EXPECT_GT (ButtonTest::countNear (image, juce::Colour (0xff343340), 0), image.getWidth() * image.getHeight() / 3);

    // Destroying the menu while its window is open must still run the callback, and it must report
    // 0.
    menu.reset();
    ASSERT_TRUE (ButtonTest::pumpUntil ([&results] { return ! results->empty(); }));
    EXPECT_EQ (*results, std::vector<int> { 0 });
    // JUCE returns true here only if some menu was still open, so false means the menu's window
    // went with it.
    EXPECT_FALSE (juce::PopupMenu::dismissAllActiveMenus()) << "no window of it is left";
}
