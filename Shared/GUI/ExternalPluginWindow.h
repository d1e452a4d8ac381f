// The desktop window that shows a hosted plug-in's own editor, with the plug-in's programs and a
// "Learn" button in its title bar; it keeps where the user put it in the module's record.
#pragma once

#include "GUI/XEventDrain.h"
#include "Module/PluginWindowFactory.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class ExternalPluginWindow : public juce::DocumentWindow,
                             public PluginWindowFactory::Window,
                             private juce::AsyncUpdater
{
public:
    /** The title bar's buttons: an outlined shape, or (with no shape) the name in capitals. */
    class DocumentWindowButton : public juce::Button
    {
    public:
        DocumentWindowButton (const juce::String& name, juce::Colour colour, const juce::Path& normalShape,
                              const juce::Path& toggledShape);
        void paintButton (juce::Graphics& g, bool highlighted, bool down) override;

        juce::Colour colour;
        juce::Path normalShape, toggledShape;
        juce::Font font;
    };

    class PluginLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        void drawPopupMenuBackground (juce::Graphics& g, int width, int height) override;
        juce::Font getPopupMenuFont() override;
        juce::Font getComboBoxFont (juce::ComboBox&) override;
        void drawDocumentWindowTitleBar (juce::DocumentWindow& window, juce::Graphics& g, int w, int h, int titleSpaceX,
                                         int titleSpaceW, const juce::Image* icon, bool drawTitleTextOnLeft) override;
        juce::Button* createDocumentWindowButton (int buttonType) override;
        void positionDocumentWindowButtons (juce::DocumentWindow& window, int titleBarX, int titleBarY, int titleBarW,
                                            int titleBarH, juce::Button* minimiseButton, juce::Button* maximiseButton,
                                            juce::Button* closeButton, bool positionTitleBarButtonsOnLeft) override;

        juce::Component* learnButton = nullptr;
        juce::Component* programsBox = nullptr;
    };

    /** Message thread. instance: the plug-in whose editor it shows, or nullptr for a hidden,
        empty window. record: the module's record, whose "window_x" and "window_y" place it and
        follow the user's moves of it (a drag of its title bar, a window manager's move).
        learn: what "Learn" does. */
    ExternalPluginWindow (juce::AudioPluginInstance* instance, const juce::String& title, juce::ValueTree record,
                          std::function<void()> learn);
    ~ExternalPluginWindow() override;

    /** The factory that makes these windows for the engine; it lives as long as the program. */
    static PluginWindowFactory& factory();

    /** Message thread. Where a window of that size opens for a stored top-left corner: there when
        its title bar lies on a display, otherwise (or when never placed, both -1) centred on the
        primary display's user area; the stored corner, or the origin when never placed, when
        there is no display at all. */
    static juce::Point<int> placement (juce::Point<int> stored, juce::Point<int> size, int titleBarHeight);

    /** Message thread. Shows or hides the window: a hosted VST2 editor, which opens as the
        window shows and closes as it hides, has its idle right after it opens and right
        before it closes. */
    void setVisible (bool shouldBeVisible) override;

    bool hitTest (int x, int y) override;
    void lookAndFeelChanged() override;
    bool keyPressed (const juce::KeyPress& key) override;
    void moved() override;
    void resized() override;
    void visibilityChanged() override;
    void broughtToFront() override;
    void childBoundsChanged (juce::Component* child) override;
    void mouseDrag (const juce::MouseEvent& event) override;
    void closeButtonPressed() override;

    /** Message thread. Keeps the window above the host's window that holds owner (the editor
        that opened it), and below windows the host opens later, its dialogs among them. */
    void stayAbove (juce::Component& owner);

    /** Message thread: the plug-in goes; its editor is deleted now and the window hides. */
    void releasePlugin() override;
    bool isShown() const override;

    juce::Button* getLearnButton() const { return learnButton.get(); }
    juce::ComboBox* getProgramsBox() const { return programsBox.get(); }

private:
    /** Asks for these bounds and keeps them as the window's own. */
    void request (juce::Rectangle<int> bounds);
    /** Where the window belongs at its content's size: where the user or the window manager
        put it, else its stored place or centred. */
    void place();
    /** Bounds reported from outside (the window manager): whether they are taken as a late
        answer, which the window then asks again to leave. A move after the window showed where
        it asked is the user's (by the window manager's keys or an Alt-drag): remembered. */
    bool isLateAnswer();
    void handleAsyncUpdate() override;
    /** Message thread. The hosted editor, open now, has its VST2 idle (nothing for VST3); a
        place() its opening put off runs after it. */
    void idleEditor();
    /** Writes the window's place into the module's record. */
    void remember();

    PluginLookAndFeel look;
    juce::SharedResourcePointer<XEventDrain> xEvents;
    std::unique_ptr<DocumentWindowButton> learnButton;
    std::unique_ptr<juce::ComboBox> programsBox;
    juce::ValueTree record;
    std::function<void()> learnCallback;
    juce::AudioPluginInstance* plugin = nullptr;

    juce::Point<int> stored { -1, -1 };
    juce::Rectangle<int> wanted;
    // requesting: inside a change of our own; answered: the window has shown at wanted, mapped,
    // since it last asked for them.
    bool requesting = false, answered = false, userPlaced = false, placedByManager = false;
    int asksLeft = 0;
    // editorOpen: the hosted editor's own window is open (the window went on the desktop or
    // showed, and has not hidden since); awaitingIdle: it is opening and has had no idle yet,
    // so nothing resizes it; placeWhenIdled: its size changed meanwhile.
    bool editorOpen = false, awaitingIdle = false, placeWhenIdled = false;

    JUCE_DECLARE_NON_COPYABLE (ExternalPluginWindow)
};
