// The settings menu over a Leader: its two items, each reaching the module manager, a rescan
// while another instance scans, and the menu outliving the click that built it.
#include "GUI/ControlTestSupport.h"
#include "TestSupport.h"

#include "GUI/Dialogs.h"
#include "GUI/PresetBar.h"
#include "GUI/SettingsMenu.h"
#include "GUI/Theme.h"
#include "Platform/NamedLock.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

namespace
{
struct Events : ModuleManager::Listener
{
    void unlinkFollowersRequested() override { ++unlinks; }
    void scanStarted() override { ++starts; }
    void scanFinished() override { ++finishes; }
    int unlinks = 0, starts = 0, finishes = 0;
};

void fire (const juce::PopupMenu& menu, const juce::String& text)
{
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        if (it.getItem().text == text && it.getItem().action != nullptr)
            return it.getItem().action();
    ADD_FAILURE() << "no item " << text;
}

struct SettingsMenuTest : ::testing::Test
{
    SettingsMenuTest()
    {
        KorvelTest::freshDataFolder();
        leader = std::make_unique<Leader::KorvelAudioProcessor>();
        KorvelTest::runPostedMessages();
        leader->getModuleManager().addListener (&events);
    }
    ~SettingsMenuTest() override
    {
        leader->getModuleManager().removeListener (&events);
        leader.reset();
    }

    std::unique_ptr<Leader::KorvelAudioProcessor> leader;
    Events events;
};
} // namespace

TEST_F (SettingsMenuTest, unlinkAllAsksTheProcessorEvenWithoutFollowersAndRescanWaitsForAnotherInstancesScan)
{
    SettingsMenu menu (leader->getModuleManager());
    juce::StringArray texts;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        texts.add (it.getItem().text);
    EXPECT_EQ (texts, (juce::StringArray { "Unlink all followers", "Rescan all plugins" }));

    fire (menu, "Unlink all followers");
    KorvelTest::runPostedMessages();
    EXPECT_EQ (events.unlinks, 1);

    // Another instance scans: it holds the machine's scan lock.
    NamedLock other ("Tarvo.Pelvet");
    ASSERT_TRUE (other.enter (0));
    fire (menu, "Rescan all plugins");
    EXPECT_FALSE (leader->getModuleManager().isScanning()) << "no second scan";
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return events.finishes == 1; }));
    EXPECT_EQ (events.starts, 1);
    EXPECT_FALSE (leader->getModuleManager().isScanning());
    other.exit();
}

TEST_F (SettingsMenuTest, theOpenMenuOutlivesTheClickAndGoesWithTheBar)
{
    KORVEL_NEEDS_DISPLAY();
    Dialogs dialogs;
    auto bar = std::make_unique<PresetBar> (leader->getModuleManager(), leader->getPresetManager(), dialogs);
    ControlTest::Window window (*bar, 500, 65);
    ASSERT_TRUE (window.show());
    bar->resized();
    bar->settingsButton.toggled = true;
    bar->settingsButton.onClick();
    EXPECT_FALSE (bar->settingsButton.toggled);
    // The menu's window: the one desktop window drawn with the menu's look.
    const auto menuWindow = []() -> juce::Component*
    {
        for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
            if (auto* c = juce::Desktop::getInstance().getComponent (i))
                if (dynamic_cast<SettingsMenu::CustomLookAndFeel*> (&c->getLookAndFeel()) != nullptr)
                    return c;
        return nullptr;
    };
    ASSERT_TRUE (ControlTest::pumpUntil ([&] { return menuWindow() != nullptr && menuWindow()->isShowing(); }));

    // It draws with the menu's look long after the click handler returned.
    auto* shown = menuWindow();
    const auto image = shown->createComponentSnapshot (shown->getLocalBounds());
    EXPECT_TRUE (ControlTest::near (image.getPixelAt (image.getWidth() - 3, image.getHeight() / 2), Theme::menuFill, 4));

    // The bar goes while its menu is open: so does the menu.
    bar.reset();
    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return menuWindow() == nullptr; }));
}
