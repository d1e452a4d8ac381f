// Keeps the X errors of the plug-in's own X connection away from the host's error handler.
#pragma once

/** Inside a plug-in the framework installs no X error handler, and Xlib's handler is one for the
    whole process: an error on the framework's connection (a window that the host destroyed under
    our editor, asked about once more) reached the host's handler, and a host whose handler ends
    the program on any error ended. While at least one guard lives, a handler of ours comes
    first: an error of our connection is written once per kind of error and request on the
    debug output and goes no further; an error of any other connection (the host's, a hosted
    plug-in's) goes to the handler that was there before. The last guard to go puts that one
    back, unless a handler installed after ours is the current one: that one may hand errors on
    to ours, which then stays, and so does the code that holds it (never unloaded). */
class XErrorGuard
{
public:
    /** Any thread (the host creates processors on its own). */
    XErrorGuard();
    /** Any thread. */
    ~XErrorGuard();

    /** Any thread. Errors of our connection handled in this process so far (tests read it). */
    static int handledCount();

    XErrorGuard (const XErrorGuard&) = delete;
    XErrorGuard& operator= (const XErrorGuard&) = delete;
};
