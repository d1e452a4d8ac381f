// Hands on X events that wait in Xlib's own queue.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A reply the message thread waits for (a timer's or a callback's question to the X server)
    brings along the events that came meanwhile: Xlib keeps them in its queue, off the
    connection that the framework's loop (or a host's) waits on, so they wait there until more
    arrive. A click's release would wait for the user's next move, and the click would not be
    taken. While one is held, the events waiting there are handed on every 20 ms.
    Held by every top-level window of ours; message thread. */
class XEventDrain : private juce::Timer
{
public:
    XEventDrain();
    ~XEventDrain() override;

private:
    void timerCallback() override;
};
