#ifdef __linux__
 #define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#endif
#include "XEventDrain.h"

#if JUCE_GUI_BASICS_INCLUDE_XHEADERS
 #include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

namespace
{
// Often enough that a click is taken while the hand is still on the button.
constexpr int drainIntervalMs = 20;
}

XEventDrain::XEventDrain() { startTimer (drainIntervalMs); }

XEventDrain::~XEventDrain() { stopTimer(); }

void XEventDrain::timerCallback()
{
   #if JUCE_GUI_BASICS_INCLUDE_XHEADERS
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return;
    int fd = -1;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        // What Xlib has already read: no request, no reading from the connection.
        if (juce::X11Symbols::getInstance()->xEventsQueued (display, QueuedAlready) <= 0)
            return;
        fd = juce::X11Symbols::getInstance()->xConnectionNumber (display);
    }
    // The framework's own handler of the connection: it handles every event Xlib holds.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (fd);
   #endif
}
