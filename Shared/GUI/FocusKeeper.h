// Keeps the keyboard on a field while a part of the editor is meant to take the typing, and gives
// an editor in a host's window the keyboard only where the user clicked into it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** When a window gets the X focus back, the framework hands the keyboard to the component that
    had it when the window last lost the focus, over any grab made meanwhile. While kept, a
    focus that goes to another component of the field's window outside the area goes back to
    the field; a key that another component of the window did not use meanwhile goes to the
    field as well. A window that has lost the X focus is left alone: the keeper never takes it
    (the editor's ClickFocus answers the host's focus answer to a click). Of the keepers of one
    window, the one started last keeps (a panel over the browser takes the typing from it). */
class FocusKeeper : private juce::FocusChangeListener,
                    private juce::KeyListener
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

    /** Message thread. The host's top-level X window that holds the component's window (the
        one the window manager manages); nullptr when it has none. */
    static void* hostWindowOf (juce::Component& component);

    /*  The keyboard of an editor embedded in a host's window follows the user's clicks. Window
        managers and hosts focus the host's own window on each click, sometimes after the
        framework has given the clicked component the X focus: the answer to a click in the
        editor, with the pointer still over it, is undone once (the component that had the
        keyboard gets it back, and an open menu stays open). Any other loss is left alone: a
        click on the host's toolbar in the same window, on another window, or hovering. Before
        the editor goes, an X focus still on its window goes to the host's window around it, so
        that it does not die with the editor's window.
    */
    class ClickFocus : private juce::MouseListener
    {
    public:
        /** Message thread. The editor outlives this. */
        explicit ClickFocus (juce::Component& editor);
        ~ClickFocus() override;

        /** Message thread. The editor's focusOfChildComponentChanged: heard while the window's
            focus loss is handled, before any menu can look at the focus. */
        void focusOfChildChanged();
        /** Message thread. Before the editor leaves its window. */
        void release();

    private:
        void mouseDown (const juce::MouseEvent& event) override;
        /** Message thread. After a press: the host's answer may already have been seen along with
            the window's own focus, which the framework then never reports as lost. */
        void checkAfterPress();
        /** Whether the X focus is in the host's window around the editor but not in the editor's
            own, with the pointer over the editor. */
        bool hostAnsweredClick() const;
        /** Message thread. The X focus back on the editor's window, newer than the answer. */
        void retake (juce::ComponentPeer& peer);

        juce::Component& editor;
        bool armed = false;
        juce::WeakReference<ClickFocus>::Master masterReference;
        friend class juce::WeakReference<ClickFocus>;
    };

private:
    void globalFocusChanged (juce::Component* focused) override;
    void take();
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
