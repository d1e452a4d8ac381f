/*
 * Builds a desktop window around one component and drives it through the window's peer,
 * synthesises mouse events for direct handler calls, finds an open pop-up menu by its
 * look-and-feel, and renders components into images that are then read pixel by pixel. A Window
 * takes the screen lock when constructed and keeps it until destroyed. show must succeed before
 * mouseTo or click, because both need the peer that only a shown window has. snapshot produces the
 * ARGB images that countNear, blank and samePixels read.
 */
#include "GUI/ButtonTestSupport.h"

#include <cstdlib>

namespace ButtonTest
{
juce::MouseEvent eventFor (juce::Component& component, juce::Point<float> position, juce::ModifierKeys modifiers)
{
    const auto now = juce::Time::getCurrentTime();
    // The given component is both the event and originating component, and the press point and
    // press time equal the event's own, with one click and no drag, so a handler sees a fresh
    // single press at that point.
    return { juce::Desktop::getInstance().getMainMouseSource(),
             position,
             modifiers,
             juce::MouseInputSource::defaultPressure,
             juce::MouseInputSource::defaultOrientation,
             juce::MouseInputSource::defaultRotation,
             juce::MouseInputSource::defaultTiltX,
             juce::MouseInputSource::defaultTiltY,
             &component,
             &component,
             now,
             position,
             now,
             1,
             false };
}

Window::Window (juce::Component& content, int width, int height, juce::Colour background)
{
    juce::String error;
    // A failed lock fails the test but the window is still built, so the test can go on.
    screenLock = KorvelTest::ScreenLock::acquire (error);
    if (screenLock == nullptr)
        ADD_FAILURE() << error;

    // Holder::paint fills its whole area with this colour, which is why it can be marked opaque.
    holder.background = background;
    holder.setSize (width, height);
    holder.setOpaque (true);
    holder.addAndMakeVisible (content);
}

Window::~Window()
{
    // The content belongs to the caller, so it is detached here before the holder goes.
    holder.removeAllChildren();
    holder.removeFromDesktop();
}

bool Window::show()
{
    holder.setTopLeftPosition (60, 60);
    holder.addToDesktop (0);
    holder.setVisible (true);
    holder.toFront (true);
    // Returns pumpUntil's result for "showing and has a peer", the state mouseTo depends on.
    return pumpUntil ([this] { return holder.isShowing() && holder.getPeer() != nullptr; });
}

void Window::mouseTo (juce::Point<int> point, juce::ModifierKeys buttons)
{
    auto* peer = holder.getPeer();
    if (peer == nullptr)
    {
        ADD_FAILURE() << "the window has no peer";
        return;
    }
    // The real pointer moves in global coordinates first. The peer then gets the point in the
    // holder's own coordinates, which are the peer's because the holder is the top-level
    // component.
    juce::Desktop::setMousePosition (holder.localPointToGlobal (point));
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, point.toFloat(), buttons,
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                            juce::Time::currentTimeMillis());
}

void Window::click (juce::Point<int> point)
{
    // A move with no button, a press, then a release at the same point: the change in held buttons
    // between calls is what turns into a press and a release.
    mouseTo (point);
    mouseTo (point, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
    mouseTo (point);
}

namespace
{
/** The topmost showing component drawn in the look: its own parent is drawn in another. */
juce::Component* findShowingIn (juce::Component& component, const juce::LookAndFeel& look)
{
    const auto* parent = component.getParentComponent();
    // Matches only where the look changes from the parent's, so it returns the menu window itself
    // rather than a child that inherits the same look.
    if (component.isShowing() && &component.getLookAndFeel() == &look && (parent == nullptr || &parent->getLookAndFeel() != &look))
        return &component;
    for (auto* child : component.getChildren())
        if (auto* found = findShowingIn (*child, look))
            return found;
    return nullptr;
}
} // namespace

juce::Component* findMenuWindow (const juce::LookAndFeel& look)
{
    auto& desktop = juce::Desktop::getInstance();
    // Walks the desktop from the highest index down; the first match wins.
    for (int i = desktop.getNumComponents(); --i >= 0;)
        if (auto* found = findShowingIn (*desktop.getComponent (i), look))
            return found;
    return nullptr;
}

juce::Image snapshot (juce::Component& component, juce::Colour background)
{
    // Cleared to transparent. With the default transparentBlack fill, anything the component
    // leaves unpainted keeps alpha 0.
    juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
    juce::Graphics g (image);
    g.fillAll (background);
    // Passing true draws the component even if its alpha is lowered.
    component.paintEntireComponent (g, true);
    return image;
}

int countNear (const juce::Image& image, juce::Colour colour, int tolerance)
{
    int count = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (near (image.getPixelAt (x, y), colour, tolerance))
                ++count;
    return count;
}

bool blank (const juce::Image& image)
{
    // Only alpha is checked; the colour channels of transparent pixels are ignored.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() != 0)
                return false;
    return true;
}

bool samePixels (const juce::Image& a, const juce::Image& b)
{
    // Images of different sizes are unequal without reading any pixel.
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}
} // namespace ButtonTest
