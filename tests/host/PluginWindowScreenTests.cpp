// The built Leader on the X display: a click on a slot opens the hosted plug-in's own editor in a
// window of ours, as a user sees it, and closing the Leader's editor takes the window away.
#include "TestSupport.h"

#include "GUI/ControlTestSupport.h"
#include "GUI/ExternalPluginWindow.h"
#include "GUI/Theme.h"
#include "PluginEditor.h"
#include "PluginHost.h"
#include "PluginProcessor.h"
#include "Platform/BinaryXml.h"
#include "Scan/Sondrak.h"
#include "ScreenLock.h"
#include "WindowRounds.h"
#include "XScreen.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
using KorvelTest::EditorWindow;
using KorvelTest::PluginHost;

using KorvelTest::nearOnScreen;

int distinctColours (const juce::Image& image, juce::Rectangle<int> area)
{
    std::set<juce::uint32> colours;
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); y += 2)
        for (int x = area.getX(); x < area.getRight(); x += 2)
            colours.insert (image.getPixelAt (x, y).getARGB() & 0xf0f0f0u);
    return (int) colours.size();
}

/** A hosted plug-in's window of ours as the screen shows it, found by its title. The title bar is the window's background colour across its whole width
    (its ink lies lower), so a row near its top tells the window's width; the plug-in's pixels
    lie below it. */
struct PluginWindowOnScreen
{
    static constexpr int titleH = 26, border = 1;
    const int bw = (int) ((float) (titleH - border) * 1.2f);

    juce::Point<int> at;
    juce::Displays::Display primary;
    juce::Image shot;
    int width = 0;
    bool painted = false;

    void* handle = nullptr; // the window on the X server

    /** Looks at the window where the X server has it now (a VST2 editor's late size centres it
        again). */
    void grab()
    {
        if (handle != nullptr && KorvelTest::XScreen::isViewable (handle))
            at = KorvelTest::XScreen::rootBoundsOf (handle).getPosition();
        shot = KorvelTest::XScreen::grab ({ at, primary.totalArea.getBottomRight() });
    }

    int titleBarWidth() const
    {
        int x = border;
        while (x < shot.getWidth() && nearOnScreen (shot.getPixelAt (x, border + 2), Theme::windowBackground, 2))
            ++x;
        return x;
    }

    int inkIn (juce::Rectangle<int> area) const
    {
        int ink = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                ink += nearOnScreen (shot.getPixelAt (x, y), Theme::windowButtonColour, 60) ? 1 : 0;
        return ink;
    }

    /** On the screen: the centre of "Learn" in the title bar, and a point of the plug-in's own
        editor, from its top left. */
    juce::Point<int> learnButton() const { return at + juce::Point<int> (width - border - 3 * bw, border + titleH / 2); }
    juce::Point<int> inEditor (juce::Point<int> p) const { return at + juce::Point<int> (border, border + titleH) + p; }
};

/** Opens the Leader's editor on the host and clicks its first slot, whose module's window (titled
    "<name> - 1") then shows; waits for the window's pixels, as pluginPainted sees them over its editor. */
void openFirstSlotsWindow (PluginHost& host, const std::function<bool (const juce::Image&, juce::Rectangle<int>)>& pluginPainted,
                           PluginWindowOnScreen& window)
{
    juce::String error;
    auto* leaderWindow = host.openEditor (error);
    ASSERT_NE (leaderWindow, nullptr) << error;
    const juce::Point<int> slotBody (24 + 23 + 120, 59 + 75 + 4); // above the name's text
    leaderWindow->screenshot ([&] (const juce::Image& image)
    {
        const auto c = image.getPixelAt (slotBody.x, slotBody.y);
        return nearOnScreen (c, Theme::slotBackground) || nearOnScreen (c, Theme::slotHover);
    });
    ASSERT_EQ (KorvelTest::storedWindowPosition (host), juce::Point<int> (-1, -1));

    leaderWindow->click (slotBody);
    // Found where the X server shows it: the record keeps only a place the user chose.
    ASSERT_TRUE (PluginHost::waitUntil ([&]
    {
        window.handle = KorvelTest::XScreen::findWindowTitled (" - 1");
        if (window.handle == nullptr || ! KorvelTest::XScreen::isViewable (window.handle))
            return false;
        window.at = KorvelTest::XScreen::rootBoundsOf (window.handle).getPosition();
        return true;
    }, 60000)) << "the window never showed";
    EXPECT_EQ (KorvelTest::storedWindowPosition (host), juce::Point<int> (-1, -1)) << "a place the user never chose went into the record";

    const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE (primary, nullptr);
    window.primary = *primary;

    // A VST2 editor tells its size once it is open, and the window grows to it and lays its title
    // bar out again: the grab counts once the title bar is the same in two in a row, with the
    // close button at its right end, and the plug-in's own pixels show below it. The editor
    // itself may animate (a reverb's display does), so only our own bar is asked to hold still.
    juce::Image previousBar;
    const auto bw = window.bw;
    const auto border = window.border, titleH = window.titleH;
    window.painted = PluginHost::waitUntil ([&]
    {
        window.grab();
        window.width = window.titleBarWidth();
        const auto bar = window.shot.getClippedImage ({ 0, 0, window.width + border, border + titleH });
        const bool barHeld = previousBar.isValid() && ControlTest::samePixels (previousBar, bar);
        previousBar = bar.createCopy();
        const juce::Rectangle<int> editor (border + 2, border + titleH + 2, window.width - 2 * border - 4,
                                           juce::jmin (200, window.shot.getHeight() - titleH - 8));
        return window.width > 5 * bw && barHeld && pluginPainted (window.shot, editor)
               && window.inkIn ({ window.width - border - bw + bw / 2 - 1, border, 3, titleH - border }) > 0;
    }, 60000);
}

/** What a user sees of the window: its title bar with the programs box at the left, "Learn",
    minimise and close at the right, and below it the plug-in's own pixels, checked by
    pluginPainted over the editor's area of the screenshot. */
void expectPluginWindow (const juce::String& name, const juce::File& plugin, juce::Point<int> expectedEditorSize,
                         std::function<bool (const juce::Image&, juce::Rectangle<int>)> pluginPainted)
{
    SCOPED_TRACE (name.toStdString());
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const auto description = KorvelTest::describePlugin (plugin.getFullPathName());
    if (description.uniqueId == 0)
        GTEST_SKIP() << plugin.getFullPathName() << " is not installed";
    const auto state = KorvelTest::leaderStateHosting ({ description });
    ASSERT_FALSE (state.isEmpty());

    juce::String error;
    auto host = KorvelTest::loadLeaderWithState (state, error);
    ASSERT_NE (host, nullptr) << error;
    PluginWindowOnScreen window;
    ASSERT_NO_FATAL_FAILURE (openFirstSlotsWindow (*host, pluginPainted, window));
    KorvelTest::keepArtefact (KorvelTest::XScreen::grab (window.primary.totalArea), "plugin-window-" + name);
    ASSERT_TRUE (window.painted) << "no title bar, or no plug-in pixels below it";
    const int width = window.width, border = window.border, titleH = window.titleH, bw = window.bw;
    if (expectedEditorSize.x > 0)
    {
        // A new window is centred on the primary display.
        EXPECT_EQ (width, expectedEditorSize.x + 2 * border);
        EXPECT_EQ (window.at, window.primary.userArea.getCentre() - expectedEditorSize / 2);
    }

    // Close and minimise at the right, each with its white stroke through the middle; "Learn" in
    // capitals left of them.
    for (int button : { 0, 1 })
        EXPECT_GT (window.inkIn ({ width - border - (button + 1) * bw + bw / 2 - 1, border, 3, titleH - border }), 0) << "button " << button;
    EXPECT_GT (window.inkIn ({ width - border - 4 * bw, border, 2 * bw, titleH - border }), 20) << "the Learn text";

    // Closing the Leader's editor takes the window with it.
    host->closeEditor();
    EXPECT_TRUE (PluginHost::waitUntil ([&]
    {
        window.grab();
        return window.titleBarWidth() != width;
    }, 60000)) << "the plug-in's window outlived the Leader's editor";
    host.reset();
}

bool fixtureClicksPainted (const juce::Image& shot, juce::Rectangle<int> editor)
{
    // The fixture fills its editor with its own green.
    const auto c = shot.getPixelAt (editor.getCentreX(), editor.getCentreY());
    return nearOnScreen (c, juce::Colour (0xff2a6f4eu), 4);
}

bool richPixels (const juce::Image& shot, juce::Rectangle<int> editor)
{
    // A real plug-in's editor: many colours, not the empty frame of one.
    return distinctColours (shot, editor) >= 24;
}
} // namespace

TEST (PluginWindowScreen, clickingASlotOpensAHostedJuceEditorInItsWindowAndClosingTheLeaderTakesItAway)
{
    expectPluginWindow ("fixture-clicks-vst3", juce::File (KorvelTest::Built::fixtureClicksVst3), { 320, 240 }, fixtureClicksPainted);
}

// Their own X11 editors, hosted through VST2 (left out of the ThreadSanitizer run: the framework's
// VST2 host takes its editor and plug-in locks in both orders for them).
TEST (PluginWindowScreen, aRealVst2PluginsOwnX11EditorShowsInItsWindow)
{
    for (const char* path : { "/usr/lib/vst/lsp-plugins/compressor-stereo.so", "/usr/lib/lxvst/DragonflyRoomReverb-vst.so" })
        expectPluginWindow (juce::File (path).getFileNameWithoutExtension(), juce::File (path), {}, richPixels);
}

TEST (PluginWindowScreen, aRealVst2PluginsWindowGoesWithItsModuleAndWithTheLeadersEditor)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    // Two lsp editors, whose own UI threads race a close before their first idle, and one of
    // Dragonfly's.
    const auto compressor = KorvelTest::describePlugin ("/usr/lib/vst/lsp-plugins/compressor-stereo.so");
    const auto equalizer = KorvelTest::describePlugin ("/usr/lib/vst/lsp-plugins/para-equalizer-x16-stereo.so");
    const auto room = KorvelTest::describePlugin ("/usr/lib/lxvst/DragonflyRoomReverb-vst.so");
    if (compressor.uniqueId == 0 || equalizer.uniqueId == 0 || room.uniqueId == 0)
        GTEST_SKIP() << "lsp-plugins-vst or dragonfly-reverb is not installed";
    juce::String error;
    auto lock = KorvelTest::ScreenLock::acquire (error);
    ASSERT_NE (lock, nullptr) << error;

    KorvelTest::freshDataFolder();
    Sondrak::saveCachedPlugins ({ compressor, equalizer, room });
    auto leader = std::make_unique<Leader::KorvelAudioProcessor>();
    leader->prepareToPlay (48000.0, 256);
    auto& modules = leader->getModuleManager();
    for (const auto& d : { compressor, equalizer, room })
        ASSERT_TRUE (modules.addModule (modules.getNumModules(), d.uniqueId));
    std::unique_ptr<juce::AudioProcessorEditor> editor (leader->createEditor());
    auto& view = dynamic_cast<Leader::KorvelAudioProcessorEditor&> (*editor).getContent().moduleView;
    const auto openWindows = [&]
    {
        int shown = 0;
        for (auto* slot : view.slots)
        {
            if (! slot->showsModule())
                continue;
            slot->openWindow();
            shown += slot->hasVisibleWindow() && slot->getWindow()->getContentComponent() != nullptr ? 1 : 0;
        }
        return shown;
    };
    const auto plugInWindows = [&]
    {
        int count = 0;
        for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
            count += dynamic_cast<ExternalPluginWindow*> (juce::Desktop::getInstance().getComponent (i)) != nullptr ? 1 : 0;
        return count;
    };
    const int before = plugInWindows();
    ASSERT_EQ (openWindows(), 3);
    // The editors' own windows are placed by jobs they post.
    ASSERT_TRUE (KorvelTest::runPostedMessages());
    ASSERT_TRUE (modules.removeModule (1));
    EXPECT_EQ (plugInWindows(), before + 2);
    ASSERT_TRUE (modules.removeModule (0));
    EXPECT_EQ (plugInWindows(), before + 1);
    editor.reset();
    EXPECT_EQ (plugInWindows(), before);
    leader.reset();
}

// lsp's VST2 editors opened and at once hidden (a shift-click on a slot twice), removed with their
// module, or taken by a restore of the chain, by real clicks on the built Leader's editor: the
// host neither crashes nor freezes (a few rounds; ./bench.sh windows runs hundreds).
TEST (PluginWindowScreen, lspEditorsOpenedAndAtOnceHiddenRemovedOrRestoredAwayLeaveTheHostRunning)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    juce::String error;
    bool skipped = false;
    auto rounds = KorvelTest::WindowRounds::start (error, skipped);
    if (skipped)
        GTEST_SKIP() << error;
    ASSERT_NE (rounds, nullptr) << error;
    using Kind = KorvelTest::WindowRounds::Kind;
    for (const auto kind : { Kind::hide, Kind::remove, Kind::restore })
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE (juce::String (KorvelTest::WindowRounds::name (kind)) + " round " + juce::String (round + 1));
            juce::String failure;
            EXPECT_TRUE (rounds->run (kind, round, failure)) << failure;
        }
}

// Learn as a user does it: "Learn" in the hosted plug-in's window, then a parameter moved in the
// plug-in's own editor fills the row; the host's macro then moves that parameter between the
// row's min and max, which the audio of the Leader and of a Follower shows.
TEST (PluginWindowScreen, learnInAPluginsWindowMapsTheParameterTheUserMovesThere)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const auto gain = KorvelTest::describeVst3 (KorvelTest::Built::fixtureGainVst3);
    ASSERT_NE (gain.uniqueId, 0);
    // Macro 1 chosen in the first row, which has no parameter yet: the first free row.
    const auto state = KorvelTest::leaderStateHosting ({ gain }, [] (Leader::KorvelAudioProcessor& leader)
    {
        leader.getModuleManager().setMacroMapping (0, 0, -1, -1, false);
    });
    ASSERT_FALSE (state.isEmpty());

    juce::String error;
    auto host = KorvelTest::loadLeaderWithState (state, error);
    ASSERT_NE (host, nullptr) << error;
    // The first row as the Leader's saved state holds it.
    const auto rowZero = [&]
    {
        MacroMappingRow row { -2, -2, -2 };
        const auto root = BinaryXml::decode (KorvelTest::pluginStateIn (host->getState()));
        std::function<void (const juce::XmlElement&)> find = [&] (const juce::XmlElement& e)
        {
            if (e.hasTagName ("globalMacro") && e.getIntAttribute ("index", -1) == 0)
                row = { e.getIntAttribute ("globalParameter", -2), e.getIntAttribute ("pluginInstance", -2),
                        e.getIntAttribute ("pluginParameter", -2) };
            for (auto* child : e.getChildIterator())
                find (*child);
        };
        if (root != nullptr)
            find (*root);
        return row;
    };
    ASSERT_EQ (rowZero(), (MacroMappingRow { 0, -1, -1 }));

    PluginWindowOnScreen window;
    ASSERT_NO_FATAL_FAILURE (openFirstSlotsWindow (*host, [] (const juce::Image& shot, juce::Rectangle<int> editor)
    {
        return distinctColours (shot, editor) >= 3; // the generic editor's slider over its background
    }, window));
    ASSERT_TRUE (window.painted) << "the fixture's window never showed";

    KorvelTest::XScreen::click (window.learnButton());
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return rowZero() == MacroMappingRow { 0, 'A', -1 }; }, 60000))
        << "Learn in the window gave the first free row its module";

    // The generic editor's one row: the gain's name at the left, its slider in the middle with
    // its thumb at the centre, the value's text at the right; a click on the slider's left part
    // sets the value there in one gesture.
    KorvelTest::XScreen::click (window.inEditor ({ window.width * 2 / 5, 20 }));
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return rowZero() == MacroMappingRow { 0, 'A', 0 }; }, 60000))
        << "the moved parameter was not learned: the row holds " << rowZero().pluginInstance << ", " << rowZero().pluginParameter;

    // Macro 1 now moves the gain (0..2) between the row's min and max, a quarter and three
    // quarters of its range, in the Leader and in a Follower of its group.
    auto follower = KorvelTest::loadFollowerOfTheOnlyLeader (error);
    ASSERT_NE (follower, nullptr) << error;
    host->setParameter ("Macro1_min", 0.25f);
    host->setParameter ("Macro1_max", 0.75f);
    for (const auto& [macro, gain] : { std::pair { 0.0f, 0.5f }, { 1.0f, 1.5f }, { 0.5f, 1.0f } })
    {
        SCOPED_TRACE (macro);
        host->setParameter ("Param1", macro);
        EXPECT_NEAR (host->gainOfASine(), gain, 0.01f);
        float followed = 0.0f;
        EXPECT_TRUE (PluginHost::waitUntil ([&] { return std::abs ((followed = follower->gainOfASine()) - gain) < 0.01f; }, 60000))
            << "the Follower's gain stayed at " << followed;
    }
    host->closeEditor();
}
