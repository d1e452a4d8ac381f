// Helpers for the tests of the editor's buttons and context menu: a display check, a window on
// the desktop with mouse presses through its peer, synthesised mouse events, snapshots and their
// pixels.
#pragma once

#include "GUI/ControlTestSupport.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace ButtonTest
{
using ControlTest::haveDisplay;
using ControlTest::keep;
using ControlTest::near;
using ControlTest::pumpUntil;

/** A mouse event for a component as JUCE would deliver it, at a point of it. */
juce::MouseEvent eventFor (juce::Component& component, juce::Point<float> position,
                           juce::ModifierKeys modifiers = juce::ModifierKeys());

/** A top-level window on the desktop holding one component at its origin, over a background;
    it holds the screen lock while it lives (its mouse moves warp the real pointer). */
class Window
{
public:
    Window (juce::Component& content, int width, int height, juce::Colour background = juce::Colours::black);
    ~Window();

    /** Message thread. Waits until the window shows. */
    bool show();

    /** Message thread. The pointer goes to a point of the window (the real pointer too), with the
        given buttons held. */
    void mouseTo (juce::Point<int> point, juce::ModifierKeys buttons = {});
    /** Message thread. A press and release of the left button at a point of the window. */
    void click (juce::Point<int> point);

    juce::Component& getHolder() { return holder; }

private:
    struct Holder : juce::Component
    {
        void paint (juce::Graphics& g) override { g.fillAll (background); }
        juce::Colour background;
    };
    std::unique_ptr<KorvelTest::ScreenLock> screenLock;
    Holder holder;
};

/** Message thread. The open pop-up menu window drawn in that look (on the desktop or inside a
    parent component), or nullptr. */
juce::Component* findMenuWindow (const juce::LookAndFeel& look);

/** Message thread. The component drawn at scale 1 over the colour (transparent: alone). */
juce::Image snapshot (juce::Component& component, juce::Colour background = juce::Colours::transparentBlack);
/** How many pixels of the image are near the colour. */
int countNear (const juce::Image& image, juce::Colour colour, int tolerance = 2);
/** Whether every pixel is fully transparent. */
bool blank (const juce::Image& image);
/** Whether the two images have the same size and pixels. */
bool samePixels (const juce::Image& a, const juce::Image& b);
} // namespace ButtonTest

#define KORVEL_BUTTONS_NEED_DISPLAY()                                    \
    do                                                                  \
    {                                                                   \
        if (! ButtonTest::haveDisplay())                                \
            GTEST_SKIP() << "no DISPLAY: this test needs an X display"; \
    } while (false)
