// The overlay an editor lays over its content: panels that look and behave like modal dialogs
// without being windows (a scan's progress, a message, a line of text to enter).
#pragma once

#include "GUI/FocusKeeper.h"
#include "GUI/TriggerButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class Dialogs : public juce::Component,
                private juce::ComponentListener
{
public:
    /** The buttons of the scanner and message panels: a rounded fill, darker under the mouse. */
    class PanelButtonLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& background,
                                   bool highlighted, bool down) override;
        juce::Font getTextButtonFont (juce::TextButton& button, int buttonHeight) override;
    };

    /** A plug-in scan's progress, with a "Cancel" button. */
    class ScannerDialog : public juce::Component
    {
    public:
        using ButtonLookAndFeel = PanelButtonLookAndFeel;

        /** Message thread. */
        ScannerDialog();
        ~ScannerDialog() override;

        /** Message thread. The format being scanned ("VST", "VST3"; empty before the scan
            starts) and the fraction of its files done. */
        void setProgress (const juce::String& formatName, float progress);
        const juce::String& getFormatName() const { return formatName; }
        float getProgress() const { return progress; }
        juce::TextButton& getCancelButton() { return cancelButton; }

        void paint (juce::Graphics& g) override;
        void resized() override;
        /** Escape cancels when there is a cancel callback, and is passed on otherwise. */
        bool keyPressed (const juce::KeyPress& key) override;

        const juce::Colour backgroundColour;
        const juce::Colour barColour { juce::Colour (83, 80, 91).brighter (0.5f) };
        const juce::Colour textColour { juce::Colour::fromString ("FFFFFFFF") };
        const juce::Colour buttonColour { juce::Colour (66, 63, 73) };
        static constexpr float gap = 15.0f, textHeight = 11.0f, barHeight = 25.0f, buttonHeight = 30.0f, contentHeight = 96.0f;

        /** Set by the owner when it shows the panel; empty makes Cancel and Escape do nothing. */
        std::function<void()> onCancel;

    private:
        ButtonLookAndFeel buttonLook;
        juce::String formatName;
        float progress = 0.0f;
        juce::TextButton cancelButton;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ScannerDialog)
    };

    /** One message and one button. */
    class TextDialog : public juce::Component
    {
    public:
        using ButtonLookAndFeel = PanelButtonLookAndFeel;

        /** Message thread. The font is the owner's and outlives the panel. */
        explicit TextDialog (const juce::Font* font);
        ~TextDialog() override;

        /** Message thread. */
        void setMessage (const juce::String& newMessage);
        const juce::String& getMessage() const { return message; }
        juce::TextButton& getButton() { return button; }

        void paint (juce::Graphics& g) override;
        void resized() override;
        /** Escape presses the button when there is a callback, and is passed on otherwise. */
        bool keyPressed (const juce::KeyPress& key) override;

        const juce::Colour backgroundColour;
        const juce::Colour textColour { juce::Colour::fromString ("FFFFFFFF") };
        const juce::Colour buttonColour { juce::Colour (66, 63, 73) };
        static constexpr float gap = 15.0f, textHeight = 11.0f, buttonHeight = 30.0f, contentHeight = 56.0f;
        /** From one line of the message to the next ("\n" in it). */
        static constexpr float lineStep = 16.0f;

        /** Set by the owner when it shows the panel; empty makes the button and Escape do nothing. */
        std::function<void()> onButton;

    private:
        /** The top of the message's first line. */
        float textTop() const;

        const juce::Font* font;
        ButtonLookAndFeel buttonLook;
        juce::String message;
        juce::TextButton button;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TextDialog)
    };

    /** A title above a one-line text field; Return and Escape go to the owner's callback. */
    class TextFieldDialog : public juce::Component
    {
    public:
        /** The field's pill-shaped background, its placeholder and its white caret. */
        class TextEditorLookAndFeel : public juce::LookAndFeel_V4
        {
        public:
            explicit TextEditorLookAndFeel (TextFieldDialog& dialog);

            void fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
            /** None: the pill is the field's whole shape. */
            void drawTextEditorOutline (juce::Graphics&, int, int, juce::TextEditor&) override {}
            juce::CaretComponent* createCaretComponent (juce::Component* keyFocusOwner) override;

        private:
            juce::Image fieldImage;
            TextFieldDialog& dialog;
        };

        /** Message thread. The fonts are the owner's and outlive the panel. */
        TextFieldDialog (const juce::Font* messageFont, const juce::Font* titleFont);
        ~TextFieldDialog() override;

        /** Message thread. */
        void setTitle (const juce::String& newTitle);
        const juce::String& getTitle() const { return title; }
        /** Message thread. Drawn in the field while it is empty and unfocused. */
        void setPlaceholder (const juce::String& newPlaceholder);
        const juce::String& getPlaceholder() const { return placeholder; }
        juce::TextEditor& getTextEditor() { return textEditor; }

        void paint (juce::Graphics& g) override;
        void resized() override;
        /** Shown: the field takes the keyboard focus and keeps it while it shows (nothing else
            of this window takes keys then: the overlay swallows the clicks); hidden: the field
            is emptied. */
        void visibilityChanged() override;

        const juce::Colour backgroundColour;
        const juce::Colour textColour { juce::Colour::fromString ("FFFFFFFF") };
        const juce::Colour fieldColour { juce::Colour (66, 63, 73) };
        const juce::Colour selectedTextColour { juce::Colour::fromString ("FFCCCCCC") };
        const juce::Colour placeholderColour { selectedTextColour.withAlpha (0.7f) };
        static constexpr float gap = 15.0f, titleHeight = 20.0f, fieldHeight = 32.0f;

        /** Set by the owner when it shows the panel: Return gives it the text, Escape an empty
            one; neither hides the panel. Empty makes both do nothing. */
        std::function<void (juce::String)> onDone;

    private:
        TextEditorLookAndFeel editorLook;
        const juce::Font* messageFont;
        const juce::Font* titleFont;
        juce::TextEditor textEditor;
        FocusKeeper focusKeeper { textEditor, *this };
        juce::String title;
        juce::String placeholder;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TextFieldDialog)
    };

    /** Message thread. All panels hidden, the overlay inactive. */
    Dialogs();
    ~Dialogs() override;

    /** Message thread. Shows the text-field panel holding text, all of it selected and focused,
        with the cross that hides it; onDone gets Return's text or Escape's empty one. */
    void showTextField (const juce::String& title, std::function<void (juce::String)> onDone, const juce::String& text);
    /** Message thread. */
    void hideTextField();

    /** Message thread. Shows the scanner panel (its progress as the owner last set it). */
    void showScanner (std::function<void()> onCancel);
    /** Message thread. */
    void hideScanner();
    /** Message thread. Shows the message panel with its button's text. */
    void showMessage (const juce::String& message, const juce::String& buttonText, std::function<void()> onButton);
    /** Message thread. */
    void hideMessage();

    /** Message thread. Dims and swallows clicks exactly while a panel shows. */
    bool isOverlayActive() const { return overlayActive; }

    /** Message thread. Called as the overlay comes up, so that the owner can take down what it
        shows of the covered content (a tooltip). */
    std::function<void()> onOverlayShown;

    ScannerDialog& getScannerDialog() { return scannerDialog; }
    TextFieldDialog& getTextFieldDialog() { return textFieldDialog; }
    TextDialog& getTextDialog() { return textDialog; }
    TriggerButton& getCloseButton() { return closeButton; }

    void paint (juce::Graphics& g) override;
    void resized() override;

    static constexpr juce::uint32 dimArgb = 0xb2000000;

private:
    void componentVisibilityChanged (juce::Component& component) override;
    void updateOverlay();

    bool overlayActive = false;
    juce::Font messageFont;
    juce::Font titleFont;
    ScannerDialog scannerDialog;
    TriggerButton closeButton;
    TextFieldDialog textFieldDialog;
    TextDialog textDialog;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Dialogs)
};
