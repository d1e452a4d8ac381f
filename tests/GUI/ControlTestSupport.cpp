/*
 * Drives real JUCE windows for the control tests. It checks for a display and pumps the message
 * loop until a condition holds or a two-minute guard runs out. Window wraps a caller-owned
 * component in a desktop window and feeds it mouse and key events through its native peer. Window
 * takes the screen lock in its constructor and holds it for its whole life, so show() and the
 * event calls come between construction and destruction, on the message thread. The free helpers
 * read which component JUCE thinks is under the pointer, take scale-1 snapshots, write them as PNG
 * when asked, and compare colours and images pixel by pixel.
 */
#include "GUI/ControlTestSupport.h"

#include <cstdlib>

namespace ControlTest
{
bool haveDisplay()
{
    const auto* display = std::getenv ("DISPLAY");
    // The variable must be set and non-empty, and JUCE must also see a primary display; a set
    // variable alone is not enough.
    return display != nullptr && *display != 0 && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

bool pumpUntil (const std::function<bool()>& condition)
{
    // A hang guard, not a timing goal: generous, as a sanitizer build among many parallel tests
    // may wait long for the machine-wide locks (the registry's, the scan's).
    const auto giveUpAt = juce::Time::getMillisecondCounter() + 120000;
    // The condition is tested before each pump, so one that is already true returns at once
    // without running the loop.
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > giveUpAt)
            return false;
        // Each round runs the loop for at most 2 ms, so the deadline and the condition are checked
        // often.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}

Window::Window (juce::Component& content, int width, int height)
{
    juce::String error;
    // A lock that cannot be taken is reported as a test failure, but construction goes on and the
    // test still runs.
    screenLock = KorvelTest::ScreenLock::acquire (error);
    if (screenLock == nullptr)
        ADD_FAILURE() << error;

    // The holder is only sized here; it reaches the desktop in show().
    holder.setSize (width, height);
    holder.addAndMakeVisible (content);
    holder.setOpaque (true);
}

Window::~Window()
{
    // The caller's content is detached before the native window goes, since the holder does not
    // own it.
    holder.removeAllChildren();
    holder.removeFromDesktop();
}

bool Window::show()
{
    // Away from where window managers place new windows, so that other programs' pointer moves
    // are unlikely to cross it.
    holder.setTopLeftPosition (1300, 480);
    // Style flags 0: no native title bar or other decorations.
    holder.addToDesktop (0);
    holder.setVisible (true);
    holder.toFront (true);
    // The peer must also hold the keyboard focus, because pressKey and the tests' focus checks go
    // through it. This returns false only after the pump's hang guard.
    return pumpUntil ([this] { return holder.isShowing() && holder.getPeer() != nullptr && holder.getPeer()->isFocused(); });
}

void Window::send (juce::Point<int> point, juce::ModifierKeys modifiers)
{
    auto* peer = holder.getPeer();
    if (peer == nullptr)
    {
        ADD_FAILURE() << "the window has no peer";
        return;
    }
    // Handing the event to the peer, as a native event would be, lets JUCE's main mouse source
    // track hover and give enter, exit, drag and up calls. The point is in the holder's
    // coordinates.
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, point.toFloat(), modifiers,
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                            juce::Time::currentTimeMillis());
}

void Window::moveMouse (juce::Point<int> point)
{
    // The buttons are stripped from the current modifiers so that a move never counts as a drag.
    send (point, juce::ModifierKeys::currentModifiers.withoutMouseButtons());
}

void Window::mouse (juce::Point<int> point, bool leftButtonDown, juce::ModifierKeys keys)
{
    // Any buttons in keys are dropped and only the left one is added back, so a call with false
    // after a press is the release.
    auto modifiers = keys.withoutMouseButtons();
    if (leftButtonDown)
        modifiers = modifiers.withFlags (juce::ModifierKeys::leftButtonModifier);
    send (point, modifiers);
}

void Window::click (juce::Point<int> point)
{
    // Moving first gives the components their enter call before the press, as a real pointer
    // would.
    moveMouse (point);
    send (point, juce::ModifierKeys::currentModifiers.withoutMouseButtons().withFlags (juce::ModifierKeys::leftButtonModifier));
    send (point, juce::ModifierKeys::currentModifiers.withoutMouseButtons());
}

void Window::moveMouseAway()
{
    // (-40, -40) lies above and left of the holder, so the components under the pointer get their
    // exit calls.
    send ({ -40, -40 }, juce::ModifierKeys::currentModifiers.withoutMouseButtons());
}

bool Window::pressKey (const juce::KeyPress& key)
{
    auto* peer = holder.getPeer();
    // Returns false without a peer, for example before show(), rather than failing the test.
    return peer != nullptr && peer->handleKeyPress (key);
}

bool pointerIsOver (juce::Component& component)
{
    return juce::Desktop::getInstance().getMainMouseSource().getComponentUnderMouse() == &component;
}

juce::Image snapshot (juce::Component& component)
{
    return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
}

void keep (const juce::Image& image, const juce::String& name)
{
    const auto folder = juce::SystemStats::getEnvironmentVariable ("KORVEL_SNAPSHOT_DIR", {});
    if (folder.isEmpty())
        return;
    // The name may hold slashes; the parent folder is created for nested names.
    const auto file = juce::File (folder).getChildFile (name + ".png");
    file.getParentDirectory().createDirectory();
    // FileOutputStream appends to an existing file, so the old snapshot is deleted first.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
}

bool near (juce::Colour actual, juce::Colour expected, int tolerance)
{
    // Channels are bytes, so they are widened to int before subtracting. Example: red 250 against
    // 252 gives 2, which passes the default tolerance of 2.
    return std::abs ((int) actual.getRed() - (int) expected.getRed()) <= tolerance
           && std::abs ((int) actual.getGreen() - (int) expected.getGreen()) <= tolerance
           && std::abs ((int) actual.getBlue() - (int) expected.getBlue()) <= tolerance
           && std::abs ((int) actual.getAlpha() - (int) expected.getAlpha()) <= tolerance;
}
bool samePixels (const juce::Image& a, const juce::Image& b)
{
    // Different sizes return false before any pixel is read.
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}
} // namespace ControlTest
