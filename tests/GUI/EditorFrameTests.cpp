// The window both plug-ins' editors are built in.
#include "TestSupport.h"

#include "GUI/ControlTestSupport.h"
#include "GUI/EditorFrame.h"
#include "GUI/XEventDrain.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

#include <X11/Xlib.h> // last: its macros meet no other header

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

    auto* other = XOpenDisplay (nullptr);
    ASSERT_NE (other, nullptr);
    XEvent close {};
    close.xclient.type = ClientMessage;
    close.xclient.window = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();
    close.xclient.message_type = XInternAtom (other, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = (long) XInternAtom (other, "WM_DELETE_WINDOW", False);
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent (other, close.xclient.window, False, NoEventMask, &close);
    XSync (other, False);
    // A question on the framework's own connection: its reply comes after the event, which
    // Xlib reads on the way.
    peer->isFocused();
    XCloseDisplay (other);

    EXPECT_TRUE (ControlTest::pumpUntil ([&] { return window.asked; })) << "the close request waits in Xlib's queue";
}
