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
#include "XScreen.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
using KorvelTest::EditorWindow;
using KorvelTest::PluginHost;

using KorvelTest::nearOnScreen;

juce::PluginDescription describe (const juce::String& path)
{
    juce::OwnedArray<juce::PluginDescription> found;
    if (path.endsWith (".vst3"))
        juce::VST3PluginFormat().findAllTypesForFile (found, path);
    else
        juce::VSTPluginFormat().findAllTypesForFile (found, path);
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}

/** A Leader's state with that plug-in in slot 0, in a fresh data folder whose cache knows it;
    empty when the plug-in cannot be had. */
juce::MemoryBlock leaderHosting (const juce::PluginDescription& description)
{
    KorvelTest::freshDataFolder();
    Sondrak::saveCachedPlugins ({ description });
    auto leader = std::make_unique<Leader::KorvelAudioProcessor>();
    leader->prepareToPlay (48000.0, 256);
    if (! leader->getModuleManager().addModule (0, description.uniqueId))
        return {};
    KorvelTest::runPostedMessages();
    juce::MemoryBlock state;
    leader->getStateInformation (state);
    return KorvelTest::withoutRegistration (state);
}

/** Where the Leader's saved state puts slot 0's window, (-1, -1) while it was never placed. */
juce::Point<int> storedWindowPosition (PluginHost& host)
{
    const auto root = BinaryXml::decode (KorvelTest::pluginStateIn (host.getState()));
    std::function<const juce::XmlElement* (const juce::XmlElement&)> find = [&] (const juce::XmlElement& e) -> const juce::XmlElement*
    {
        if (e.hasTagName ("module") && e.hasAttribute ("window_x"))
            return &e;
        for (auto* child : e.getChildIterator())
            if (auto* found = find (*child))
                return found;
        return nullptr;
    };
    if (root == nullptr)
        return { -1, -1 };
    if (auto* module = find (*root))
        return { module->getIntAttribute ("window_x", -1), module->getIntAttribute ("window_y", -1) };
    return { -1, -1 };
}

int distinctColours (const juce::Image& image, juce::Rectangle<int> area)
{
    std::set<juce::uint32> colours;
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); y += 2)
        for (int x = area.getX(); x < area.getRight(); x += 2)
            colours.insert (image.getPixelAt (x, y).getARGB() & 0xf0f0f0u);
    return (int) colours.size();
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
    const auto description = describe (plugin.getFullPathName());
    if (description.uniqueId == 0)
        GTEST_SKIP() << plugin.getFullPathName() << " is not installed";
    const auto state = leaderHosting (description);
    ASSERT_FALSE (state.isEmpty());

    juce::String error;
    auto host = PluginHost::load (KorvelTest::leaderVst3(), error, 48000.0, 256);
    ASSERT_NE (host, nullptr) << error;
    host->setState (KorvelTest::withPluginState (host->getState(), state));
    auto* leaderWindow = host->openEditor (error);
    ASSERT_NE (leaderWindow, nullptr) << error;
    const juce::Point<int> slotBody (24 + 23 + 120, 59 + 75 + 4); // above the name's text
    leaderWindow->screenshot ([&] (const juce::Image& image)
    {
        const auto c = image.getPixelAt (slotBody.x, slotBody.y);
        return nearOnScreen (c, Theme::slotBackground) || nearOnScreen (c, Theme::slotHover);
    });
    ASSERT_EQ (storedWindowPosition (*host), juce::Point<int> (-1, -1));

    leaderWindow->click (slotBody);
    juce::Point<int> at;
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return (at = storedWindowPosition (*host)) != juce::Point<int> (-1, -1); }, 60000))
        << "the window never placed itself";

    const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE (primary, nullptr);
    const int titleH = 26, border = 1, bw = (int) ((float) (titleH - border) * 1.2f);
    const juce::Rectangle<int> below (at, primary->totalArea.getBottomRight());

    // The title bar is the window's background colour across its whole width (its ink lies
    // lower), so a row near its top tells the window's width; the plug-in's pixels lie below it.
    juce::Image shot;
    int width = 0;
    const auto titleBarWidth = [&]
    {
        int x = border;
        while (x < shot.getWidth() && nearOnScreen (shot.getPixelAt (x, border + 2), Theme::windowBackground, 2))
            ++x;
        return x;
    };
    const auto inkIn = [&] (juce::Rectangle<int> area)
    {
        int ink = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                ink += nearOnScreen (shot.getPixelAt (x, y), Theme::windowButtonColour, 60) ? 1 : 0;
        return ink;
    };
    // A VST2 editor tells its size once it is open, and the window grows to it and lays its title
    // bar out again: the grab counts once two in a row agree and the close button sits at the
    // right end of the bar.
    juce::Image previous;
    const bool painted = PluginHost::waitUntil ([&]
    {
        previous = shot;
        shot = KorvelTest::XScreen::grab (below);
        width = titleBarWidth();
        const juce::Rectangle<int> editor (border + 2, border + titleH + 2, width - 2 * border - 4,
                                           juce::jmin (200, shot.getHeight() - titleH - 8));
        return width > 5 * bw && previous.isValid() && ControlTest::samePixels (previous, shot) && pluginPainted (shot, editor)
               && inkIn ({ width - border - bw + bw / 2 - 1, border, 3, titleH - border }) > 0;
    }, 60000);
    KorvelTest::keepArtefact (KorvelTest::XScreen::grab (primary->totalArea), "plugin-window-" + name);
    ASSERT_TRUE (painted) << "no title bar, or no plug-in pixels below it";
    if (expectedEditorSize.x > 0)
    {
        // A new window is centred on the primary display.
        EXPECT_EQ (width, expectedEditorSize.x + 2 * border);
        EXPECT_EQ (at, primary->userArea.getCentre() - expectedEditorSize / 2);
    }

    // Close and minimise at the right, each with its white stroke through the middle; "Learn" in
    // capitals left of them.
    for (int button : { 0, 1 })
        EXPECT_GT (inkIn ({ width - border - (button + 1) * bw + bw / 2 - 1, border, 3, titleH - border }), 0) << "button " << button;
    EXPECT_GT (inkIn ({ width - border - 4 * bw, border, 2 * bw, titleH - border }), 20) << "the Learn text";

    // Closing the Leader's editor takes the window with it.
    host->closeEditor();
    EXPECT_TRUE (PluginHost::waitUntil ([&]
    {
        shot = KorvelTest::XScreen::grab (below);
        return titleBarWidth() != width;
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
    expectPluginWindow ("fixture-clicks-vst3", juce::File (KORVEL_FIXTURE_CLICKS_VST3), { 320, 240 }, fixtureClicksPainted);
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
    // Dragonfly's editors: closing an lsp editor and unloading its plug-in at once under load
    // crashes lsp's own drawing thread, which this test is not about.
    const auto room = describe ("/usr/lib/lxvst/DragonflyRoomReverb-vst.so");
    const auto hall = describe ("/usr/lib/lxvst/DragonflyHallReverb-vst.so");
    const auto plate = describe ("/usr/lib/lxvst/DragonflyPlateReverb-vst.so");
    if (room.uniqueId == 0 || hall.uniqueId == 0 || plate.uniqueId == 0)
        GTEST_SKIP() << "dragonfly-reverb is not installed";
    juce::String error;
    auto lock = KorvelTest::ScreenLock::acquire (error);
    ASSERT_NE (lock, nullptr) << error;

    KorvelTest::freshDataFolder();
    Sondrak::saveCachedPlugins ({ room, hall, plate });
    auto leader = std::make_unique<Leader::KorvelAudioProcessor>();
    leader->prepareToPlay (48000.0, 256);
    auto& modules = leader->getModuleManager();
    for (const auto& d : { room, hall, plate })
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
