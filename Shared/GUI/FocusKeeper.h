// Keeps the keyboard on a field while a part of the editor is meant to take the typing.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** When a window gets the X focus back, the framework hands the keyboard to the component that
    had it when the window last lost the focus, over any grab made meanwhile. Window managers
    and hosts that focus their own window on each click take the focus from the editor's
    embedded window for a moment, so a field given the keyboard by that click lost it again
    unseen, or nothing had it while the window had the focus back. While kept, a focus that goes
    to another component of the field's window outside the area, or to none while the window
    has the X focus (looked at every 50 ms), goes back to the field; a key that another
    component of the window did not use meanwhile goes to the field as well. Other
    windows, and a window that has really lost the focus, are left alone. Of the keepers of one
    window, the one started last keeps (a panel over the browser takes the typing from it). */
class FocusKeeper : private juce::FocusChangeListener,
                    private juce::KeyListener,
                    private juce::Timer
{
public:
    /** Message thread. The area holds the field and outlives the keeper. */
    FocusKeeper (juce::Component& field, juce::Component& area);
    ~FocusKeeper() override;

    /** Message thread. Gives the field the keyboard now and once more after the message loop
        has run (a grab made while the window lacks the X focus fails), then keeps it there. */
    void start();
    /** Message thread. */
    void stop();
    bool isKeeping() const { return keeping; }

private:
    void globalFocusChanged (juce::Component* focused) override;
    void take();
    void timerCallback() override;
    bool keyPressed (const juce::KeyPress& key, juce::Component* origin) override;
    /** Whether it keeps now: started, its area showing, and not overtaken. */
    bool holds() const;
    /** Whether a keeper started after this one keeps in the same window. */
    bool overtaken() const;

    juce::Component& field;
    juce::Component& area;
    juce::Component::SafePointer<juce::Component> window;
    bool keeping = false;
    juce::WeakReference<FocusKeeper>::Master masterReference;
    friend class juce::WeakReference<FocusKeeper>;
};
