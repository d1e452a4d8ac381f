// The built Leader's editor on the X display with real plug-ins in its slots: what a user sees at
// the smallest, the design and the largest size.
#include "TestSupport.h"

#include "GUI/Theme.h"
#include "Net/Broadcast.h"
#include "Platform/BinaryXml.h"
#include "PluginEditor.h"
#include "PluginHost.h"
#include "PluginProcessor.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

namespace
{
using KorvelTest::EditorWindow;
using KorvelTest::PluginHost;

const char* const lspFiles[] = { "/usr/lib/vst/lsp-plugins/compressor-stereo.so", "/usr/lib/vst/lsp-plugins/gate-stereo.so",
                                 "/usr/lib/vst/lsp-plugins/comp-delay-stereo.so" };

using KorvelTest::nearOnScreen;

/** Three lsp plug-ins in the cache of a fresh data folder, and a Leader's state holding them:
    the second switched off, the third in parallel mode with its second row open. Empty when
    lsp-plugins-vst is not installed. */
juce::MemoryBlock threeLspModules (std::unique_ptr<Leader::KorvelAudioProcessor>* keepLeader = nullptr)
{
    juce::StringArray paths;
    for (auto* path : lspFiles)
        paths.add (path);
    const auto descriptions = KorvelTest::describeInstalledVst2 (paths);
    if (descriptions.size() != 3)
        return {};
    return KorvelTest::leaderStateHosting (descriptions, [] (Leader::KorvelAudioProcessor& leader)
    {
        auto& parameters = leader.getParameterManager();
        parameters.setValue ("A_power", 1.0f);
        parameters.setValue ("B_power", 0.0f);
        parameters.setValue ("C_power", 1.0f);
        parameters.setValue ("C_parallel", 1.0f);
        parameters.setValue ("C_parallel_menu", 1.0f);
    }, keepLeader);
}

/** Where the design point lies in an editor of that height. */
juce::Point<int> at (juce::Point<int> design, int height)
{
    const float scale = juce::jlimit (0.75f, 2.0f, (float) height / 621.0f);
    return (design.toFloat() * scale).toInt();
}

/** A slot's body: the pointer of an earlier test may rest on it. */
bool slotBodyColour (juce::Colour c)
{
    return nearOnScreen (c, Theme::slotBackground) || nearOnScreen (c, Theme::slotHover);
}

// Design points of the slots' bodies (the slot group lies 59 below the view's top).
const juce::Point<int> slotBody[] = { { 24 + 23 + 120, 59 + 75 + 4 }, { 24 + 23 + 120, 59 + 123 + 4 }, { 24 + 23 + 120, 59 + 171 + 4 } };

void expectThreeSlots (const juce::Image& shot)
{
    const int h = shot.getHeight();
    for (const auto& p : slotBody)
        EXPECT_TRUE (slotBodyColour (shot.getPixelAt (at (p, h).x, at (p, h).y))) << p.toString() << " at height " << h;
    // Above the first slot and between the strips: the background.
    EXPECT_TRUE (nearOnScreen (shot.getPixelAt (at ({ 250, 59 + 60 }, h).x, at ({ 250, 59 + 60 }, h).y), Theme::background));
    // The bottom strip.
    EXPECT_TRUE (nearOnScreen (shot.getPixelAt (at ({ 60, 615 }, h).x, at ({ 60, 615 }, h).y), Theme::panel));
}
} // namespace

TEST (LeaderEditorScreen, threeRealPluginsOneOffOneInParallelAtTheSmallestDesignAndLargestSizes)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const auto state = threeLspModules();
    if (state.isEmpty())
        GTEST_SKIP() << "lsp-plugins-vst is not installed";

    // The test display is 1200 pixels high, so the largest size is drawn in this process: the
    // same editor with the same plug-ins in its slots.
    for (auto [width, height] : { std::pair { 375, 465 }, { 500, 621 } })
    {
        SCOPED_TRACE (juce::String (width) + "x" + juce::String (height));
        juce::String error;
        auto host = KorvelTest::loadLeaderWithState (state, error);
        ASSERT_NE (host, nullptr) << error;
        auto* window = host->openEditor (error);
        ASSERT_NE (window, nullptr) << error;
        const auto taken = window->resize (width, height);
        // The fixed aspect ratio makes the smallest window 375 x 466 (465.75 rounded).
        ASSERT_EQ (taken.getWidth(), width);
        ASSERT_NEAR (taken.getHeight(), height, 1);
        const auto shot = window->screenshot ([height = taken.getHeight()] (const juce::Image& image)
        {
            const auto p = at (slotBody[2], height);
            return image.getHeight() == height && slotBodyColour (image.getPixelAt (p.x, p.y));
        });
        KorvelTest::keepArtefact (shot, "leader-three-lsp-" + juce::String (width) + "x" + juce::String (height));
        ASSERT_EQ (shot.getBounds(), taken);
        expectThreeSlots (shot);
        host->closeEditor();
    }

    std::unique_ptr<Leader::KorvelAudioProcessor> leader;
    ASSERT_FALSE (threeLspModules (&leader).isEmpty());
    std::unique_ptr<Leader::KorvelAudioProcessorEditor> editor (dynamic_cast<Leader::KorvelAudioProcessorEditor*> (leader->createEditor()));
    ASSERT_NE (editor, nullptr);
    editor->setSize (1000, 1242);
    auto& view = editor->getContent().moduleView;
    ASSERT_TRUE (PluginHost::waitUntil ([&]
    {
        for (auto* slot : view.slots)
            if (slot->animator.isAnimating (slot))
                return false;
        return view.slots[2]->getHeight() == 80;
    }, 30000));
    const auto shot = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    KorvelTest::keepArtefact (shot, "leader-three-lsp-1000x1242");
    ASSERT_EQ (shot.getBounds(), juce::Rectangle<int> (1000, 1242));
    expectThreeSlots (shot);
    // The parallel slot's marker, and its open second row below it.
    EXPECT_TRUE (nearOnScreen (shot.getPixelAt (at ({ 24 + 23 + 406 - 10 + 2, 59 + 171 + 6 + 2 }, 1242).x,
                                        at ({ 24 + 23 + 406 - 10 + 2, 59 + 171 + 6 + 2 }, 1242).y), Theme::slotMarker, 40));
    editor.reset();
}

TEST (LeaderEditorScreen, theMacroTableShowsThreeMappedRowsOfRealPlugins)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    std::unique_ptr<Leader::KorvelAudioProcessor> leader;
    if (threeLspModules (&leader).isEmpty())
        GTEST_SKIP() << "lsp-plugins-vst is not installed";
    auto& modules = leader->getModuleManager();
    const struct
    {
        int macro, letter, parameter;
    } rows[] = { { 0, 'A', 3 }, { 2, 'B', 5 }, { 9, 'C', 1 } };
    for (int r = 0; r < 3; ++r)
        modules.setMacroMapping (r, rows[r].macro, rows[r].letter, rows[r].parameter, true);
    leader->getParameterManager().setValue ("Macro2_min", 0.29f);
    leader->getParameterManager().setValue ("Macro2_max", 0.75f);
    KorvelTest::runPostedMessages();
    juce::MemoryBlock saved;
    leader->getStateInformation (saved);
    const auto state = KorvelTest::withoutRegistration (saved);
    juce::StringArray expectedNames;
    for (int r = 0; r < 3; ++r)
        expectedNames.add (modules.getParameterNames (r)[rows[r].parameter]);
    leader.reset();

    juce::String error;
    auto host = KorvelTest::loadLeaderWithState (state, error);
    ASSERT_NE (host, nullptr) << error;
    auto* window = host->openEditor (error);
    ASSERT_NE (window, nullptr) << error;
    window->click ({ 367 + 16, 574 + 16 }); // the Macros button

    // The table's first row lies at 59 + (501 - 398) / 2 - 4 + 22 in the editor, 52 high; its
    // background is the row artwork, not the page's. The slots shown before are a few steps
    // from the artwork's colour: the wait ends on the artwork's own.
    const int rowTop = 59 + (501 - 398) / 2 - 4 + 22;
    const juce::Point<int> rowArtwork { 44 + 3 + 72 + 45, rowTop + 10 };
    const auto shot = window->screenshot ([&] (const juce::Image& image)
    {
        return nearOnScreen (image.getPixelAt (rowArtwork.x, rowArtwork.y), juce::Colour (0xff43424f), 4);
    });
    KorvelTest::keepArtefact (shot, "leader-macro-table-three-rows");
    EXPECT_TRUE (nearOnScreen (shot.getPixelAt (rowArtwork.x, rowArtwork.y), juce::Colour (0xff43424f), 4));

    // A mapped row's Parameter cell shows the parameter's name, an unmapped one only "-".
    const auto textPixels = [&] (int row)
    {
        int count = 0;
        for (int y = rowTop + row * 52 + 10; y < rowTop + row * 52 + 42; ++y)
            for (int x = 44 + 3 + 72 + 91 + 4; x < 44 + 3 + 72 + 91 + 87; ++x)
                count += shot.getPixelAt (x, y).getBrightness() > 0.7f ? 1 : 0;
        return count;
    };
    const int unmapped = textPixels (3);
    for (int r = 0; r < 3; ++r)
        EXPECT_GT (textPixels (r), unmapped + 20) << "row " << r + 1 << " shows " << expectedNames[r];
    host->closeEditor();
}

namespace
{
/** The list name in the Leader's saved state and in the registry's only entry ("" when absent). */
juce::String savedListName (PluginHost& leader)
{
    const auto root = BinaryXml::decode (KorvelTest::pluginStateIn (leader.getState()));
    return root != nullptr ? root->getStringAttribute ("name") : juce::String();
}

juce::String registeredListName()
{
    const auto entries = Net::Broadcast().getEntries();
    return entries.size() == 1 ? entries.getFirst().name : juce::String();
}
} // namespace

// The pencil shows beside the list name (16 px, centred in the 200 px field at (150, 19) of the
// slot group) under the pointer; a name typed after it is committed by a click anywhere else in the view or Return,
// once, into the state and the registry, and the next pencil click renames again.
TEST (LeaderEditorScreen, aListNameTypedAfterThePencilIsCommittedByAClickAnywhereElse)
{
    if (! EditorWindow::displayAvailable())
        GTEST_SKIP() << "no X display";
    const auto gain = KorvelTest::describeVst3 (KorvelTest::Built::fixtureGainVst3);
    ASSERT_NE (gain.uniqueId, 0);
    const auto state = KorvelTest::leaderStateHosting ({ gain });
    ASSERT_FALSE (state.isEmpty());
    juce::String error;
    auto leader = KorvelTest::loadLeaderWithState (state, error);
    ASSERT_NE (leader, nullptr) << error;
    auto* window = leader->openEditor (error);
    ASSERT_NE (window, nullptr) << error;
    window->screenshot();

    const juce::Font nameFont = juce::Font (Theme::fontRegular).withHeight (16.0f);
    struct Case
    {
        const char* where;
        juce::Point<int> click; // (0, 0): Return instead
        const char* name;
    };
    const Case cases[] = {
        { "Return", {}, "vox" },
        { "a slot", slotBody[0], "bass" },
        { "the empty area below the slots", { 250, 320 }, "keys" },
        { "the folded macro strip", { 100, 552 }, "drums" },
        { "the bottom strip", { 60, 615 }, "pads" },
    };
    juce::String current = savedListName (*leader);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.where);
        const auto pencil = juce::Point<int> (250 + juce::roundToInt (nameFont.getStringWidthFloat (current) / 2.0f) + 17, 59 + 30);
        window->click (pencil);
        ASSERT_TRUE (window->waitUntilEditorHasTheKeys());
        for (auto letter : juce::String (c.name))
            ASSERT_TRUE (window->pressKeys (juce::String::charToString (letter)));
        if (c.click == juce::Point<int>())
            window->pressKeys ("Return");
        else
            window->click (c.click);
        EXPECT_TRUE (PluginHost::waitUntil ([&] { return savedListName (*leader) == c.name && registeredListName() == c.name; }, 20000))
            << "saved \"" << savedListName (*leader) << "\", registered \"" << registeredListName() << "\"";
        current = savedListName (*leader);
    }
    KorvelTest::keepArtefact (window->screenshot(), "leader-list-name-committed");
    EXPECT_EQ (window->hostText (EditorWindow::HostField::toolbar), "") << "keys typed into the list name reached the host";
    leader->closeEditor();
}
