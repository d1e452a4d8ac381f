// Helpers for the tests of the editor's controls and dialogs: a display check, a window on the
// desktop, the message loop pumped until a condition holds, mouse moves and clicks through the
// window's peer, and snapshots.
#pragma once

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ScreenLock.h"

#include <functional>
#include <memory>

namespace ControlTest
{
/** Whether an X display is there for windows, the pointer and the keyboard focus. */
bool haveDisplay();

/** Message thread. Runs the message loop until the condition holds; false after a hang guard. */
bool pumpUntil (const std::function<bool()>& condition);

/** A top-level window on the desktop holding one component at its origin. While it lives it
    holds the screen lock, so that no other test's window takes the keyboard focus or the pointer
    from it: ctest runs tests in parallel on one display. */
class Window
{
public:
    Window (juce::Component& content, int width, int height);
    ~Window();

    /** Message thread. Waits until the window shows and has its keyboard focus handling. */
    bool show();

    /** Message thread. The pointer moves to a point of the content, as the window's peer tells
        JUCE of it; the components get their enter, exit and move calls. */
    void moveMouse (juce::Point<int> point);
    /** Message thread. A left press and release at a point of the content. */
    void click (juce::Point<int> point);
    /** Message thread. The pointer at a point of the content with the left button held or not
        (a press, a drag, a release), and other modifier keys held as given. */
    void mouse (juce::Point<int> point, bool leftButtonDown, juce::ModifierKeys keys = {});
    /** Message thread. The pointer goes to a point outside the window. */
    void moveMouseAway();
    /** Message thread. A key press as the window's peer delivers it: to the focused component,
        then up through its parents until one uses it; whether one did. */
    bool pressKey (const juce::KeyPress& key);

    juce::Component& getHolder() { return holder; }

private:
    void send (juce::Point<int> point, juce::ModifierKeys modifiers);

    std::unique_ptr<KorvelTest::ScreenLock> screenLock;

    /** White, so that what is drawn over it at part opacity shows. */
    struct Holder : juce::Component
    {
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::white); }
    };
    Holder holder;
};

/** Message thread. Whether the pointer, as JUCE last heard of it, is over the component. */
bool pointerIsOver (juce::Component& component);

/** Message thread. The component drawn at scale 1, children included. */
juce::Image snapshot (juce::Component& component);
/** Writes the image as name.png into $KORVEL_SNAPSHOT_DIR when that is set (for looking at). */
void keep (const juce::Image& image, const juce::String& name);

/** Whether the two images have the same size and pixels. */
bool samePixels (const juce::Image& a, const juce::Image& b);

/** True when two colours differ by at most tolerance in every channel. */
bool near (juce::Colour actual, juce::Colour expected, int tolerance = 2);
} // namespace ControlTest

#define KORVEL_NEEDS_DISPLAY()                                         \
    do                                                                 \
    {                                                                  \
        if (! ControlTest::haveDisplay())                              \
            GTEST_SKIP() << "no DISPLAY: this test needs an X display"; \
    } while (false)
