/*
 * Finds another process's viewable window by walking the whole X window tree and matching its
 * exact size and its _NET_WM_PID property, then reads its pixels back, asks it to close, or clicks
 * it through XTest. find stores the pid and size, so current() can search again when the stored
 * window is no longer viewable. grab, requestClose and click each call current() first. The class
 * owns its own display connection, opened by the constructor and closed by the destructor.
 */
#include "Sondrak/ProgramWindow.h"

#include "TestSupport.h"
#include "XScreen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <vector>

namespace KorvelTest
{
namespace
{
bool ownedBy (Display* display, Window window, Atom pidAtom, pid_t pid)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Only one 32-bit item is asked for; Xlib hands back format-32 items as longs, which is why
    // the value is read as unsigned long.
    const bool read = XGetWindowProperty (display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success;
    bool owned = read && data != nullptr && format == 32 && count == 1 && (pid_t) *reinterpret_cast<unsigned long*> (data) == pid;
    if (data != nullptr)
        XFree (data);
    return owned;
}

// Depth-first walk that lists a parent before its children; if a query fails, that window's
// subtree is skipped.
void collect (Display* display, Window parent, std::vector<Window>& all)
{
    Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (display, parent, &root, &up, &children, &count) == 0)
        return;
    for (unsigned int i = 0; i < count; ++i)
    {
        all.push_back (children[i]);
        collect (display, children[i], all);
    }
    if (children != nullptr)
        XFree (children);
}
} // namespace

ProgramWindow::ProgramWindow()
{
    display = XOpenDisplay (nullptr);
    // A window that went away between listing and asking is no fault.
    tolerateXErrorsOf (display);
}

ProgramWindow::~ProgramWindow()
{
    if (display != nullptr)
        XCloseDisplay (display);
}

bool ProgramWindow::find (pid_t pid, int width, int height)
{
    // Stored before the display check, so a later current() can search again with the same pid and
    // size.
    owner = pid;
    wantedWidth = width;
    wantedHeight = height;
    window = 0;
    if (display == nullptr)
        return false;
    const Atom pidAtom = XInternAtom (display, "_NET_WM_PID", False);
    std::vector<Window> all;
    collect (display, DefaultRootWindow (display), all);
    for (auto candidate : all)
    {
        XWindowAttributes attributes {};
        // A zero return means the window went away after it was listed; such windows are skipped
        // like non-matching ones.
        if (XGetWindowAttributes (display, candidate, &attributes) == 0 || attributes.map_state != IsViewable
            || attributes.width != width || attributes.height != height || ! ownedBy (display, candidate, pidAtom, pid))
            continue;
        window = candidate;
        return true;
    }
    return false;
}

bool ProgramWindow::current()
{
    if (display == nullptr || window == 0)
        return false;
    XWindowAttributes attributes {};
    if (XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable)
        return true;
    // The stored window is gone or unmapped, perhaps replaced by a new one, so the whole tree is
    // searched again.
    return find (owner, wantedWidth, wantedHeight);
}

juce::Image ProgramWindow::grab()
{
    if (! current())
        return {};
    XWindowAttributes attributes {};
    // Checked again because the window can unmap between current() and this read.
    if (XGetWindowAttributes (display, window, &attributes) == 0 || attributes.map_state != IsViewable)
        return {};
    XImage* image = XGetImage (display, window, 0, 0, (unsigned int) attributes.width, (unsigned int) attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return {};

    juce::Image result (juce::Image::RGB, attributes.width, attributes.height, false);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x)
        {
            const auto pixel = XGetPixel (image, x, y);
            // Red is taken from bits 16-23, green from 8-15 and blue from 0-7; e.g. 0x403643 gives
            // red 0x40, green 0x36, blue 0x43.
            result.setPixelAt (x, y, juce::Colour ((juce::uint8) ((pixel >> 16) & 0xff), (juce::uint8) ((pixel >> 8) & 0xff),
                                                   (juce::uint8) (pixel & 0xff)));
        }
    XDestroyImage (image);
    return result;
}

bool ProgramWindow::requestClose()
{
    if (! current())
        return false;
    XScreen::requestClose ((void*) (juce::pointer_sized_uint) window);
    return true;
}

bool ProgramWindow::click (juce::Point<int> point)
{
    if (! current())
        return false;
    int rootX = 0, rootY = 0;
    Window child = 0;
    // XTest moves the real pointer in root coordinates, so the client point is translated first.
    if (! XTranslateCoordinates (display, window, DefaultRootWindow (display), point.x, point.y, &rootX, &rootY, &child))
        return false;
    XTestFakeMotionEvent (display, -1, rootX, rootY, CurrentTime);
    // The sync delivers the move before the press, so the press lands at the point.
    XSync (display, False);
    XTestFakeButtonEvent (display, 1, True, 30);
    XTestFakeButtonEvent (display, 1, False, 60);
    XSync (display, False);
    return true;
}
} // namespace KorvelTest
