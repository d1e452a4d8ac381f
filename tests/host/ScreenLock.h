// One lock per display for every test process of this user: a window of another test on top of
// ours would be in our screenshots, take our clicks, the keyboard focus or the pointer. Every test
// that shows a window holds it while the window lives.
#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace KorvelTest
{
class ScreenLock
{
public:
    /** Message thread (it runs the message loop while it waits). nullptr, with a reason in
        error, when the lock cannot be opened or another process keeps it past a hang guard. */
    static std::unique_ptr<ScreenLock> acquire (juce::String& error);
    ~ScreenLock();

private:
    explicit ScreenLock (int descriptor) : fd (descriptor) {}
    int fd;

    JUCE_DECLARE_NON_COPYABLE (ScreenLock)
};
} // namespace KorvelTest
