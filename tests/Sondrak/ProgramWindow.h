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

    /** Any thread. Looks for a mapped window of the process with this client size; true once found. */
    bool find (pid_t pid, int width, int height);
    bool found() const { return window != 0; }

    /** The window's client area as the server holds it now; invalid when it cannot be read
        (not found, gone, unmapped). */
    juce::Image grab();

    /** A left press and release at a point of the client area, through the real pointer. */
    bool click (juce::Point<int> point);

private:
    ::_XDisplay* display = nullptr;
    unsigned long window = 0;
};
} // namespace KorvelTest
