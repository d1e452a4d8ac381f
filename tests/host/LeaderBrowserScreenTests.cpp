// The built Leader's plug-in browser on the X display, driven by real clicks and keys: the rescans
// a user starts from it with the scanner panel's progress over the editor, broken plug-ins ending
// in the ignore list while the Leader plays on, and what a search and the favourites show.
#include "TestSupport.h"

#include "Browser/BrowserLists.h"
#include "GUI/ControlTestSupport.h"
#include "GUI/Dialogs.h"
#include "Pelvet/ProbeSupport.h"
#include "PluginHost.h"
#include "Preferences/Preferences.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

namespace
{
using KorvelTest::EditorWindow;
using KorvelTest::PluginHost;

constexpr int scanGuardMs = 120000;

// Design points of the editor at 500 x 621 (the browser lies 59 below the view's top).
const juce::Point<int> browserButton { 99 + 16, 574 + 16 };
const juce::Point<int> rescanNewButton { 251 + 54, 59 + 464 + 15 };
const juce::Point<int> rescanAllButton { 361 + 54, 59 + 464 + 15 };
juce::Point<int> categoryRow (int row) { return { 27 + 104, 59 + 75 + row * 46 + 23 }; }

/** Where the scanner panel's bar lies in an editor of the design size, found by drawing the panel
    here: its row, its extent and the colours of its filled and empty parts. */
struct Bar
{
    Bar()
    {
        Dialogs dialogs;
        dialogs.setBounds (0, 0, 500, 621);
        dialogs.showScanner ({});
        auto& panel = dialogs.getScannerDialog();
        fill = panel.barColour;
        panel.setProgress ("VST", 1.0f);
        const auto full = ControlTest::snapshot (dialogs);
        int best = 0;
        for (int y = 0; y < full.getHeight(); ++y)
        {
            int count = 0, first = -1, last = -1;
            for (int x = 0; x < full.getWidth(); ++x)
                if (ControlTest::near (full.getPixelAt (x, y), fill, 3))
                {
                    ++count;
                    first = first < 0 ? x : first;
                    last = x;
                }
            if (count > best)
            {
                best = count;
                row = y;
                extent = { first, last + 1 };
            }
        }
        panel.setProgress ("VST", 0.0f);
        track = ControlTest::snapshot (dialogs).getPixelAt (extent.getStart() + 2, row);
    }

    /** The filled part, 0..1. */
    float fraction (const juce::Image& image) const
    {
        int filled = 0;
        for (int x = extent.getStart(); x < extent.getEnd(); ++x)
            filled += ControlTest::near (image.getPixelAt (x, row), fill, 3) ? 1 : 0;
        return (float) filled / (float) extent.getLength();
    }

    /** Whether the panel shows at all, filled or not. */
    bool shows (const juce::Image& image) const
    {
        const auto left = image.getPixelAt (extent.getStart() + 2, row);
        return ControlTest::near (left, fill, 3) || ControlTest::near (left, track, 3);
    }

    juce::Colour fill, track;
    int row = -1;
    juce::Range<int> extent;
};

/** The tiles the plug-in list shows, counted down its rows (at most the eight that fit). */
int tilesShown (const juce::Image& image)
{
    const auto at = [&] (int row) { return image.getPixelAt (258, 59 + 75 + row * 46 + 23); };
    const auto tile = at (0);
    int count = 0;
    while (count < 8 && ControlTest::near (at (count), tile, 3))
        ++count;
    // Left of the tiles the list's own background shows: an empty list is that colour throughout.
    return ControlTest::near (tile, image.getPixelAt (245, 59 + 75 + 23), 3) ? 0 : count;
}

juce::StringArray ignored() { return KorvelTest::crLfLines (Sondrak::getIgnoreListFile()); }

juce::StringArray cachedNames()
{
    juce::Array<juce::PluginDescription> cached;
    Sondrak::loadCachedPlugins (cached);
    juce::StringArray names;
    for (const auto& d : cached)
        names.add (d.name);
    names.sort (true);
    return names;
}

void writeSearchPaths (const juce::File& vst, const juce::File& vst3)
{
    Preferences settings ("preferences.vrel");
    settings.tree.setProperty ("pluginSearchPath-0", vst.getFullPathName(), nullptr);
    settings.tree.setProperty ("pluginSearchPath-1", vst3.getFullPathName(), nullptr);
    settings.tree.setProperty ("pluginSearchPath-2", "", nullptr);
    ASSERT_TRUE (settings.save());
}
} // namespace

// "Rescan All", then "Rescan New" after more files arrived: each shows the scanner panel with its
// bar on its way while a hanging plug-in holds the scan, and ends with the good plug-ins in the
// cache and the crashing and hanging ones in the ignore list, the Leader playing throughout.
TEST (LeaderBrowserScreen, rescansFromTheBrowserShowTheirProgressAndIgnoreBrokenPluginsWhileTheLeaderPlays)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const auto data = KorvelTest::freshDataFolder();
    KorvelTest::installProbe();
    const auto vst = data.getChildFile ("vst"), vst3 = data.getChildFile ("vst3");
    KorvelTest::linkInto (vst, "FixtureCrash.so", juce::File (KorvelTest::Built::fixtureCrashVst2));
    KorvelTest::linkInto (vst, "FixtureHang.so", juce::File (KorvelTest::Built::fixtureHangVst2));
    KorvelTest::linkInto (vst3, juce::File (KorvelTest::Built::fixtureGainVst3).getFileName(), juce::File (KorvelTest::Built::fixtureGainVst3));
    writeSearchPaths (vst, vst3);
    const Bar bar;
    ASSERT_GT (bar.extent.getLength(), 100);

    juce::String error;
    auto host = PluginHost::load (KorvelTest::leaderVst3(), error, 48000.0, 256);
    ASSERT_NE (host, nullptr) << error;
    host->startAudio();
    auto* window = host->openEditor (error);
    ASSERT_NE (window, nullptr) << error;
    ASSERT_EQ (window->size(), juce::Rectangle<int> (500, 621));
    window->click (browserButton);

    const auto vstKey = [&] (const char* name) { return Sondrak::makeIgnoreKey ("VST", vst.getChildFile (name).getFullPathName()); };
    struct Step { const char* name; juce::Point<int> button; const char* newHang; juce::StringArray cached; };
    const Step steps[] { { "rescan-all", rescanAllButton, "FixtureHang.so", { "Fixture Gain" } },
                         { "rescan-new", rescanNewButton, "FixtureHang2.so", { "Fixture Gain", "Fixture Latency" } } };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        if (step.button == rescanNewButton)
        {
            KorvelTest::linkInto (vst, step.newHang, juce::File (KorvelTest::Built::fixtureHangVst2));
            const juce::File latency (KorvelTest::Built::fixtureLatencyVst3);
            KorvelTest::linkInto (vst3, latency.getFileName(), latency);
        }
        const int blocksBefore = host->blocksProcessed();
        window->click (step.button);
        const auto during = window->screenshot ([&] (const juce::Image& image)
        {
            const auto f = bar.fraction (image);
            return f > 0.05f && f < 0.95f;
        });
        KorvelTest::keepArtefact (during, juce::String ("leader-browser-") + step.name + "-scanning");
        const auto f = bar.fraction (during);
        EXPECT_TRUE (f > 0.05f && f < 0.95f) << "the bar part of the way while the hanging plug-in holds the scan: " << f;

        const auto after = window->screenshot ([&] (const juce::Image& image) { return ! bar.shows (image); });
        KorvelTest::keepArtefact (after, juce::String ("leader-browser-") + step.name + "-done");
        EXPECT_FALSE (bar.shows (after)) << "the panel goes when the scan ends";
        EXPECT_TRUE (PluginHost::waitUntil ([&] { return cachedNames() == step.cached; }, scanGuardMs))
            << cachedNames().joinIntoString (", ");
        for (const auto* name : { "FixtureCrash.so", step.newHang })
            EXPECT_TRUE (ignored().contains (vstKey (name))) << name;
        EXPECT_TRUE (host->isAudioRunning());
        EXPECT_GT (host->blocksProcessed(), blocksBefore) << "the Leader played on through the scan";
    }
    host->closeEditor();
    host->stopAudio();
}

// What a musician sees of the Debian plug-ins: a search for "reverb", then the favourites (the
// reverbs, starred beforehand in the shared settings).
TEST (LeaderBrowserScreen, aSearchAndTheFavouritesOverTheDebianPlugins)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    KorvelTest::freshDataFolder();
    const juce::StringArray files { "/usr/lib/lxvst/DragonflyHallReverb-vst.so", "/usr/lib/lxvst/DragonflyPlateReverb-vst.so",
                                    "/usr/lib/lxvst/DragonflyRoomReverb-vst.so", "/usr/lib/lxvst/DragonflyEarlyReflections-vst.so",
                                    "/usr/lib/vst/lsp-plugins/compressor-stereo.so", "/usr/lib/vst/lsp-plugins/para-equalizer-x16-stereo.so",
                                    "/usr/lib/vst/lsp-plugins/impulse-reverb-stereo.so", "/usr/lib/vst/lsp-plugins/limiter-stereo.so",
                                    "/usr/lib/vst/lsp-plugins/gate-stereo.so", "/usr/lib/vst/lsp-plugins/comp-delay-stereo.so",
                                    "/usr/lib/vst/ZynReverb.so", "/usr/lib/vst/ZynEcho.so", "/usr/lib/vst/ZynChorus.so" };
    const auto described = KorvelTest::describeInstalledVst2 (files);
    if (described.size() < 4)
        GTEST_SKIP() << "the Debian plug-ins are not installed";
    ASSERT_TRUE (Sondrak::saveCachedPlugins (described));

    juce::StringArray reverbs;
    {
        Preferences settings ("preferences.vrel");
        BrowserLists lists (settings.tree, {});
        for (const auto& d : described)
            if (d.descriptiveName.containsIgnoreCase ("reverb"))
            {
                lists.toggleFavourite (d.createIdentifierString());
                reverbs.add (d.descriptiveName);
            }
        ASSERT_TRUE (settings.save());
    }
    ASSERT_FALSE (reverbs.isEmpty());

    juce::String error;
    auto host = PluginHost::load (KorvelTest::leaderVst3(), error, 48000.0, 256);
    ASSERT_NE (host, nullptr) << error;
    auto* window = host->openEditor (error);
    ASSERT_NE (window, nullptr) << error;
    window->click (browserButton);
    const auto showing = [] (int tiles) { return [tiles] (const juce::Image& image) { return tilesShown (image) == tiles; }; };
    const auto all = window->screenshot (showing (std::min (8, described.size())));
    EXPECT_EQ (tilesShown (all), std::min (8, described.size()));

    // The search field has the keyboard focus as the browser shows.
    for (const auto* key : { "r", "e", "v", "Shift+e", "r", "b" })
        ASSERT_TRUE (window->pressKeys (key));
    const auto search = window->screenshot (showing (std::min (8, reverbs.size())));
    KorvelTest::keepArtefact (search, "leader-browser-search-reverb");
    EXPECT_EQ (tilesShown (search), std::min (8, reverbs.size()));

    ASSERT_TRUE (window->pressKeys ("Control+a") && window->pressKeys ("BackSpace"));
    window->screenshot (showing (std::min (8, described.size())));
    window->click (categoryRow (1));
    const auto favourites = window->screenshot (showing (std::min (8, reverbs.size())));
    KorvelTest::keepArtefact (favourites, "leader-browser-favourites");
    EXPECT_EQ (tilesShown (favourites), std::min (8, reverbs.size()));
    host->closeEditor();
}

// The editor takes the keys only from the user's clicks into it: the click that opens the
// browser gives them to its search field, a click on the host's toolbar in the same window or on
// the host's other window gives them back to the host at once, the pointer resting over the
// editor takes nothing, and one click into the search field takes them again.
TEST (LeaderBrowserScreen, theSearchTakesTheKeysOnlyAfterAClickIntoItAndAClickOnTheHostGivesThemBack)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    KorvelTest::freshDataFolder();
    juce::Array<juce::PluginDescription> described;
    for (const auto* file : { KorvelTest::Built::fixtureGainVst3, KorvelTest::Built::fixtureLatencyVst3 })
        described.add (KorvelTest::describeVst3 (file));
    ASSERT_TRUE (Sondrak::saveCachedPlugins (described));

    juce::String error;
    auto host = PluginHost::load (KorvelTest::leaderVst3(), error, 48000.0, 256);
    ASSERT_NE (host, nullptr) << error;
    auto* window = host->openEditor (error);
    ASSERT_NE (window, nullptr) << error;
    window->screenshot();
    const auto showing = [] (int tiles) { return [tiles] (const juce::Image& image) { return tilesShown (image) == tiles; }; };
    const auto type = [&] (const juce::StringArray& keys)
    {
        for (const auto& key : keys)
            ASSERT_TRUE (window->pressKeys (key));
    };
    using HostField = EditorWindow::HostField;
    // The pointer rests on the search field, not on a tile (a hovered tile changes its colour).
    const juce::Point<int> searchField { 250, 59 + 30 }, overTheSearch { 300, 59 + 30 };

    window->click (browserButton);
    EXPECT_EQ (tilesShown (window->screenshot (showing (2))), 2);
    ASSERT_TRUE (window->waitUntilEditorHasTheKeys());
    ASSERT_NO_FATAL_FAILURE (type ({ "a", "b", "c", "space", "d", "e", "f" }));
    EXPECT_EQ (tilesShown (window->screenshot (showing (0))), 0) << "the search never got \"abc def\"";
    ASSERT_NO_FATAL_FAILURE (type ({ "Control+a", "BackSpace" }));
    EXPECT_EQ (tilesShown (window->screenshot (showing (2))), 2);
    EXPECT_EQ (window->hostText (HostField::toolbar), "");

    // The host's toolbar clicked, the pointer then resting over the editor.
    window->clickHost (HostField::toolbar);
    window->hover (overTheSearch);
    ASSERT_NO_FATAL_FAILURE (type ({ "space", "x", "y", "z" }));
    EXPECT_TRUE (window->waitForHostText (HostField::toolbar, " xyz")) << "the host's field holds \"" << window->hostText (HostField::toolbar) << "\"";
    const auto afterHost = window->screenshot();
    KorvelTest::keepArtefact (afterHost, "leader-browser-keys-to-the-host");
    EXPECT_EQ (tilesShown (afterHost), 2) << "the search took keys it was never given";

    // One click into the search field.
    window->click (searchField);
    ASSERT_TRUE (window->waitUntilEditorHasTheKeys());
    ASSERT_NO_FATAL_FAILURE (type ({ "g", "a", "i", "n" }));
    EXPECT_EQ (tilesShown (window->screenshot (showing (1))), 1) << "the search never got \"gain\"";
    EXPECT_EQ (window->hostText (HostField::toolbar), " xyz");

    // The host's other window clicked, the pointer then over the editor again.
    window->clickHost (HostField::otherWindow);
    window->hover (overTheSearch);
    ASSERT_NO_FATAL_FAILURE (type ({ "BackSpace", "q" }));
    EXPECT_TRUE (window->waitForHostText (HostField::otherWindow, "q")) << "the host's window holds \"" << window->hostText (HostField::otherWindow) << "\"";
    EXPECT_EQ (tilesShown (window->screenshot()), 1) << "the search took keys after the host's window was clicked";
    host->closeEditor();
}
