// One call on the message thread after a delay, owned by whoever asks for it. The framework's
// Timer::callAfterDelay is not: its pending call is leaked when the plug-in's message thread
// ends first, which a host unloading the plug-in soon after creating it does every time.
#pragma once

#include <juce_events/juce_events.h>

#include <functional>

class DelayedCall : private juce::Timer
{
public:
    DelayedCall() = default;
    /** Any thread, never while the call runs. */
    ~DelayedCall() override { stopTimer(); }

    /** Any thread. The call runs delayMs later on the message thread; one still pending is
        replaced. */
    void callAfter (int delayMs, std::function<void()> callback)
    {
        {
            const juce::ScopedLock sl (lock);
            call = std::move (callback);
        }
        startTimer (delayMs);
    }

    /** Any thread. */
    void cancel() { stopTimer(); }

private:
    void timerCallback() override
    {
        stopTimer();
        std::function<void()> callback;
        {
            const juce::ScopedLock sl (lock);
            callback = call;
        }
        if (callback)
            callback();
    }

    juce::CriticalSection lock;
    std::function<void()> call;

    JUCE_DECLARE_NON_COPYABLE (DelayedCall)
};
