// The harness's editor mode end to end: built plug-ins' editors in real windows on the X display,
// their real pixels, a host's resize, and real clicks and keys reaching a plug-in's component.
#include "TestSupport.h"

#include "FixtureClicks.h"
#include "GUI/EditorFrame.h"
#include "GUI/Theme.h"
#include "PluginHost.h"

#include <gtest/gtest.h>

#include <map>

namespace
{
using KorvelTest::EditorWindow;
using KorvelTest::PluginHost;

constexpr int parameterGuardMs = 30000;

juce::uint32 rgb (juce::Colour c)          { return c.getARGB() & 0xffffffu; }
juce::uint32 rgb (juce::uint32 argb)       { return argb & 0xffffffu; }

std::map<juce::uint32, int> colourCounts (const juce::Image& image)
{
    std::map<juce::uint32, int> counts;

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ++counts[rgb (image.getPixelAt (x, y))];

    return counts;
}

juce::uint32 mostCommonColour (const juce::Image& image)
{
    const auto counts = colourCounts (image);
    auto best = counts.begin();

    for (auto i = counts.begin(); i != counts.end(); ++i)
        if (i->second > best->second)
            best = i;

    return best == counts.end() ? 0u : best->first;
}

// Black is what JUCE's host wrappers and a bare X window show where no plug-in has painted,
// white what an unpainted window of a hosted JUCE editor shows: an editor smaller than its
// window, or one that has not painted everything, leaves an edge of either.
const std::pair<float, float> edgePoints[] = { { 0.0f, 0.0f }, { 1.0f, 0.0f }, { 0.0f, 1.0f }, { 0.5f, 1.0f }, { 1.0f, 0.5f } };

juce::Point<int> edgePoint (const juce::Image& image, std::pair<float, float> at)
{
    return { juce::roundToInt (at.first * (float) (image.getWidth() - 1)), juce::roundToInt (at.second * (float) (image.getHeight() - 1)) };
}

// What an editor painted in its background colour shows, edge to edge.
std::function<bool (const juce::Image&)> showsBackground (juce::uint32 background)
{
    return [background] (const juce::Image& image)
    {
        if (image.isNull() || mostCommonColour (image) != rgb (background))
            return false;

        for (auto at : edgePoints)
            if (rgb (image.getPixelAt (edgePoint (image, at).x, edgePoint (image, at).y)) != rgb (background))
                return false;

        return true;
    };
}

void expectBackgroundEdgeToEdge (const juce::Image& image, juce::uint32 background)
{
    EXPECT_EQ (mostCommonColour (image), rgb (background));

    for (auto at : edgePoints)
    {
        const auto p = edgePoint (image, at);
        EXPECT_EQ (rgb (image.getPixelAt (p.x, p.y)), rgb (background)) << "at " << p.toString() << " of "
                                                                         << image.getWidth() << "x" << image.getHeight();
    }
}

struct Hosted
{
    std::unique_ptr<PluginHost> host;
    EditorWindow* window = nullptr;
};

// The plug-in loaded and its editor open, or a failure; a skip when there is no display.
Hosted openEditorOf (const juce::File& plugin)
{
    Hosted h;
    juce::String error;
    h.host = PluginHost::load (plugin, error);

    if (h.host == nullptr)
    {
        ADD_FAILURE() << error;
        return h;
    }

    h.window = h.host->openEditor (error);

    if (h.window == nullptr)
        ADD_FAILURE() << error;

    return h;
}

int countOf (PluginHost& host, const char* parameter)
{
    return juce::roundToInt (host.getParameter (parameter) * (float) FixtureClicks::maxCount);
}

#define KORVEL_SKIP_WITHOUT_DISPLAY()                                               \
    if (! EditorWindow::displayAvailable())                                         \
        GTEST_SKIP() << "no X display (DISPLAY unset or without XTest)"

//==============================================================================
struct LeaderBuild
{
    const char* name;
    juce::File (*file)();
    bool hostCanResize;
};

const LeaderBuild leaderBuilds[] = {
    { "vst3", KorvelTest::leaderVst3, true },
    { "vst2", KorvelTest::leaderVst2, false },
};
} // namespace

// The Leader's empty view: the background over most of it, edge to edge at the top, and the
// panel of the bottom strip along its bottom edge.
std::function<bool (const juce::Image&)> showsEmptyLeaderView()
{
    return [] (const juce::Image& image)
    {
        if (image.isNull() || mostCommonColour (image) != rgb (Theme::background))
            return false;
        const int w = image.getWidth() - 1, h = image.getHeight() - 1;
        return rgb (image.getPixelAt (0, 0)) == rgb (Theme::background) && rgb (image.getPixelAt (w, 0)) == rgb (Theme::background)
               && rgb (image.getPixelAt (w / 10, h)) == rgb (Theme::panel) && rgb (image.getPixelAt (w - w / 10, h)) == rgb (Theme::panel);
    };
}

TEST (EditorWindow, theLeadersEditorShowsItsViewInARealWindowAndAHostCanResizeItWithinItsLimits)
{
    KORVEL_SKIP_WITHOUT_DISPLAY();

    for (const auto& build : leaderBuilds)
    {
        SCOPED_TRACE (build.name);
        KorvelTest::freshDataFolder();
        auto hosted = openEditorOf (build.file());
        ASSERT_NE (hosted.window, nullptr);
        auto& window = *hosted.window;

        EXPECT_EQ (window.size(), juce::Rectangle<int> (EditorFrame::designWidth, EditorFrame::designHeight));
        auto shot = window.screenshot (showsEmptyLeaderView());
        KorvelTest::keepArtefact (shot, juce::String ("leader-") + build.name);
        EXPECT_EQ (shot.getBounds(), window.size());
        EXPECT_TRUE (showsEmptyLeaderView() (shot));

        // One and a half times the design size: what a resizable editor takes, else its own size;
        // the window and the pixels follow what the editor took.
        const auto taken = window.resize (750, 931);

        if (! build.hostCanResize)
            EXPECT_EQ (taken, juce::Rectangle<int> (EditorFrame::designWidth, EditorFrame::designHeight));
        else
            EXPECT_EQ (taken.getHeight(), 931);

        shot = window.screenshot (showsEmptyLeaderView());
        KorvelTest::keepArtefact (shot, juce::String ("leader-") + build.name + "-resized");
        EXPECT_EQ (shot.getBounds(), taken);
        EXPECT_EQ (window.screenArea().getWidth(), taken.getWidth());
        EXPECT_TRUE (showsEmptyLeaderView() (shot));
    }
}

TEST (EditorWindow, aHostsResizeChangesTheScreenshotWithinTheEditorsLimits)
{
    KORVEL_SKIP_WITHOUT_DISPLAY();
    KorvelTest::freshDataFolder();
    auto hosted = openEditorOf (juce::File (KorvelTest::Built::fixtureClicksVst3));
    ASSERT_NE (hosted.window, nullptr);
    auto& window = *hosted.window;

    using namespace FixtureClicks;
    const struct { int width, height, takenWidth, takenHeight; } cases[] = {
        { 400, 300, 400, 300 },
        { 1000, 900, maxWidth, maxHeight },
        { 100, 90, minWidth, minHeight },
        { 640, 480, 640, 480 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.width) + "x" + juce::String (c.height));
        const auto taken = window.resize (c.width, c.height);
        EXPECT_EQ (taken, juce::Rectangle<int> (c.takenWidth, c.takenHeight));

        const auto shot = window.screenshot (showsBackground (backgroundArgb));
        KorvelTest::keepArtefact (shot, "clicks-" + juce::String (c.width) + "x" + juce::String (c.height));
        EXPECT_EQ (shot.getBounds(), juce::Rectangle<int> (c.takenWidth, c.takenHeight));
        expectBackgroundEdgeToEdge (shot, backgroundArgb);
    }
}

TEST (EditorWindow, realClicksAndKeysReachThePluginsComponentWhereTheyWereAimed)
{
    KORVEL_SKIP_WITHOUT_DISPLAY();
    KorvelTest::freshDataFolder();
    auto hosted = openEditorOf (juce::File (KorvelTest::Built::fixtureClicksVst3));
    ASSERT_NE (hosted.window, nullptr);
    auto& host = *hosted.host;
    auto& window = *hosted.window;
    ASSERT_EQ (countOf (host, "clicks"), 0);
    // JUCE's VST3 host wrapper can open a resizable editor at its smallest size.
    ASSERT_EQ (window.resize (400, 300), juce::Rectangle<int> (400, 300));
    // A user clicks what the editor shows; before it shows, a click lands on the host's window.
    window.screenshot (showsBackground (FixtureClicks::backgroundArgb));

    const juce::Point<int> targets[] = { { 60, 50 }, { 350, 260 } };
    int expected = 0;

    for (auto target : targets)
    {
        SCOPED_TRACE (target.toString());
        window.click (target);
        ++expected;
        ASSERT_TRUE (PluginHost::waitUntil ([&] { return countOf (host, "clicks") == expected; }, parameterGuardMs))
            << "the plug-in counted " << countOf (host, "clicks") << " clicks";

        // Its marker is drawn where the plug-in saw the click: the coordinates survived the trip.
        const auto shot = window.screenshot ([&] (const juce::Image& image)
                                             { return rgb (image.getPixelAt (target.x, target.y)) == rgb (FixtureClicks::markerArgb); });
        KorvelTest::keepArtefact (shot, "clicks-after-" + juce::String (expected));
        EXPECT_EQ (rgb (shot.getPixelAt (target.x, target.y)), rgb (FixtureClicks::markerArgb));
        const int away = FixtureClicks::markerSize;
        EXPECT_EQ (rgb (shot.getPixelAt (target.x + away, target.y + away)), rgb (FixtureClicks::backgroundArgb));
        EXPECT_EQ (rgb (shot.getPixelAt (target.x - away, target.y - away)), rgb (FixtureClicks::backgroundArgb));
    }

    for (auto key : { "a", "Return", "Shift+b", "Control_L+z" })
    {
        SCOPED_TRACE (key);
        const auto before = countOf (host, "keys");
        ASSERT_TRUE (window.pressKeys (key));
        EXPECT_TRUE (PluginHost::waitUntil ([&] { return countOf (host, "keys") > before; }, parameterGuardMs))
            << "the plug-in counted no key";
    }

    EXPECT_FALSE (window.pressKeys ("NoSuchKeyName"));
    EXPECT_EQ (countOf (host, "clicks"), expected);
}

TEST (EditorWindow, aRealPluginsOwnX11EditorShowsItsOwnPixels)
{
    KORVEL_SKIP_WITHOUT_DISPLAY();
    const juce::File compressor ("/usr/lib/vst/lsp-plugins/compressor-stereo.so");

    if (! compressor.existsAsFile())
        GTEST_SKIP() << compressor.getFullPathName() << " of lsp-plugins-vst is not installed";

    KorvelTest::freshDataFolder();
    auto hosted = openEditorOf (compressor);
    ASSERT_NE (hosted.window, nullptr);
    auto& window = *hosted.window;
    ASSERT_GT (window.size().getWidth(), 100);

    // Its knobs, graphs and labels: many colours, no large unpainted area. JUCE's wrapper is all
    // black until the plug-in's own window shows.
    const auto shot = window.screenshot ([] (const juce::Image& image) { return colourCounts (image).size() > 16; });
    KorvelTest::keepArtefact (shot, "lsp-compressor-stereo");
    EXPECT_EQ (shot.getBounds(), window.size());
    const auto counts = colourCounts (shot);
    EXPECT_GT (counts.size(), 16u);
    EXPECT_LT (counts.count (0u) != 0 ? counts.at (0u) : 0, shot.getWidth() * shot.getHeight() / 2);
}

TEST (EditorWindow, snapRestoresTheStateAndWritesWhatTheEditorShowsAfterItsResizeAndClicks)
{
    KORVEL_SKIP_WITHOUT_DISPLAY();
    KorvelTest::freshDataFolder();
    const auto folder = KorvelTest::artefactsFolder();
    folder.createDirectory();
    const auto out = folder.getChildFile ("snap-clicks.png");
    const auto stateFile = folder.getChildFile ("snap-clicks.state");
    out.deleteFile();

    // What a host saved of the fixture after three clicks.
    {
        juce::String error;
        auto host = PluginHost::load (juce::File (KorvelTest::Built::fixtureClicksVst3), error);
        ASSERT_NE (host, nullptr) << error;
        host->setParameter ("clicks", 3.0f / (float) FixtureClicks::maxCount);
        ASSERT_EQ (countOf (*host, "clicks"), 3);
        const auto state = host->getState();
        ASSERT_TRUE (stateFile.replaceWithData (state.getData(), state.getSize()));
    }

    juce::ChildProcess snap;
    ASSERT_TRUE (snap.start (juce::StringArray { KorvelTest::Built::snap, KorvelTest::Built::fixtureClicksVst3, "--state", stateFile.getFullPathName(),
                                                 "--size", "400x300", "--click", "50,60", "--key", "Return",
                                                 "--click", "330,240", "--out", out.getFullPathName() }, 0));
    // A hang guard beyond the screen lock's own: snap waits for the lock while another test's
    // window holds it (parallel tests hold it for minutes on a loaded machine).
    ASSERT_TRUE (snap.waitForProcessToFinish (900000)) << "snap hung";

    const auto shot = juce::ImageFileFormat::loadFrom (out);
    ASSERT_TRUE (shot.isValid()) << out.getFullPathName() << " was not written";
    EXPECT_EQ (shot.getBounds(), juce::Rectangle<int> (400, 300));
    EXPECT_EQ (mostCommonColour (shot), rgb (FixtureClicks::backgroundArgb));
    // Only the last click's marker shows, where it was aimed.
    EXPECT_EQ (rgb (shot.getPixelAt (330, 240)), rgb (FixtureClicks::markerArgb));
    EXPECT_EQ (rgb (shot.getPixelAt (50, 60)), rgb (FixtureClicks::backgroundArgb));

    // The tally: the three restored clicks and the two made, no more.
    using namespace FixtureClicks;
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (rgb (shot.getPixelAt (tallyStep * (i + 1) + tallySize / 2, tallyStep + tallySize / 2)),
                   rgb (i < 5 ? markerArgb : backgroundArgb)) << "tally square " << i;
}

// The editors' shared controls as the two plug-ins show them: each build carries its own palette,
// which differs from the other only in the background and its copies.
TEST (EditorWindow, theSharedControlsShowEachPluginsPalette)
{
    KORVEL_SKIP_WITHOUT_DISPLAY();

    struct Build
    {
        const char* name;
        const char* file;
        juce::uint32 background;
    };
    const Build builds[] = { { "leader", KorvelTest::Built::fixtureGalleryLeaderVst3, 0xff373644 },
                             { "follower", KorvelTest::Built::fixtureGalleryFollowerVst3, 0xff403643 } };

    // Design points of the gallery: its own background below the controls, a dialog panel's
    // margin beside the scanner's bar, inside the tooltip's bubble, inside the level bar.
    const juce::Point<int> page { 250, 690 }, panel { 575, 100 }, bubble { 200, 390 }, bar { 372, 260 };

    for (const auto& build : builds)
    {
        SCOPED_TRACE (build.name);
        KorvelTest::freshDataFolder();
        auto hosted = openEditorOf (juce::File (build.file));
        ASSERT_NE (hosted.window, nullptr);
        auto shot = hosted.window->screenshot ([&] (const juce::Image& image)
                                               { return rgb (image.getPixelAt (page.x, page.y)) == rgb (build.background); });
        KorvelTest::keepArtefact (shot, juce::String ("gallery-") + build.name);

        EXPECT_EQ (rgb (shot.getPixelAt (page.x, page.y)), rgb (build.background));
        EXPECT_EQ (rgb (shot.getPixelAt (panel.x, panel.y)), rgb (build.background));
        EXPECT_EQ (rgb (shot.getPixelAt (bubble.x, bubble.y)), rgb (Theme::tooltipBackground));
        EXPECT_EQ (rgb (shot.getPixelAt (bar.x, bar.y)), rgb (0xffd9d9d9u));

        // The context menu over the editor, to be looked at.
        hosted.window->click ({ 120, 514 });
        KorvelTest::keepArtefact (hosted.window->screenshot(), juce::String ("gallery-") + build.name + "-menu");
    }
}
