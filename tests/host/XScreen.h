// The harness's only contact with X11: the real pixels of the screen and real input through
// XTest, on a connection of its own (not JUCE's, nor a hosted plug-in's).
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace KorvelTest::XScreen
{
/** Message thread. Whether an X display with the XTest extension can be opened ($DISPLAY). */
bool available();

/** Message thread. What the root window shows in that area (clipped to the screen), as opaque
    RGB: every window on top included, the plug-ins' own child windows among them. */
juce::Image grab (juce::Rectangle<int> rootArea);

/** Message thread. A window's area in root coordinates; empty when there is no such window. */
juce::Rectangle<int> rootBoundsOf (void* window);
/** Message thread. Whether the window and all its ancestors are mapped (map_state IsViewable). */
bool isViewable (void* window);
/** Message thread. Sends an Expose for the whole of the window and of every window inside it (a
    hosted plug-in's own among them), which every X client must answer by painting again. */
void exposeAll (void* window);

/** Message thread. Moves the pointer to the screen's bottom right corner, where no test window
    lies, so that what a window shows is never a hover left by an earlier test's clicks. */
void movePointerAway();
/** Message thread. Moves the pointer there (a menu highlights the row under it), then waits
    until the server has handled the request (XSync). */
void movePointer (juce::Point<int> rootPosition);
/** Message thread. Moves the pointer there and presses and releases the left button, then waits
    until the server has handled the requests (XSync). */
void click (juce::Point<int> rootPosition);
/** Message thread. The same click with the left Shift key held. */
void shiftClick (juce::Point<int> rootPosition);
/** Message thread. Presses and releases keys given as X key names joined by '+' ("Return",
    "a", "Control+z"; Shift, Control, Ctrl, Alt and Super mean the left one): pressed in order,
        released in reverse. False for an unknown name. */
bool pressKeys (const juce::String& keys);

/** Message thread. A window of any client whose title (WM_NAME) ends with that text, searched
    through the whole tree below the root (a window manager's frames included); nullptr when
    there is none. The window as the handle rootBoundsOf and isViewable take. */
void* findWindowTitled (const juce::String& ending);
/** Message thread. A user's drag with the left button: pressed at from, moved there in steps,
    released at to, each step handled by the server and the window manager before the next, the
    last before it returns. heldKeys (pressKeys' names) are held down throughout, as "Alt" for a
    window manager's move. */
void drag (juce::Point<int> from, juce::Point<int> to, const juce::String& heldKeys = {});
/** Message thread. Asks the window to close, as its title bar's close button does
    (WM_DELETE_WINDOW), sent from this connection and with the server when it returns. */
void requestClose (void* window);
/** Message thread. The window that has the X input focus; nullptr for none or the pointer root. */
void* focusedWindow();
/** Message thread. Whether the X input focus is on that window or on a window inside it. */
bool hasFocusWithin (void* window);
} // namespace KorvelTest::XScreen
