#include "XScreen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <poll.h>

namespace KorvelTest::XScreen
{
namespace
{
    struct Connection
    {
        Connection()
        {
            // With DISPLAY unset or empty, display stays null and available() is false.
            const char* name = std::getenv ("DISPLAY");

            if (name == nullptr || *name == 0)
                return;

            display = XOpenDisplay (name);

            int eventBase = 0, errorBase = 0, major = 0, minor = 0;

            // Without XTest no input can be sent, so the connection is dropped and grabs are
            // unavailable too.
            if (display != nullptr && ! XTestQueryExtension (display, &eventBase, &errorBase, &major, &minor))
            {
                XCloseDisplay (display);
                display = nullptr;
            }
        }

        ~Connection()
        {
            if (display != nullptr)
                XCloseDisplay (display);
        }

        Display* display = nullptr;
    };

    Display* connection()
    {
        // A function-local static: opened once, on the first call from any function here, and
        // closed at process exit.
        static Connection c;
        return c.display;
    }

    // Asking about a window that has just gone must not end the process (Xlib's default handler
    // exits); the answer is then "no such window".
    int ignoreErrors (Display*, XErrorEvent*) { return 0; }

    // XSetErrorHandler is global to Xlib, not per connection, so while a trap lives, errors of
    // every connection in the process are ignored.
    struct ScopedErrorTrap
    {
        explicit ScopedErrorTrap (Display* d) : display (d), previous (XSetErrorHandler (ignoreErrors)) {}
        ~ScopedErrorTrap()
        {
            // Syncing first makes the errors of requests made inside the scope arrive while
            // ignoreErrors is still installed.
            XSync (display, False);
            XSetErrorHandler (previous);
        }

        Display* display;
        int (*previous) (Display*, XErrorEvent*);
    };

    // Counts trailing zero bits; a zero mask gives 0 thanks to the loop guard. For example, 0xff00
    // gives 8.
    int shiftFor (unsigned long mask)
    {
        int shift = 0;

        while (mask != 0 && (mask & 1) == 0)
        {
            mask >>= 1;
            ++shift;
        }

        return shift;
    }

    // Scales a channel field to 0..255. With mask 0xff0000 and field 0x80 this gives 128, and with
    // a 5-bit mask 0xf800 and field 31 it gives 31 * 255 / 31 = 255.
    juce::uint8 channel (unsigned long pixel, unsigned long mask)
    {
        if (mask == 0)
            return 0;

        const auto value = (pixel & mask) >> shiftFor (mask);
        const auto max = mask >> shiftFor (mask);
        return (juce::uint8) (value * 255 / max);
    }
}

bool available()
{
    return connection() != nullptr;
}

// The area is clipped to the screen, so a rectangle partly off the screen gives a smaller image,
// and one wholly off it gives a null image.
juce::Image grab (juce::Rectangle<int> rootArea)
{
    auto* d = connection();

    if (d == nullptr)
        return {};

    const auto screen = juce::Rectangle<int> (DisplayWidth (d, DefaultScreen (d)), DisplayHeight (d, DefaultScreen (d)));
    const auto area = rootArea.getIntersection (screen);

    if (area.isEmpty())
        return {};

    XImage* x = nullptr;
    {
        ScopedErrorTrap trap (d);
        // A failed XGetImage returns null under the trap instead of ending the process.
        x = XGetImage (d, DefaultRootWindow (d), area.getX(), area.getY(), (unsigned int) area.getWidth(),
                       (unsigned int) area.getHeight(), AllPlanes, ZPixmap);
    }

    if (x == nullptr)
        return {};

    // Created without clearing because the loop below writes every pixel.
    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    {
        juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);

        for (int y = 0; y < area.getHeight(); ++y)
            for (int px = 0; px < area.getWidth(); ++px)
            {
                // XGetPixel decodes any depth and byte order, and the masks then give the
                // channels.
                const auto p = XGetPixel (x, px, y);
                pixels.setPixelColour (px, y, juce::Colour (channel (p, x->red_mask), channel (p, x->green_mask),
                                                            channel (p, x->blue_mask)));
            }
    }

    XDestroyImage (x);
    return image;
}

// The size comes from the window's attributes, which exclude its border, and the position from
// translating its origin to root coordinates; the result is empty if either query fails.
juce::Rectangle<int> rootBoundsOf (void* window)
{
    auto* d = connection();

    if (d == nullptr || window == nullptr)
        return {};

    ScopedErrorTrap trap (d);
    XWindowAttributes attributes {};
    const auto w = (Window) (juce::pointer_sized_uint) window;

    if (XGetWindowAttributes (d, w, &attributes) == 0)
        return {};

    int x = 0, y = 0;
    Window child = 0;

    if (! XTranslateCoordinates (d, w, DefaultRootWindow (d), 0, 0, &x, &y, &child))
        return {};

    return { x, y, attributes.width, attributes.height };
}

bool isViewable (void* window)
{
    auto* d = connection();

    if (d == nullptr || window == nullptr)
        return false;

    ScopedErrorTrap trap (d);
    XWindowAttributes attributes {};
    return XGetWindowAttributes (d, (Window) (juce::pointer_sized_uint) window, &attributes) != 0
        && attributes.map_state == IsViewable;
}

namespace
{
    // XClearArea with zero width and height covers the whole window, and True makes the server
    // send Expose events; children are then exposed depth-first.
    void exposeTree (Display* d, Window w)
    {
        XClearArea (d, w, 0, 0, 0, 0, True);

        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;

        // A window that has gone stops the walk only for its own branch.
        if (XQueryTree (d, w, &root, &parent, &children, &count) == 0)
            return;

        for (unsigned int i = 0; i < count; ++i)
            exposeTree (d, children[i]);

        if (children != nullptr)
            XFree (children);
    }
}

void exposeAll (void* window)
{
    auto* d = connection();

    if (d == nullptr || window == nullptr)
        return;

    ScopedErrorTrap trap (d);
    exposeTree (d, (Window) (juce::pointer_sized_uint) window);
}

// Parks the pointer on the bottom-right pixel of the default screen; -1 tells XTest to use the
// current screen.
void movePointerAway()
{
    auto* d = connection();

    if (d == nullptr)
        return;

    const auto screen = DefaultScreen (d);
    XTestFakeMotionEvent (d, -1, DisplayWidth (d, screen) - 1, DisplayHeight (d, screen) - 1, CurrentTime);
    XSync (d, False);
}

void movePointer (juce::Point<int> rootPosition)
{
    auto* d = connection();

    if (d == nullptr)
        return;

    XTestFakeMotionEvent (d, -1, rootPosition.x, rootPosition.y, CurrentTime);
    XSync (d, False);
}

// Motion, press and release go out back to back with no delay between them.
void click (juce::Point<int> rootPosition)
{
    auto* d = connection();

    if (d == nullptr)
        return;

    XTestFakeMotionEvent (d, -1, rootPosition.x, rootPosition.y, CurrentTime);
    XTestFakeButtonEvent (d, Button1, True, CurrentTime);
    XTestFakeButtonEvent (d, Button1, False, CurrentTime);
    XSync (d, False);
}

// Shift is pressed before the button and released after it, so both button events carry the Shift
// state.
void shiftClick (juce::Point<int> rootPosition)
{
    auto* d = connection();

    if (d == nullptr)
        return;

    const auto shift = XKeysymToKeycode (d, XK_Shift_L);
    XTestFakeMotionEvent (d, -1, rootPosition.x, rootPosition.y, CurrentTime);
    XTestFakeKeyEvent (d, shift, True, CurrentTime);
    XTestFakeButtonEvent (d, Button1, True, CurrentTime);
    XTestFakeButtonEvent (d, Button1, False, CurrentTime);
    XTestFakeKeyEvent (d, shift, False, CurrentTime);
    XSync (d, False);
}

namespace
{
    // Splits on "+" and maps a bare modifier to its left key, e.g. "Control+z" becomes Control_L
    // and z. Codes are appended to the caller's array, and one unknown name fails the whole
    // string.
    bool keyCodesOf (Display* d, const juce::String& keys, juce::Array<KeyCode>& codes)
    {
        for (auto name : juce::StringArray::fromTokens (keys, "+", {}))
        {
            if (name == "Shift" || name == "Control" || name == "Alt" || name == "Super")
                name << "_L";
            else if (name == "Ctrl")
                name = "Control_L";

            const auto sym = XStringToKeysym (name.toRawUTF8());
            // Both a name X does not know and a keysym with no key in the current keymap give code
            // 0.
            const auto code = sym == NoSymbol ? (KeyCode) 0 : XKeysymToKeycode (d, sym);

            if (code == 0)
                return false;

            codes.add (code);
        }

        return true;
    }
}

// Presses the keys in the given order and releases them in reverse, as a chord. An empty string
// yields no codes and returns false.
bool pressKeys (const juce::String& keys)
{
    auto* d = connection();

    if (d == nullptr)
        return false;

    juce::Array<KeyCode> codes;

    if (! keyCodesOf (d, keys, codes))
        return false;

    if (codes.isEmpty())
        return false;

    for (auto code : codes)
        XTestFakeKeyEvent (d, code, True, CurrentTime);

    for (int i = codes.size(); --i >= 0;)
        XTestFakeKeyEvent (d, codes[i], False, CurrentTime);

    XSync (d, False);
    return true;
}

namespace
{
    // Depth-first search from w for the first window whose WM_NAME ends with name; only 8-bit
    // titles are compared.
    Window findNamed (Display* d, Window w, const char* name)
    {
        // The title as its bytes, whatever its encoding (JUCE's is UTF8_STRING, which
        // XFetchName does not return).
        XTextProperty property {};

        if (XGetWMName (d, w, &property) != 0 && property.value != nullptr)
        {
            const auto* title = reinterpret_cast<const char*> (property.value);
            const auto length = (size_t) property.nitems, wanted = std::strlen (name);
            // The title bytes need not be null-terminated, so the comparison uses nitems and
            // memcmp on the last bytes.
            const bool match = property.format == 8 && length >= wanted && std::memcmp (title + length - wanted, name, wanted) == 0;
            XFree (property.value);

            if (match)
                return w;
        }

        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;

        if (XQueryTree (d, w, &root, &parent, &children, &count) == 0)
            return 0;

        Window found = 0;

        // Stops at the first match; siblings are visited in the order XQueryTree returns them.
        for (unsigned int i = 0; i < count && found == 0; ++i)
            found = findNamed (d, children[i], name);

        if (children != nullptr)
            XFree (children);

        return found;
    }
}

void* findWindowTitled (const juce::String& name)
{
    auto* d = connection();

    // An empty name is refused, since every title ends with it.
    if (d == nullptr || name.isEmpty())
        return nullptr;

    // Windows may vanish during the walk; their query errors are ignored, and those branches yield
    // nothing.
    ScopedErrorTrap trap (d);
    return (void*) (juce::pointer_sized_uint) findNamed (d, DefaultRootWindow (d), name.toRawUTF8());
}

namespace
{
    bool windowManagerSupports (Display* d, Atom atom)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool found = false;

        // Reads up to 4096 atoms of _NET_SUPPORTED from the root; false when the property is
        // missing or is not 32-bit.
        if (XGetWindowProperty (d, DefaultRootWindow (d), XInternAtom (d, "_NET_SUPPORTED", False), 0, 4096, False, XA_ATOM,
                                &type, &format, &count, &after, &data) == Success
            && data != nullptr && format == 32)
            for (unsigned long i = 0; i < count && ! found; ++i)
                found = reinterpret_cast<Atom*> (data)[i] == atom;

        if (data != nullptr)
            XFree (data);

        return found;
    }

    /** Waits, each time it is asked, until the window manager has handled every event the
        server sent it so far: it handles its events in order, and answers a request for a new
        window's frame extents by setting them on that window. Does nothing under a window
        manager that does not say it answers such requests; gives up on one answer after a guard. */
    struct WindowManagerPace
    {
        explicit WindowManagerPace (Display* display) : d (display)
        {
            requestType = XInternAtom (d, "_NET_REQUEST_FRAME_EXTENTS", False);

            if (! windowManagerSupports (d, requestType))
                return;

            // An unmapped 1x1 window, made only when the window manager supports the request,
            // whose property changes show each answer.
            probe = XCreateSimpleWindow (d, DefaultRootWindow (d), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput (d, probe, PropertyChangeMask);
            extents = XInternAtom (d, "_NET_FRAME_EXTENTS", False);
        }

        ~WindowManagerPace()
        {
            if (probe != 0)
            {
                XDestroyWindow (d, probe);
                XSync (d, False);
            }
        }

        // Sends a frame-extents request for the probe to the root window, as EWMH clients do. It
        // then waits until the probe gets a PropertyNotify for _NET_FRAME_EXTENTS, or until 30
        // seconds pass.
        void catchUp()
        {
            if (probe == 0)
                return;

            XEvent request {};
            request.xclient.type = ClientMessage;
            request.xclient.window = probe;
            request.xclient.message_type = requestType;
            request.xclient.format = 32;
            XSendEvent (d, DefaultRootWindow (d), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
            XFlush (d);

            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds (30);
            bool answered = false;

            while (! answered && std::chrono::steady_clock::now() < guard)
            {
                XEvent event {};

                if (XCheckTypedWindowEvent (d, probe, PropertyNotify, &event))
                {
                    // Other property changes on the probe are consumed and the wait goes on.
                    answered = event.xproperty.atom == extents;
                    continue;
                }

                pollfd readable { ConnectionNumber (d), POLLIN, 0 };
                // Sleeps until the connection has bytes to read, for at most 100 ms, so the guard
                // is still checked while nothing arrives.
                poll (&readable, 1, 100);
            }
        }

        Display* d;
        Window probe = 0;
        Atom extents = None, requestType = None;
    };
}

void drag (juce::Point<int> from, juce::Point<int> to, const juce::String& heldKeys)
{
    auto* d = connection();
    juce::Array<KeyCode> held;

    // If held keys are given but one is unknown, nothing is sent at all.
    if (d == nullptr || (heldKeys.isNotEmpty() && ! keyCodesOf (d, heldKeys, held)))
        return;

    XTestFakeMotionEvent (d, -1, from.x, from.y, CurrentTime);

    for (auto code : held)
        XTestFakeKeyEvent (d, code, True, CurrentTime);

    XTestFakeButtonEvent (d, Button1, True, CurrentTime);
    XSync (d, False);
    // Steps a few pixels apart, each handled by the server and the window manager before the
    // next, as a hand moves: the window manager takes the motions that wait for it together, and
    // its move, begun by the first of them, would miss the rest.
    constexpr int steps = 16;
    WindowManagerPace windowManager (d);
    windowManager.catchUp();

    for (int i = 1; i <= steps; ++i)
    {
        // Linear steps: from (0, 0) to (160, 32), step 1 is (10, 2), and step 16 lands exactly on
        // to.
        const auto p = from + (to - from) * i / steps;
        XTestFakeMotionEvent (d, -1, p.x, p.y, CurrentTime);
        XSync (d, False);
        windowManager.catchUp();
    }

    XTestFakeButtonEvent (d, Button1, False, CurrentTime);

    for (int i = held.size(); --i >= 0;)
        XTestFakeKeyEvent (d, held[i], False, CurrentTime);

    XSync (d, False);
    // A final catch-up lets the window manager finish a move before the caller looks at the
    // screen.
    windowManager.catchUp();
}

// Sends the WM_DELETE_WINDOW protocol message straight to the window, as a window manager does;
// with no event mask it goes to the window's owning client, which decides whether to close.
void requestClose (void* window)
{
    auto* d = connection();

    if (d == nullptr || window == nullptr)
        return;

    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = (Window) (juce::pointer_sized_uint) window;
    event.xclient.message_type = XInternAtom (d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (d, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent (d, event.xclient.window, False, NoEventMask, &event);
    XSync (d, False);
}

void* focusedWindow()
{
    auto* d = connection();

    if (d == nullptr)
        return nullptr;

    Window focus = 0;
    int revert = 0;
    XGetInputFocus (d, &focus, &revert);
    // None and PointerRoot both mean that no single window has the focus.
    return focus == None || focus == PointerRoot ? nullptr : (void*) (juce::pointer_sized_uint) focus;
}

// Walks up from the focus window through its parents and stops below the root, so the root itself
// never matches; true when target is on that path.
bool hasFocusWithin (void* window)
{
    auto* d = connection();

    if (d == nullptr || window == nullptr)
        return false;

    ScopedErrorTrap trap (d);
    const auto target = (Window) (juce::pointer_sized_uint) window;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus (d, &focus, &revert);

    while (focus != None && focus != PointerRoot)
    {
        if (focus == target)
            return true;

        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;

        // If a window on the path has gone, the walk ends with false.
        if (XQueryTree (d, focus, &root, &parent, &children, &count) == 0)
            return false;

        if (children != nullptr)
            XFree (children);

        focus = parent == root ? None : parent;
    }

    return false;
}

} // namespace KorvelTest::XScreen
