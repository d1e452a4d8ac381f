// The window both plug-ins' editors are built in.
#include "TestSupport.h"

#include "GUI/ControlTestSupport.h"
#include "GUI/EditorFrame.h"
#include "GUI/XEventDrain.h"
#include "PluginProcessor.h"
#include "XScreen.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{
// The corners of the top strip and the middle of an empty view, where only the background shows
// (the Leader's view draws its bottom strip and an emblem over it).
void expectFrameLook (juce::Component& editor, bool withView = false)
{
    EXPECT_EQ (editor.getWidth(), 500);
    EXPECT_EQ (editor.getHeight(), 621);

    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    ASSERT_EQ (image.getWidth(), 500);
    const std::vector<std::pair<int, int>> points = withView ? std::vector<std::pair<int, int>> { { 0, 0 }, { 499, 0 }, { 60, 300 }, { 440, 300 } }
                                                             : std::vector<std::pair<int, int>> { { 0, 0 }, { 499, 0 }, { 250, 310 }, { 0, 620 }, { 499, 620 } };
    for (auto [x, y] : points)
        EXPECT_EQ (image.getPixelAt (x, y).getARGB(), 0xff373644u) << x << "," << y;
}
} // namespace

TEST (EditorFrame, theLeadersEditorHasTheDesignSizeAndPaintsItsBackground)
{
    KorvelTest::freshDataFolder();
    auto processor = std::make_unique<Leader::KorvelAudioProcessor>();
    ASSERT_TRUE (processor->hasEditor());

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditor());
    ASSERT_NE (editor, nullptr);
    EXPECT_NE (dynamic_cast<EditorFrame*> (editor.get()), nullptr);
    expectFrameLook (*editor, true);

    editor.reset();
    processor.reset();
}

// An X event that came while the message thread waited for a reply of the X server's stays in
// Xlib's queue, off the connection the framework's loop waits on: it is handled while a window
// of ours shows, though nothing more comes from the server (a click's release, a focus).
TEST (EditorFrame, anEventXlibReadDuringAReplyIsHandledThoughNothingMoreArrives)
{
    KORVEL_NEEDS_DISPLAY();
    struct Closable : juce::Component
    {
        void userTriedToCloseWindow() override { asked = true; }
        bool asked = false;
    } window;
    juce::SharedResourcePointer<XEventDrain> drain;
    window.setSize (120, 80);
    window.addToDesktop (juce::ComponentPeer::windowHasCloseButton);
    auto* peer = window.getPeer();
    ASSERT_NE (peer, nullptr);

    // Sent from the harness's connection, not the framework's.
    ASSERT_TRUE (KorvelTest::XScreen::available());
    KorvelTest::XScreen::requestClose (peer->getNativeHandle());
    // A question on the framework's own connection: its reply comes after the event, which
    // Xlib reads on the way.
    peer->isFocused();

    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return window.asked; })) << "the close request waits in Xlib's queue";
}
