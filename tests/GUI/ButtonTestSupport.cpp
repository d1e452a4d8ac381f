#include "GUI/ButtonTestSupport.h"

#include <cstdlib>

namespace ButtonTest
{
bool haveDisplay()
{
    const auto* display = std::getenv ("DISPLAY");
    return display != nullptr && *display != 0 && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

bool pumpUntil (const std::function<bool()>& condition)
{
    // A hang guard, not a timing goal.
    const auto giveUpAt = juce::Time::getMillisecondCounter() + 30000;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > giveUpAt)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}

juce::MouseEvent eventFor (juce::Component& component, juce::Point<float> position, juce::ModifierKeys modifiers)
{
    const auto now = juce::Time::getCurrentTime();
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
    holder.background = background;
    holder.setSize (width, height);
    holder.setOpaque (true);
    holder.addAndMakeVisible (content);
}

Window::~Window()
{
    holder.removeAllChildren();
    holder.removeFromDesktop();
}

bool Window::show()
{
    holder.setTopLeftPosition (60, 60);
    holder.addToDesktop (0);
    holder.setVisible (true);
    holder.toFront (true);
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
    juce::Desktop::setMousePosition (holder.localPointToGlobal (point));
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, point.toFloat(), buttons,
                            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                            juce::Time::currentTimeMillis());
}

void Window::click (juce::Point<int> point)
{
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
    for (int i = desktop.getNumComponents(); --i >= 0;)
        if (auto* found = findShowingIn (*desktop.getComponent (i), look))
            return found;
    return nullptr;
}

juce::Image snapshot (juce::Component& component, juce::Colour background)
{
    juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
    juce::Graphics g (image);
    g.fillAll (background);
    component.paintEntireComponent (g, true);
    return image;
}

void keep (const juce::Image& image, const juce::String& name)
{
    const auto folder = juce::SystemStats::getEnvironmentVariable ("KORVEL_SNAPSHOT_DIR", {});
    if (folder.isEmpty())
        return;
    const auto file = juce::File (folder).getChildFile (name + ".png");
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
}

bool near (juce::Colour actual, juce::Colour expected, int tolerance)
{
    return std::abs ((int) actual.getRed() - (int) expected.getRed()) <= tolerance
           && std::abs ((int) actual.getGreen() - (int) expected.getGreen()) <= tolerance
           && std::abs ((int) actual.getBlue() - (int) expected.getBlue()) <= tolerance
           && std::abs ((int) actual.getAlpha() - (int) expected.getAlpha()) <= tolerance;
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
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() != 0)
                return false;
    return true;
}

bool samePixels (const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}
} // namespace ButtonTest
