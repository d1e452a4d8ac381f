// The global bypass toggle over a Leader's real parameters: which parameter each mode drives, what
// the mode menu offers, and what a choice does to both bypass parameters and the tree.
#include "GUI/ButtonTestSupport.h"
#include "TestSupport.h"

#include "GUI/BypassButton.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace
{
// Tree property where the button's mode lives: the tests set it before a button is made and read
// it after a choice.
const juce::Identifier selectedBypassMode ("selected_bypass_mode");

struct BypassFixture : ::testing::Test
{
    BypassFixture()
    {
        KorvelTest::freshDataFolder();
        processor = std::make_unique<Leader::KorvelAudioProcessor>();
    }

    ~BypassFixture() override { processor.reset(); }

    ParameterManager& parameters() { return processor->getParameterManager(); }
    ModuleManager& modules() { return processor->getModuleManager(); }
    // The parameter state tree: writes here are what a newly made button reads.
    juce::ValueTree tree() { return parameters().getValueTreeState().state; }

    std::unique_ptr<BypassButton> makeButton()
    {
        auto button = std::make_unique<BypassButton> (modules(), parameters());
        // At 80 by 30 the capsule lies at (3, 0, 74, 24), which the drawing test depends on.
        button->setSize (80, 30);
        return button;
    }

    struct Item
    {
        int id;
        juce::String text;
        bool enabled, ticked;
    };

    // Copies each top-level item's id, text, enabled and ticked flags in menu order, so the tests
    // compare plain values.
    static std::vector<Item> itemsOf (const juce::PopupMenu& menu)
    {
        std::vector<Item> items;
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();
            items.push_back ({ item.itemID, item.text, item.isEnabled, item.isTicked });
        }
        return items;
    }

    std::unique_ptr<Leader::KorvelAudioProcessor> processor;
};
} // namespace

TEST_F (BypassFixture, theTreesModeChoosesTheParameterTheButtonDrives)
{
    struct Case
    {
        std::optional<int> stored;
        int mode;
        const char* driven;
        const char* other;
    };
    // Worked cases: with no stored mode or mode 0 the button drives bypass_param, and with modes 1
    // and 2 it drives individual_bypass; the other parameter must stay 0 after a click.
    for (const auto& c : { Case { std::nullopt, 0, "bypass_param", "individual_bypass" }, Case { 0, 0, "bypass_param", "individual_bypass" },
                           Case { 1, 1, "individual_bypass", "bypass_param" }, Case { 2, 2, "individual_bypass", "bypass_param" } })
    {
        if (c.stored)
            tree().setProperty (selectedBypassMode, *c.stored, nullptr);
        else
            tree().removeProperty (selectedBypassMode, nullptr);
        // Both parameters go back to 0 so every case starts off, even after the previous case's
        // click turned one on.
        parameters().setValue ("bypass_param", 0.0f);
        parameters().setValue ("individual_bypass", 0.0f);

        auto button = makeButton();
        EXPECT_EQ (button->getMode(), c.mode);
        EXPECT_EQ (button->getParameterID(), c.driven);
        EXPECT_TRUE (button->getClickingTogglesState());
        EXPECT_EQ (button->getTooltip(), "Bypasses processing done by Tarvo Korvel. Right click to set the Bypass mode.");

        // A click toggles the button and its parameter, not the other one.
        button->triggerClick();
        // The click's effect on the parameter is only checked after posted messages have run.
        ASSERT_TRUE (KorvelTest::runPostedMessages());
        EXPECT_TRUE (button->getToggleState()) << c.mode;
        EXPECT_EQ (parameters().getValue (c.driven), 1.0f) << c.mode;
        EXPECT_EQ (parameters().getValue (c.other), 0.0f) << c.mode;

        // And the parameter moves the button.
        parameters().setValue (c.driven, 0.0f);
        ASSERT_TRUE (KorvelTest::runPostedMessages());
        EXPECT_FALSE (button->getToggleState()) << c.mode;
    }
}

TEST_F (BypassFixture, choosingBypassLeaderWhileBypassedKeepsTheInstanceBypassed)
{
    auto button = makeButton();
    ASSERT_EQ (button->getMode(), 0);
    button->triggerClick();
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    ASSERT_EQ (parameters().getValue ("bypass_param"), 1.0f);

    // Choosing the Leader mode while bypass_param is 1 hands the on state to individual_bypass and
    // sets bypass_param to 0, so the instance stays bypassed and the tree now stores 1.
    button->chooseMode (BypassButton::leaderItem);
    EXPECT_EQ (button->getMode(), 1);
    EXPECT_EQ ((int) tree().getProperty (selectedBypassMode, -1), 1);
    EXPECT_TRUE (button->getToggleState());
    EXPECT_EQ (parameters().getValue ("individual_bypass"), 1.0f);
    EXPECT_EQ (parameters().getValue ("bypass_param"), 0.0f);

    // The same choice again changes nothing.
    button->chooseMode (BypassButton::leaderItem);
    EXPECT_EQ (parameters().getValue ("individual_bypass"), 1.0f);
    EXPECT_EQ (parameters().getValue ("bypass_param"), 0.0f);

    // Back to the Leader and its Followers: the shared bypass takes the state over.
    button->chooseMode (BypassButton::leaderAndFollowersItem);
    EXPECT_EQ ((int) tree().getProperty (selectedBypassMode, -1), 0);
    EXPECT_EQ (parameters().getValue ("bypass_param"), 1.0f);
    EXPECT_EQ (parameters().getValue ("individual_bypass"), 0.0f);

    // Now the button drives only the shared bypass.
    button->triggerClick();
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    EXPECT_EQ (parameters().getValue ("bypass_param"), 0.0f);
    EXPECT_EQ (parameters().getValue ("individual_bypass"), 0.0f);

    // A dismissed menu (0) or an unknown item changes nothing.
    for (int result : { 0, 3, -1 })
    {
        // Result 0 is a dismissed menu; 3 and -1 are not item ids. Mode and tree both stay 0.
        button->chooseMode (result);
        EXPECT_EQ (button->getMode(), 0);
        EXPECT_EQ ((int) tree().getProperty (selectedBypassMode, -1), 0);
    }
}

TEST_F (BypassFixture, theRightButtonOpensTheModeMenuWithTheCurrentModeTicked)
{
    KORVEL_BUTTONS_NEED_DISPLAY();
    struct Case
    {
        int stored;
        bool firstTicked, secondTicked;
    };
    // Stored mode 2 ticks neither item, because the menu offers items only for modes 0 and 1.
    for (const auto& c : { Case { 0, true, false }, Case { 1, false, true }, Case { 2, false, false } })
    {
        tree().setProperty (selectedBypassMode, c.stored, nullptr);
        auto button = makeButton();
        juce::Component parent;
        parent.setSize (200, 100);
        parent.addAndMakeVisible (*button);
        // The window holds the parent rather than the button, so the menu has a parent on the
        // desktop to open in.
        ButtonTest::Window window (parent, 200, 100);
        ASSERT_TRUE (window.show());

        const bool before = button->getToggleState();
        // A synthesised right-button press is passed straight to mouseDown; the menu is expected
        // to be showing as soon as the call returns.
        button->mouseDown (ButtonTest::eventFor (*button, { 10.0f, 10.0f }, juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier)));
        EXPECT_EQ (button->getToggleState(), before) << "a right press does not toggle";
        EXPECT_TRUE (button->getMenu().isShowing());

        const auto items = itemsOf (button->getMenu());
        ASSERT_EQ (items.size(), 2u);
        EXPECT_EQ (items[0].text, "Bypass Leader & Followers");
        EXPECT_EQ (items[1].text, "Bypass Leader");
        EXPECT_NE (items[0].id, items[1].id) << "a choice must tell which item it was";
        EXPECT_TRUE (items[0].enabled && items[1].enabled);
        EXPECT_EQ (items[0].ticked, c.firstTicked) << c.stored;
        EXPECT_EQ (items[1].ticked, c.secondTicked) << c.stored;

        // Dismissed without a choice: nothing changes.
        juce::PopupMenu::dismissAllActiveMenus();
        // The menu closes asynchronously, so the test waits for it before checking that mode and
        // tree are unchanged.
        ASSERT_TRUE (ButtonTest::pumpUntil ([&button] { return ! button->getMenu().isShowing(); }));
        EXPECT_EQ (button->getMode(), c.stored);
        EXPECT_EQ ((int) tree().getProperty (selectedBypassMode, -1), c.stored);
        parent.removeAllChildren();
    }
}

TEST_F (BypassFixture, aChoiceFromTheOpenMenuSwitchesTheMode)
{
    KORVEL_BUTTONS_NEED_DISPLAY();
    auto button = makeButton();
    ButtonTest::Window window (*button, 200, 100);
    ASSERT_TRUE (window.show());
    button->mouseDown (ButtonTest::eventFor (*button, { 10.0f, 10.0f }, juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier)));

    // The menu's window takes keys: down to the second item, then return.
    juce::Component* menuWindow = nullptr;
    // The menu window appears only after messages run. It is found through the look the button's
    // menu draws with.
    ASSERT_TRUE (ButtonTest::pumpUntil ([&] { return (menuWindow = ButtonTest::findMenuWindow (button->getMenu().getCustomLookAndFeel())) != nullptr; }));
    EXPECT_EQ (menuWindow->getParentComponent(), &window.getHolder()) << "inside the button's parent";
    const auto menuImage = menuWindow->createComponentSnapshot (menuWindow->getLocalBounds());
    ButtonTest::keep (menuImage, "bypass-menu");
    EXPECT_GT (ButtonTest::countNear (menuImage, juce::Colour (0xff343340)), 0) << "the menu is drawn in its own look";

    // Two down keys go to the second item, "Bypass Leader", and return picks it, which makes the
    // mode 1.
    menuWindow->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    menuWindow->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    menuWindow->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    ASSERT_TRUE (ButtonTest::pumpUntil ([&button] { return button->getMode() == 1; }));
    EXPECT_EQ ((int) tree().getProperty (selectedBypassMode, -1), 1);
    EXPECT_EQ (button->getParameterID(), "individual_bypass");
    EXPECT_FALSE (button->getMenu().isShowing());
}

TEST_F (BypassFixture, aButtonDeletedWhileItsMenuIsOpenIsNeverCalledBack)
{
    KORVEL_BUTTONS_NEED_DISPLAY();
    auto button = makeButton();
    {
        ButtonTest::Window window (*button, 200, 100);
        ASSERT_TRUE (window.show());
        button->mouseDown (ButtonTest::eventFor (*button, { 10.0f, 10.0f }, juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier)));
        ASSERT_TRUE (button->getMenu().isShowing());
    }
    // By now the window is gone, but the menu was open when the button is deleted.
    button.reset();
    // The menu went with its button: no window of it is left, and nothing ran on the button.
    ASSERT_TRUE (ButtonTest::pumpUntil ([] { return ! juce::PopupMenu::dismissAllActiveMenus(); }));
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    // No choice ran on the deleted button, so the property a choice would write never appears.
    EXPECT_FALSE (tree().hasProperty (selectedBypassMode));
}

TEST_F (BypassFixture, drawsACapsuleThatDarkensWhenOnAndALabelWhenThereIsRoom)
{
    auto button = makeButton();
    // Painted over this dark background, so the face colour and the shadow can be checked against
    // it.
    const auto off = ButtonTest::snapshot (*button, juce::Colour (0xff373644));
    ButtonTest::keep (off, "bypass-off");
    // The capsule is (3, 0, 74, 24); a point of its face left of the label.
    EXPECT_TRUE (ButtonTest::near (off.getPixelAt (12, 12), juce::Colour (0xff51505b))) << off.getPixelAt (12, 12).toDisplayString (true);
    // Row 26 is below the capsule's bottom edge at 24, so a darker pixel there is the shadow.
    EXPECT_LT (off.getPixelAt (40, 26).getBrightness(), juce::Colour (0xff373644).getBrightness()) << "a shadow below";
    const juce::Colour offText = button->findColour (juce::TextButton::textColourOffId);
    // The label area is clipped out, and a wide tolerance of 60 lets anti-aliased text pixels
    // count.
    EXPECT_GT (ButtonTest::countNear (off.getClippedImage ({ 20, 4, 40, 16 }), offText, 60), 0);

    // Set without notification, so only the drawing changes, not a parameter.
    button->setToggleState (true, juce::dontSendNotification);
    const auto on = ButtonTest::snapshot (*button, juce::Colour (0xff373644));
    ButtonTest::keep (on, "bypass-on");
    EXPECT_TRUE (ButtonTest::near (on.getPixelAt (12, 12), juce::Colour (0xff43424f)));
    EXPECT_TRUE (ButtonTest::near (on.getPixelAt (40, 26), juce::Colour (0xff373644))) << "no shadow while on";

    // Too narrow for the text: only the capsule.
    button->setSize (8, 30);
    const auto narrow = ButtonTest::snapshot (*button, juce::Colour (0xff373644));
    EXPECT_EQ (ButtonTest::countNear (narrow, button->findColour (juce::TextButton::textColourOnId), 40), 0);
}
