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
    // The focused window may be another program's, and gone by now: the host's handler may be
    // Xlib's own, which ends the process on the error.
    struct IgnoredXErrors
    {
        explicit IgnoredXErrors (::Display* d)
            : display (d), previous (juce::X11Symbols::getInstance()->xSetErrorHandler ([] (::Display*, XErrorEvent*) { return 0; }))
        {
        }
        ~IgnoredXErrors()
        {
            juce::X11Symbols::getInstance()->xSync (display, False);
            juce::X11Symbols::getInstance()->xSetErrorHandler (previous);
        }
        ::Display* display;
        XErrorHandler previous;
    };

    ::Window parentOf (::Display* display, ::Window window, ::Window& root)
    {
        auto* x = juce::X11Symbols::getInstance();
        ::Window parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (x->xQueryTree (display, window, &root, &parent, &children, &count) == 0)
            return 0;
        if (children != nullptr)
            x->xFree (children);
        return parent;
    }

    // The window below the root that holds this one (a window manager's frame, or the top-level
    // window itself).
    ::Window topLevelOf (::Display* display, ::Window window)
    {
        for (int depth = 0; depth < 64 && window != 0; ++depth)
        {
            ::Window root = 0;
            const auto parent = parentOf (display, window, root);
            if (parent == 0)
                return 0;
            if (parent == root)
                return window;
            window = parent;
        }
        return 0;
    }

    // The host's top-level window that holds this one: the outermost ancestor the window manager
    // manages (it carries WM_STATE), else the window below the root.
    ::Window hostClientOf (::Display* display, ::Window window)
    {
        auto* x = juce::X11Symbols::getInstance();
        const auto wmState = x->xInternAtom (display, "WM_STATE", True);
        ::Window found = 0;
        for (int depth = 0; depth < 64 && window != 0; ++depth)
        {
            if (wmState != None)
            {
                ::Atom type = None;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char* data = nullptr;
                if (x->xGetWindowProperty (display, window, wmState, 0, 0, False, AnyPropertyType, &type, &format, &items,
                                           &after, &data) == Success && type != None)
                    found = window;
                if (data != nullptr)
                    x->xFree (data);
            }
            ::Window root = 0;
            const auto parent = parentOf (display, window, root);
            if (parent == 0)
                break;
            if (parent == root)
                return found != 0 ? found : window;
            window = parent;
        }
        return found;
    }

    ::Window windowOf (juce::ComponentPeer& peer) { return (::Window) (juce::pointer_sized_uint) peer.getNativeHandle(); }

    // The X focus on another window inside the top-level window that holds the peer's: the
    // host's own window around the editor.
    bool focusIsAround (juce::ComponentPeer& peer)
    {
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        if (display == nullptr)
            return false;
        juce::XWindowSystemUtilities::ScopedXLock lock;
        ::Window focus = 0;
        int revert = 0;
        juce::X11Symbols::getInstance()->xGetInputFocus (display, &focus, &revert);
        if (focus == None || focus == PointerRoot)
            return false;
        const IgnoredXErrors ignored (display);
        const auto ours = topLevelOf (display, windowOf (peer));
        return ours != 0 && topLevelOf (display, focus) == ours;
    }

    // Hands an X focus on the peer's window to the host's window around it.
    void giveFocusToHost (juce::ComponentPeer& peer)
    {
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        if (display == nullptr || ! peer.isFocused())
            return;
        juce::XWindowSystemUtilities::ScopedXLock lock;
        const IgnoredXErrors ignored (display);
        const auto host = hostClientOf (display, windowOf (peer));
        if (host != 0 && host != windowOf (peer))
            juce::X11Symbols::getInstance()->xSetInputFocus (display, host, RevertToParent, CurrentTime);
    }

    // The X focus on the peer's window stamped now rather than with the click's time: a host's
    // or window manager's focus request stamped with the click's time, handled after ours, is
    // then older than the last change, which the X server ignores.
    void claimFocus (juce::ComponentPeer& peer)
    {
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        if (display == nullptr)
            return;
        juce::XWindowSystemUtilities::ScopedXLock lock;
        ::Window focus = 0;
        int revert = 0;
        auto* x = juce::X11Symbols::getInstance();
        x->xGetInputFocus (display, &focus, &revert);
        if (focus == None || focus == PointerRoot)
            return;
        const IgnoredXErrors ignored (display);
        x->xSetInputFocus (display, focus, RevertToParent, CurrentTime);
    }
   #else
    void claimFocus (juce::ComponentPeer&) {}
    bool focusIsAround (juce::ComponentPeer&) { return false; }
    void giveFocusToHost (juce::ComponentPeer&) {}
   #endif
}

void* FocusKeeper::hostWindowOf (juce::Component& component)
{
   #if JUCE_GUI_BASICS_INCLUDE_XHEADERS
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    auto* peer = component.getPeer();
    if (display == nullptr || peer == nullptr)
        return nullptr;
    juce::XWindowSystemUtilities::ScopedXLock lock;
    const IgnoredXErrors ignored (display);
    return (void*) (juce::pointer_sized_uint) hostClientOf (display, windowOf (*peer));
   #else
    juce::ignoreUnused (component);
    return nullptr;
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
    keepers().removeFirstMatchingValue (this);
    if (window != nullptr)
        window->removeKeyListener (this);
    window = nullptr;
}

void FocusKeeper::take()
{
    if (! field.isShowing() || field.hasKeyboardFocus (false))
        return;
    field.grabKeyboardFocus();
    if (auto* peer = field.getPeer(); peer != nullptr && peer->isFocused())
        claimFocus (*peer);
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
    // None focused: the window lost the X focus, which is the user's or the click focus's to decide.
    if (focused == nullptr || focused == &field || ! holds())
        return;
    if (focused->getTopLevelComponent() == field.getTopLevelComponent() && ! area.isParentOf (focused) && focused != &area)
        take();
}

//==============================================================================
FocusKeeper::ClickFocus::ClickFocus (juce::Component& e) : editor (e)
{
    juce::Desktop::getInstance().addGlobalMouseListener (this);
}

FocusKeeper::ClickFocus::~ClickFocus()
{
    juce::Desktop::getInstance().removeGlobalMouseListener (this);
    masterReference.clear();
}

void FocusKeeper::ClickFocus::mouseDown (const juce::MouseEvent& event)
{
    auto* pressed = event.eventComponent;
    if (pressed == nullptr || (pressed != &editor && ! editor.isParentOf (pressed)))
        return;
    armed = true;
    // The click gave the window the X focus (its component takes the keyboard).
    if (auto* peer = editor.getPeer(); peer != nullptr && peer->isFocused())
        claimFocus (*peer);
    juce::WeakReference<ClickFocus> safe (this);
    juce::MessageManager::callAsync ([safe]
    {
        if (safe != nullptr)
            safe->checkAfterPress();
    });
}

bool FocusKeeper::ClickFocus::hostAnsweredClick() const
{
    auto* peer = editor.getPeer();
    return peer != nullptr && ! peer->isFocused() && editor.isShowing()
           && editor.getScreenBounds().contains (juce::Desktop::getMousePosition()) && focusIsAround (*peer);
}

void FocusKeeper::ClickFocus::checkAfterPress()
{
    // The framework holds a component of ours focused while the host's window has the X focus.
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (! armed || focused == nullptr || ! (focused == &editor || editor.isParentOf (focused)) || ! hostAnsweredClick())
        return;
    armed = false;
    retake (*editor.getPeer());
}

void FocusKeeper::ClickFocus::focusOfChildChanged()
{
    if (editor.hasKeyboardFocus (true) || ! armed)
        return;
    auto* peer = editor.getPeer();
    if (peer == nullptr || peer->isFocused())
        return; // given away by the editor itself
    // The first loss after a press decides; the framework gives the keyboard back to the
    // component that had it once the window has the X focus again.
    armed = false;
    if (hostAnsweredClick())
        retake (*peer);
}

void FocusKeeper::ClickFocus::retake (juce::ComponentPeer& peer)
{
    peer.grabFocus();
    if (peer.isFocused())
        claimFocus (peer);
}

void FocusKeeper::ClickFocus::release()
{
    armed = false;
    if (auto* peer = editor.getPeer())
        giveFocusToHost (*peer);
}
