// The built Leader on the X display, its hosted plug-ins' windows opened again and again, as the X
// server has them: each opens centred at its editor's real size until the user drags it (by its
// title bar, or with the window manager's Alt-drag), then where the user put it; the module's
// record holds only the place the user chose. A dialog the host opens comes above them.
#include "TestSupport.h"

#include "GUI/Theme.h"
#include "PluginHost.h"
#include "XScreen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace
{
using KorvelTest::EditorWindow;
using KorvelTest::PluginHost;
using KorvelTest::nearOnScreen;

// Our window's frame: the title bar and a border of one pixel, drawn by the window itself.
constexpr int titleBarHeight = 26, border = 1;
// Enough openings to meet the window manager's late answers on a loaded machine.
constexpr int openings = 20;

int distinctColours (const juce::Image& image)
{
    std::set<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2)
            colours.insert (image.getPixelAt (x, y).getARGB() & 0xf0f0f0u);
    return (int) colours.size();
}

/** The size the plug-in's editor takes in a host's window of its own (the harness's, which asks
    a VST2 editor for its size again once it is open). */
juce::Point<int> editorSizeOf (const juce::File& plugin)
{
    juce::String error;
    auto host = PluginHost::load (plugin, error);
    if (host == nullptr)
        return {};
    auto* window = host->openEditor (error);
    if (window == nullptr)
        return {};
    const auto size = window->size();
    host->closeEditor();
    return { size.getWidth(), size.getHeight() };
}

struct Opened
{
    juce::Rectangle<int> area; // the window on the root, as the X server has it
    juce::Image shot;          // its editor's pixels
    bool painted = false;      // our title bar and the editor's own pixels show there
};

/** The share of pixels that differ between two images of one size. */
float changedShare (const juce::Image& a, const juce::Image& b)
{
    if (! a.isValid() || a.getBounds() != b.getBounds())
        return 0.0f;
    int changed = 0, all = 0;
    for (int y = 0; y < a.getHeight(); y += 2)
        for (int x = 0; x < a.getWidth(); x += 2, ++all)
            changed += a.getPixelAt (x, y) != b.getPixelAt (x, y) ? 1 : 0;
    return all > 0 ? (float) changed / (float) all : 0.0f;
}

/** Opens the Leader's editor and clicks slot 0; waits until the X server shows the window named
    title at that size, two looks in a row agree on its area, and it is painted: our title bar
    across its width, and an editor area that painted() accepts and that is mostly not what the
    screen showed there before the click (a mapped window shows what lay below until it paints).
    The last look when that never comes. */
Opened openSlotsWindow (PluginHost& host, const juce::String& title, juce::Point<int> size,
                        const std::function<bool (const juce::Image&)>& painted)
{
    Opened last;
    juce::String error;
    auto* leader = host.openEditor (error);
    EXPECT_NE (leader, nullptr) << error;
    if (leader == nullptr)
        return last;
    leader->screenshot();
    const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    const auto before = KorvelTest::XScreen::grab (primary->totalArea);
    leader->click ({ 24 + 23 + 120, 59 + 75 + 4 }); // slot 0's body

    Opened previous;
    using Clock = std::chrono::steady_clock;
    auto exposed = Clock::now();
    PluginHost::waitUntil ([&]
    {
        previous = last;
        auto* window = KorvelTest::XScreen::findWindowTitled (title);
        if (window == nullptr || ! KorvelTest::XScreen::isViewable (window))
            return false;
        last.area = KorvelTest::XScreen::rootBoundsOf (window);
        const auto editorArea = last.area.withTrimmedTop (border + titleBarHeight).reduced (border, 0).withTrimmedBottom (border);
        last.shot = KorvelTest::XScreen::grab (editorArea);
        const auto bar = KorvelTest::XScreen::grab (last.area.withHeight (border + titleBarHeight));
        int barRun = 0; // the bar's background along a row above its ink
        while (bar.isValid() && barRun + border < bar.getWidth() - border
               && nearOnScreen (bar.getPixelAt (border + barRun, border + 2), Theme::windowBackground, 2))
            ++barRun;
        const auto below = before.getClippedImage (editorArea.translated (-primary->totalArea.getX(), -primary->totalArea.getY()));
        last.painted = last.shot.isValid() && barRun == last.area.getWidth() - 2 * border
                       && changedShare (last.shot, below) > 0.5f && painted (last.shot);
        if (! last.painted && Clock::now() - exposed >= std::chrono::milliseconds (500))
        {
            // A client whose X events wait read but unhandled in its own queue paints once new
            // events arrive, as a user's pointer brings them: ask everything to paint again.
            KorvelTest::XScreen::exposeAll (window);
            exposed = Clock::now();
        }
        // The editor may animate: only the window's area is asked to hold still.
        return last.area.getWidth() == size.x && last.area.getHeight() == size.y && previous.area == last.area && last.painted;
    }, 60000);
    return last;
}

/** A Leader hosting only the plug-in, and the sizes of the plug-in's editor and of our window around it. */
struct HostingOnly
{
    juce::Point<int> editorSize, windowSize;
    std::unique_ptr<PluginHost> host;
};

void hostOnly (const juce::PluginDescription& description, const juce::File& plugin, HostingOnly& hosting)
{
    hosting.editorSize = editorSizeOf (plugin);
    ASSERT_GT (hosting.editorSize.x, 100);
    ASSERT_GT (hosting.editorSize.y, 50);
    hosting.windowSize = { hosting.editorSize.x + 2 * border, hosting.editorSize.y + titleBarHeight + 2 * border };
    const auto state = KorvelTest::leaderStateHosting ({ description });
    ASSERT_FALSE (state.isEmpty());
    juce::String error;
    hosting.host = KorvelTest::loadLeaderWithState (state, error);
    ASSERT_NE (hosting.host, nullptr) << error;
}

/** A plug-in's window opened `openings` times, each with the Leader's editor opened anew (which
    makes the window anew), then moved by the window manager and by its title bar, and opened
    again after each move. */
void expectPlacement (const juce::String& name, const juce::File& plugin, const std::function<bool (const juce::Image&)>& painted)
{
    SCOPED_TRACE (name.toStdString());
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const auto description = KorvelTest::describePlugin (plugin.getFullPathName());
    if (description.uniqueId == 0)
        GTEST_SKIP() << plugin.getFullPathName() << " is not installed";

    HostingOnly hosting;
    hostOnly (description, plugin, hosting);
    if (::testing::Test::HasFatalFailure())
        return;
    const auto editorSize = hosting.editorSize, windowSize = hosting.windowSize;
    auto& host = hosting.host;
    ASSERT_EQ (KorvelTest::storedWindowPosition (*host), juce::Point<int> (-1, -1));

    const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE (primary, nullptr);
    const auto centred = primary->userArea.getCentre() - editorSize / 2;
    const auto title = " - 1";

    int wrong = 0;
    for (int i = 0; i < openings; ++i)
    {
        SCOPED_TRACE ("opening " + std::to_string (i + 1));
        const auto opened = openSlotsWindow (*host, title, windowSize, painted);
        const bool right = opened.area == juce::Rectangle<int> (centred.x, centred.y, windowSize.x, windowSize.y) && opened.painted;
        EXPECT_TRUE (right) << "the window is at " << opened.area.toString() << ", not centred at " << windowSize.toString();
        EXPECT_EQ (KorvelTest::storedWindowPosition (*host), juce::Point<int> (-1, -1)) << "a place the user never chose went into the record";
        if (! right && wrong++ == 0)
            KorvelTest::keepArtefact (KorvelTest::XScreen::grab (primary->totalArea), "plugin-window-misplaced-" + name);
        host->closeEditor();
    }

    // The window manager's move (openbox: Alt and a drag anywhere in the window) is the user's.
    const auto movedByManager = centred + juce::Point<int> (120, 90);
    {
        const auto opened = openSlotsWindow (*host, title, windowSize, painted);
        ASSERT_EQ (opened.area.getPosition(), centred);
        const auto inside = opened.area.getCentre();
        KorvelTest::XScreen::drag (inside, inside + (movedByManager - centred), "Alt");
        EXPECT_TRUE (PluginHost::waitUntil ([&] { return KorvelTest::storedWindowPosition (*host) == movedByManager; }, 60000))
            << "the record holds " << KorvelTest::storedWindowPosition (*host).toString() << " after the Alt-drag to "
            << movedByManager.toString();
        host->closeEditor();
    }

    // The user drags it by its title bar, left of the programs box's arrow and of the buttons.
    const juce::Point<int> moved (primary->userArea.getX() + 40, primary->userArea.getY() + 60);
    {
        const auto opened = openSlotsWindow (*host, title, windowSize, painted);
        ASSERT_EQ (opened.area.getPosition(), movedByManager) << "the window does not open where the window manager moved it";
        const juce::Point<int> grip (opened.area.getX() + windowSize.x / 2, opened.area.getY() + border + titleBarHeight / 2);
        KorvelTest::XScreen::drag (grip, grip + (moved - movedByManager));
        EXPECT_TRUE (PluginHost::waitUntil ([&] { return KorvelTest::storedWindowPosition (*host) == moved; }, 60000))
            << "the record holds " << KorvelTest::storedWindowPosition (*host).toString() << " after the drag to " << moved.toString();
        host->closeEditor();
    }
    for (int i = 0; i < 2; ++i)
    {
        const auto opened = openSlotsWindow (*host, title, windowSize, painted);
        KorvelTest::keepArtefact (KorvelTest::XScreen::grab (primary->totalArea), "plugin-window-moved-" + name);
        EXPECT_EQ (opened.area, juce::Rectangle<int> (moved.x, moved.y, windowSize.x, windowSize.y));
        EXPECT_TRUE (opened.painted);
        EXPECT_EQ (KorvelTest::storedWindowPosition (*host), moved);
        host->closeEditor();
    }

    host.reset();
}
} // namespace

// Their window manager answers a new window's first requests late on a loaded machine.
TEST (PluginWindowPlacementScreen, aVst2EditorOpensCentredAtItsRealSizeAndTheRecordKeepsOnlyTheUsersMove)
{
    expectPlacement ("compressor-stereo", juce::File ("/usr/lib/vst/lsp-plugins/compressor-stereo.so"),
                     [] (const juce::Image& editor) { return distinctColours (editor) >= 24; });
}

TEST (PluginWindowPlacementScreen, aVst3EditorOpensCentredAtItsRealSizeAndTheRecordKeepsOnlyTheUsersMove)
{
    expectPlacement ("gain-vst3", juce::File (KorvelTest::Built::fixtureGainVst3),
                     [] (const juce::Image& editor) { return distinctColours (editor) >= 3; });
}

// A question the host asks while a plug-in's window shows comes on top of it and takes the keys.
TEST (PluginWindowPlacementScreen, aDialogTheHostOpensWhileAPluginsWindowShowsIsOnTopAndTakesTheKeys)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const auto plugin = juce::File (KorvelTest::Built::fixtureGainVst3);
    const auto description = KorvelTest::describePlugin (plugin.getFullPathName());
    ASSERT_NE (description.uniqueId, 0);
    HostingOnly hosting;
    hostOnly (description, plugin, hosting);
    if (::testing::Test::HasFatalFailure())
        return;
    auto& host = hosting.host;

    juce::String error;
    const auto opened = openSlotsWindow (*host, " - 1", hosting.windowSize, [] (const juce::Image& editor) { return distinctColours (editor) >= 3; });
    ASSERT_TRUE (opened.painted) << "the plug-in's window never showed";
    auto dialog = KorvelTest::HostDialog::open (opened.area.getCentre(), error);
    ASSERT_NE (dialog, nullptr) << error;
    const auto inDialog = dialog->screenArea().getCentre() + juce::Point<int> (0, 40);
    ASSERT_TRUE (opened.area.contains (inDialog));
    juce::Image shot;
    const bool onTop = PluginHost::waitUntil ([&]
    {
        shot = KorvelTest::XScreen::grab (juce::Rectangle<int> (inDialog.x, inDialog.y, 1, 1));
        return shot.isValid() && nearOnScreen (shot.getPixelAt (0, 0), juce::Colour (KorvelTest::HostDialog::colour));
    }, 20000);
    if (! onTop)
        KorvelTest::keepArtefact (KorvelTest::XScreen::grab (opened.area.getUnion (dialog->screenArea())), "plugin-window-over-host-dialog");
    EXPECT_TRUE (onTop) << "the plug-in's window covers the host's dialog";
    for (const auto* key : { "o", "k" })
        ASSERT_TRUE (KorvelTest::XScreen::pressKeys (key));
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return dialog->text() == "ok"; }, 20000)) << "the dialog holds \"" << dialog->text() << "\"; the X focus is "
        << (KorvelTest::XScreen::hasFocusWithin (KorvelTest::XScreen::findWindowTitled ("Korvel test host question")) ? "" : "not ") << "in it";
    dialog.reset();
    host->closeEditor();
}
