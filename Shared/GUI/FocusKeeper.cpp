#ifdef __linux__
 #define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#endif
#include "FocusKeeper.h"

namespace
{
    // Message thread: the keepers now keeping, in the order they started.
    juce::Array<FocusKeeper*>& keepers()
    {
        static juce::Array<FocusKeeper*> started;
        return started;
    }

   #if JUCE_GUI_BASICS_INCLUDE_XHEADERS
    ::Window topLevelOf (::Display* display, ::Window window)
    {
        auto* x = juce::X11Symbols::getInstance();
        for (int depth = 0; depth < 64 && window != 0; ++depth)
        {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            if (x->xQueryTree (display, window, &root, &parent, &children, &count) == 0)
                return 0;
            if (children != nullptr)
                x->xFree (children);
            if (parent == root || parent == 0)
                return window;
            window = parent;
        }
        return 0;
    }

    // The X focus on another window inside the top-level window that holds the peer's: the
    // host's own window around the editor (a host that focuses its window on a click).
    bool focusIsAround (juce::ComponentPeer& peer)
    {
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        if (display == nullptr)
            return false;
        auto* x = juce::X11Symbols::getInstance();
        juce::XWindowSystemUtilities::ScopedXLock lock;
        ::Window focus = 0;
        int revert = 0;
        x->xGetInputFocus (display, &focus, &revert);
        if (focus == None || focus == PointerRoot)
            return false;
        // The focused window may be another program's, and gone by now: the host's handler may be
        // Xlib's own, which ends the process on the error.
        const auto previous = x->xSetErrorHandler ([] (::Display*, XErrorEvent*) { return 0; });
        const auto ours = topLevelOf (display, (::Window) (juce::pointer_sized_uint) peer.getNativeHandle());
        const bool around = ours != 0 && topLevelOf (display, focus) == ours;
        x->xSync (display, False);
        x->xSetErrorHandler (previous);
        return around;
    }
   #else
    bool focusIsAround (juce::ComponentPeer&) { return false; }
   #endif
}

FocusKeeper::FocusKeeper (juce::Component& f, juce::Component& a) : field (f), area (a) {}

FocusKeeper::~FocusKeeper()
{
    stop();
    masterReference.clear();
}

void FocusKeeper::start()
{
    if (! keeping)
        juce::Desktop::getInstance().addFocusChangeListener (this);
    keeping = true;
    keepers().removeFirstMatchingValue (this);
    keepers().add (this);
    if (window == nullptr && field.getTopLevelComponent() != &field)
    {
        // The top level window hears every key that no component of it used.
        window = field.getTopLevelComponent();
        window->addKeyListener (this);
    }
    take();
    startTimer (50);
    juce::WeakReference<FocusKeeper> safe (this);
    juce::MessageManager::callAsync ([safe]
    {
        if (safe != nullptr && safe->keeping)
            safe->take();
    });
}

void FocusKeeper::stop()
{
    if (keeping)
        juce::Desktop::getInstance().removeFocusChangeListener (this);
    keeping = false;
    stopTimer();
    keepers().removeFirstMatchingValue (this);
    if (window != nullptr)
        window->removeKeyListener (this);
    window = nullptr;
}

void FocusKeeper::take()
{
    if (field.isShowing() && ! field.hasKeyboardFocus (false))
        field.grabKeyboardFocus();
}

void FocusKeeper::timerCallback()
{
    // Nothing of ours focused, the pointer over the editor and the X focus in the host's window
    // around it: the host took the focus on the user's click in the editor, and no focus event
    // will give it back.
    if (juce::Component::getCurrentlyFocusedComponent() != nullptr || ! holds())
        return;
    auto* peer = field.getPeer();
    if (peer == nullptr)
        return;
    if (peer->isFocused()
        || (peer->getComponent().getScreenBounds().contains (juce::Desktop::getMousePosition()) && focusIsAround (*peer)))
        take();
}

bool FocusKeeper::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    // Typed before the focus came back here: the framework handed it to another component.
    if (! holds() || field.hasKeyboardFocus (false))
        return false;
    take();
    return field.hasKeyboardFocus (false) && field.keyPressed (key);
}

bool FocusKeeper::holds() const
{
    return keeping && area.isShowing() && ! overtaken();
}

bool FocusKeeper::overtaken() const
{
    const auto& started = keepers();
    for (int i = started.indexOf (const_cast<FocusKeeper*> (this)) + 1; i > 0 && i < started.size(); ++i)
        if (started[i]->area.isShowing() && started[i]->area.getTopLevelComponent() == area.getTopLevelComponent())
            return true;
    return false;
}

void FocusKeeper::globalFocusChanged (juce::Component* focused)
{
    if (focused == &field || ! holds())
        return;
    if (focused == nullptr)
        return timerCallback();
    if (focused->getTopLevelComponent() == field.getTopLevelComponent() && ! area.isParentOf (focused) && focused != &area)
        take();
}
