// Another process's top-level window on the X display, as a user sees it: found by its owner's
// process id, its real pixels read back from the server, clicked through the XTest extension.
#pragma once

#include <juce_graphics/juce_graphics.h>

#include <sys/types.h>

struct _XDisplay;

namespace KorvelTest
{
class ProgramWindow
{
public:
    /** Opens its own connection to $DISPLAY. */
    ProgramWindow();
    ~ProgramWindow();

    bool haveDisplay() const { return display != nullptr; }

    /** Looks for a mapped window of the process with this client size; true once found. A window
        that goes (the program may make its window anew as it shows it) is looked for again. */
    bool find (pid_t pid, int width, int height);
    bool found() const { return window != 0; }

    /** The window's client area as the server holds it now; invalid when it cannot be read
        (not found, gone, unmapped). */
    juce::Image grab();

    /** Asks the window to close, as its title bar's close button does (WM_DELETE_WINDOW). */
    bool requestClose();

    /** A left press and release at a point of the client area, through the real pointer. */
    bool click (juce::Point<int> point);

private:
    /** The window, looked for again when the one found has gone. */
    bool current();

    ::_XDisplay* display = nullptr;
    unsigned long window = 0;
    pid_t owner = 0;
    int wantedWidth = 0, wantedHeight = 0;
};
} // namespace KorvelTest
