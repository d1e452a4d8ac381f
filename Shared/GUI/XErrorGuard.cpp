#ifdef __linux__
 #define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#endif
#include "GUI/XErrorGuard.h"

#include <type_traits>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <mutex>

#if JUCE_GUI_BASICS_INCLUDE_XHEADERS
 #include <dlfcn.h>

namespace
{
using Handler = int (*) (::Display*, XErrorEvent*);

/** Xlib as the framework loads it (the same library, so the same process-wide handler), held
    open by us while we need it. */
struct Xlib
{
    Xlib()
    {
        library = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr)
            return;
        setErrorHandler = reinterpret_cast<Handler (*) (Handler)> (::dlsym (library, "XSetErrorHandler"));
        getErrorText = reinterpret_cast<int (*) (::Display*, int, char*, int)> (::dlsym (library, "XGetErrorText"));
        getErrorDatabaseText = reinterpret_cast<int (*) (::Display*, const char*, const char*, const char*, char*, int)> (
            ::dlsym (library, "XGetErrorDatabaseText"));
    }

    bool usable() const { return setErrorHandler != nullptr && getErrorText != nullptr && getErrorDatabaseText != nullptr; }

    void* library = nullptr;
    Handler (*setErrorHandler) (Handler) = nullptr;
    int (*getErrorText) (::Display*, int, char*, int) = nullptr;
    int (*getErrorDatabaseText) (::Display*, const char*, const char*, const char*, char*, int) = nullptr;
};

static_assert (std::is_trivially_destructible<Xlib>::value, "xlib() relies on no exit handler of its own");

// Never destroyed (it has nothing to destroy, so no exit handler is registered for it): a handler
// left in the chain (see the header) may be called at any time, up to the process's end. Not
// allocated, so that a library loaded and unloaded again and again leaves nothing behind.
Xlib& xlib()
{
    static Xlib x;
    return x;
}

std::mutex installLock;
int guards = 0;       // under installLock
bool chained = false; // under installLock: ours is in the chain of handlers
std::atomic<Handler> previous { nullptr };
std::atomic<int> handled { 0 };
// One bit per error code and request code: the kinds already written.
std::atomic<unsigned long long> reported[256 * 256 / 64];

bool isOurs (::Display* display)
{
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    return system != nullptr && display != nullptr && system->getDisplay() == display;
}

/** The thread that read the error's reply or event, with Xlib's lock of that display held: no
    request may be made here. */
int handle (::Display* display, XErrorEvent* error)
{
    if (! isOurs (display))
    {
        if (auto* before = previous.load())
            return before (display, error);
        return 0;
    }
    ++handled;
    const auto kind = (unsigned) error->error_code * 256u + (unsigned) error->request_code;
    const auto bit = 1ull << (kind % 64);
    if ((reported[kind / 64].fetch_or (bit) & bit) != 0)
        return 0;
    char text[128] = {}, request[128] = {};
    auto& x = xlib();
    x.getErrorText (display, error->error_code, text, (int) sizeof (text));
    x.getErrorDatabaseText (display, "XRequest", juce::String ((int) error->request_code).toRawUTF8(), "unknown request",
                            request, (int) sizeof (request));
    juce::Logger::outputDebugString ("X error on the plug-in's own X connection, ignored (told once per kind): "
                                     + juce::String (text) + ", request " + juce::String (request) + " ("
                                     + juce::String ((int) error->request_code) + "." + juce::String ((int) error->minor_code)
                                     + "), resource 0x" + juce::String::toHexString ((juce::int64) error->resourceid));
    return 0;
}

/** A handler installed after ours may hand errors on to ours at any time: the code that holds
    ours must never be unloaded. */
void keepLoaded()
{
    Dl_info info {};
    if (::dladdr (reinterpret_cast<void*> (&handle), &info) != 0 && info.dli_fname != nullptr)
        ::dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
} // namespace

XErrorGuard::XErrorGuard()
{
    std::lock_guard<std::mutex> lock (installLock);
    ++guards;
    if (chained || ! xlib().usable())
        return;
    previous = xlib().setErrorHandler (handle);
    chained = true;
}

XErrorGuard::~XErrorGuard()
{
    std::lock_guard<std::mutex> lock (installLock);
    if (--guards > 0 || ! chained)
        return;
    const auto current = xlib().setErrorHandler (previous.load());
    if (current == handle)
    {
        chained = false;
        return;
    }
    // Installed after ours: it stays the current one, and ours stays behind it.
    xlib().setErrorHandler (current);
    keepLoaded();
}

int XErrorGuard::handledCount() { return handled.load(); }

#else
XErrorGuard::XErrorGuard() {}
XErrorGuard::~XErrorGuard() {}
int XErrorGuard::handledCount() { return 0; }
#endif
