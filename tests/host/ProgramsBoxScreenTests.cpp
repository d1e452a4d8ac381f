// The built Leader on the X display: a program chosen in a hosted plug-in's window, in its
// "Programs" box, by real clicks, is in the project the host saves a second later from a thread
// of its own.
#include "TestSupport.h"

#include "GUI/Theme.h"
#include "PluginHost.h"
#include "XScreen.h"

#include <gtest/gtest.h>

#include <ostream>

namespace
{
using KorvelTest::EditorWindow;
using KorvelTest::PluginHost;
using KorvelTest::nearOnScreen;

struct ProgramsCase
{
    const char* name;
    juce::File (*leader)();
    const char* fixture;
};

void PrintTo (const ProgramsCase& c, std::ostream* os) { *os << c.name; }

class ProgramsBoxScreen : public ::testing::TestWithParam<ProgramsCase>
{
protected:
    /** Message thread. The case's built Leader restored with its own state. */
    std::unique_ptr<PluginHost> load (const juce::MemoryBlock& hostState, juce::String& error)
    {
        auto host = PluginHost::load (GetParam().leader(), error, 48000.0, 256);
        if (host != nullptr && ! hostState.isEmpty())
            host->setState (hostState);
        return host;
    }
};

// The title bar as the screen shows our windows: 26 pixels high inside a one-pixel border; the
// programs box at its left, 4 buttons wide.
constexpr int titleH = 26, border = 1;
constexpr int buttonW = (int) ((float) (titleH - border) * 1.2f);
} // namespace

TEST_P (ProgramsBoxScreen, aProgramChosenInTheWindowsProgramsBoxIsInASaveFromTheHostsThreadASecondLater)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const auto fixture = KorvelTest::describePlugin (GetParam().fixture);
    ASSERT_NE (fixture.uniqueId, 0);
    const auto own = KorvelTest::leaderStateHosting ({ fixture });
    ASSERT_FALSE (own.isEmpty());

    juce::String error;
    auto host = load ({}, error);
    ASSERT_NE (host, nullptr) << error;
    host->setState (KorvelTest::withPluginState (host->getState(), own));
    ASSERT_NEAR (host->gainOfASine(), 1.0f, 0.01f) << "the fixture's first patch passes the sound as it is";

    auto* leaderWindow = host->openEditor (error);
    ASSERT_NE (leaderWindow, nullptr) << error;
    const juce::Point<int> slotBody (24 + 23 + 120, 59 + 75 + 4); // above the name's text
    leaderWindow->screenshot ([&] (const juce::Image& image)
    {
        const auto c = image.getPixelAt (slotBody.x, slotBody.y);
        return nearOnScreen (c, Theme::slotBackground) || nearOnScreen (c, Theme::slotHover);
    });
    leaderWindow->click (slotBody);

    // The fixture has no editor of its own: the window is its title bar, with the programs box
    // showing "Patch 1" at its left once it is painted where the X server has it.
    void* handle = nullptr;
    juce::Rectangle<int> box;
    const auto textIn = [] (const juce::Image& shot)
    {
        int ink = 0;
        for (int y = 4; y < shot.getHeight() - 4; ++y)
            for (int x = 4; x < shot.getWidth() - 24; ++x)
                ink += nearOnScreen (shot.getPixelAt (x, y), Theme::windowBackground, 24) ? 0 : 1;
        return ink;
    };
    ASSERT_TRUE (PluginHost::waitUntil ([&]
    {
        handle = KorvelTest::XScreen::findWindowTitled (" - 1");
        if (handle == nullptr || ! KorvelTest::XScreen::isViewable (handle))
            return false;
        const auto at = KorvelTest::XScreen::rootBoundsOf (handle).getPosition();
        box = { at.x + border, at.y + border, 4 * buttonW, titleH - border };
        const auto shot = KorvelTest::XScreen::grab (box);
        return shot.getWidth() == box.getWidth() && nearOnScreen (shot.getPixelAt (2, 2), Theme::windowBackground, 6) && textIn (shot) > 20;
    }, 60000)) << "the window's programs box never showed";

    // Opened by a click; its list drops below it, one row per program, in our windows' colour:
    // the third row is the lowest.
    KorvelTest::XScreen::click (box.getCentre());
    int listH = 0;
    const auto listShown = PluginHost::waitUntil ([&]
    {
        const auto shot = KorvelTest::XScreen::grab ({ box.getX(), box.getBottom(), box.getWidth(), 150 });
        // The row of the program chosen now is highlighted: the list ends at its last pixel of
        // our colour.
        listH = 0;
        for (int y = 0; y < shot.getHeight(); ++y)
            if (nearOnScreen (shot.getPixelAt (4, y), Theme::windowBackground, 6))
                listH = y + 1;
        return listH >= 3 * 15;
    }, 60000);
    KorvelTest::keepArtefact (KorvelTest::XScreen::grab (box.withHeight (box.getHeight() + 150).expanded (8)), "programs-box-" + juce::String (GetParam().name));
    ASSERT_TRUE (listShown) << "the programs never dropped down";
    // The menu takes the row under the pointer as its timer sees the pointer there; Return then
    // chooses it (a click's quick release is a choice only if that timer saw the button down).
    constexpr int menuBorder = 2;
    const int rowH = (listH - 2 * menuBorder) / 3;
    const juce::Point<int> third (box.getX() + box.getWidth() / 4, box.getBottom() + listH - menuBorder - rowH / 2);
    KorvelTest::XScreen::movePointer (third);
    ASSERT_TRUE (PluginHost::waitUntil ([&]
    {
        const auto row = KorvelTest::XScreen::grab ({ box.getX() + 4, third.y, 1, 1 });
        return ! nearOnScreen (row.getPixelAt (0, 0), Theme::windowBackground, 6);
    }, 60000)) << "the third row never took the pointer";
    ASSERT_TRUE (KorvelTest::XScreen::pressKeys ("Return"));

    // The third patch quarters the sound at once.
    float gain = 0.0f;
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return std::abs ((gain = host->gainOfASine()) - 0.25f) < 0.01f; }, 60000))
        << "the third patch was not chosen: the gain is " << gain;

    PluginHost::pumpMessages (1000);
    const auto saved = host->getStateFromOtherThread();
    host->closeEditor();
    host.reset();

    // The project opened again has the third patch, once its module has loaded (the first
    // patch, as no module, leaves the sound as it is).
    auto reopened = load (saved, error);
    ASSERT_NE (reopened, nullptr) << error;
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return std::abs ((gain = reopened->gainOfASine()) - 0.25f) < 0.01f; }, 20000))
        << "the saved project holds another patch: the gain is " << gain;
}

INSTANTIATE_TEST_SUITE_P (Builds, ProgramsBoxScreen,
                          ::testing::Values (ProgramsCase { "LeaderVst3HostingVst2", &KorvelTest::leaderVst3, KorvelTest::Built::fixtureProgramsVst2 },
                                             ProgramsCase { "LeaderVst3HostingVst3", &KorvelTest::leaderVst3, KorvelTest::Built::fixtureProgramsVst3 },
                                             ProgramsCase { "LeaderVst2HostingVst2", &KorvelTest::leaderVst2, KorvelTest::Built::fixtureProgramsVst2 }),
                          [] (const auto& info) { return std::string (info.param.name); });
