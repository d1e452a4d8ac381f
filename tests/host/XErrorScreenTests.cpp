// The built Leader in a host whose X error handler ends the program on any error it is given,
// as a GTK host's does: an error of the plug-in's own X connection never reaches that handler,
// an error of the host's own connections still does, and the handler is the host's again once
// the plug-in has gone.
// The test framework first: X's headers, which the framework's windows bring here, define None.
#include <gtest/gtest.h>

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "TestSupport.h"

#include "PluginHost.h"
#include "XScreen.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace
{
using KorvelTest::EditorWindow;
using KorvelTest::PluginHost;

// Design point of the editor at 500 x 621.
const juce::Point<int> browserButton { 99 + 16, 574 + 16 };
const char* const guardReport = "X error on the plug-in's own X connection";

using Handler = int (*) (Display*, XErrorEvent*);

// The host's own connections, whose errors its handler takes as its own business: one that the
// test makes fail, and the harness's windows' (the host's window around the editor asked about
// once more after the plug-in's window in it was destroyed).
Display* hostConnection = nullptr;
std::atomic<int> hostErrors { 0 }, harnessErrors { 0 };

int endingHandler (Display* display, XErrorEvent* error)
{
    if (display == hostConnection)
    {
        ++hostErrors;
        return 0;
    }
    if (auto* windows = juce::XWindowSystem::getInstanceWithoutCreating(); windows != nullptr && display == windows->getDisplay())
    {
        ++harnessErrors;
        return 0;
    }
    if (KorvelTest::toleratesXErrorsOf (display))
        return 0;
    char text[128] = {};
    XGetErrorText (display, error->error_code, text, (int) sizeof (text));
    std::fprintf (stderr, "The host's X error handler ends the program: %s, request %d.%d\n", text, (int) error->request_code,
                  (int) error->minor_code);
    std::fflush (stderr);
    std::_Exit (70);
}

// A library's handler installed after the plug-in's, handing on what it does not take.
Handler beforeLater = nullptr;
int laterHandler (Display* display, XErrorEvent* error) { return beforeLater != nullptr ? beforeLater (display, error) : 0; }

/** The host's connection asks about a window that does not exist: one BadWindow, for its handler. */
void failOnHostConnection()
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (hostConnection, (Window) 0x3fffff, &root, &parent, &children, &count) != 0 && children != nullptr)
        XFree (children);
    XSync (hostConnection, False);
}

/** The window that has the X focus, None when none has. */
Window focusWindow()
{
    Window focus = None;
    int revert = 0;
    XGetInputFocus (hostConnection, &focus, &revert);
    return focus == PointerRoot ? None : focus;
}

int countOf (const juce::String& text, const juce::String& line)
{
    int count = 0;
    for (int at = text.indexOf (line); at >= 0; at = text.indexOf (at + 1, line))
        ++count;
    return count;
}

class XErrorScreen : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! EditorWindow::displayAvailable())
            GTEST_SKIP() << "no X display";
        KorvelTest::freshDataFolder();
        hostConnection = XOpenDisplay (nullptr);
        ASSERT_NE (hostConnection, nullptr);
        hostErrors = 0;
        previous = XSetErrorHandler (endingHandler);
    }

    void TearDown() override
    {
        if (hostConnection == nullptr)
            return;
        XSetErrorHandler (previous);
        XCloseDisplay (hostConnection);
        hostConnection = nullptr;
    }

    Handler previous = nullptr;
};
} // namespace

// The user had the browser open (its search field has the keyboard, the X focus is on the
// editor's own window); the host destroys its window, and with it ours, then tells the
// editor that it lost the focus and closes it: everything the plug-in's framework then asks of
// the dead window fails on the plug-in's connection, and the host lives on.
TEST_F (XErrorScreen, errorsOfThePluginsConnectionNeverReachTheHostsHandlerNorDoTheHostsOwnEscapeIt)
{
    KorvelTest::DebugOutputCapture output;
    juce::String error;
    auto host = PluginHost::load (KorvelTest::leaderVst3(), error, 48000.0, 256);
    ASSERT_NE (host, nullptr) << error;
    auto* window = host->openEditor (error);
    ASSERT_NE (window, nullptr) << error;
    const auto area = window->screenArea();
    window->click (browserButton);
    // The keyboard on the search field puts the X focus on the plug-in's window, which fills the
    // editor, inside the host's window.
    ASSERT_TRUE (PluginHost::waitUntil (
        [&]
        {
            const auto focus = focusWindow();
            return focus != None && KorvelTest::XScreen::rootBoundsOf ((void*) focus) == area;
        },
        20000));
    const auto focused = focusWindow();

    // Told the focus went, then destroyed, in one go: the message arrives for a window that is dead.
    XEvent message {};
    message.xclient.type = ClientMessage;
    message.xclient.window = focused;
    message.xclient.message_type = XInternAtom (hostConnection, "_XEMBED", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = CurrentTime;
    message.xclient.data.l[1] = 5; // XEMBED_FOCUS_OUT
    XSendEvent (hostConnection, focused, False, NoEventMask, &message);
    XDestroyWindow (hostConnection, focused);
    XSync (hostConnection, False);
    PluginHost::pumpMessages (200);
    host->closeEditor();
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return output.text().contains (guardReport); }, 20000)) << output.text();

    // Each kind of error is told once, however often it came.
    juce::StringArray kinds;
    for (const auto& line : juce::StringArray::fromLines (output.text()))
        if (line.contains (guardReport))
            kinds.addIfNotAlreadyThere (line);
    for (const auto& kind : kinds)
        EXPECT_EQ (countOf (output.text(), kind), 1) << kind;

    // With the plug-in's handler in front, an error of the host's own connection still comes to
    // the host's.
    EXPECT_EQ (hostErrors.load(), 0);
    failOnHostConnection();
    EXPECT_EQ (hostErrors.load(), 1);

    // Gone with the last instance: the host's handler is the current one again.
    host.reset();
    const auto current = XSetErrorHandler (endingHandler);
    EXPECT_EQ (current, &endingHandler);
}

// A handler installed after the plug-in's stays when the plug-in goes, and what it hands on
// still arrives at the host's through the plug-in's, which stays loaded behind it.
TEST_F (XErrorScreen, aHandlerInstalledAfterThePluginsStaysAndStillHandsOn)
{
    juce::String error;
    auto host = PluginHost::load (KorvelTest::leaderVst3(), error, 48000.0, 256);
    ASSERT_NE (host, nullptr) << error;
    beforeLater = XSetErrorHandler (laterHandler);
    EXPECT_NE (beforeLater, &endingHandler); // the plug-in's came in between
    host.reset();
    EXPECT_EQ (XSetErrorHandler (laterHandler), &laterHandler);

    failOnHostConnection();
    EXPECT_EQ (hostErrors.load(), 1);

    // A Leader made again finds its handler still in the chain and leaves it there.
    host = PluginHost::load (KorvelTest::leaderVst3(), error, 48000.0, 256);
    ASSERT_NE (host, nullptr) << error;
    EXPECT_EQ (XSetErrorHandler (laterHandler), &laterHandler);
    failOnHostConnection();
    EXPECT_EQ (hostErrors.load(), 2);
    host.reset();
    beforeLater = nullptr;
}
