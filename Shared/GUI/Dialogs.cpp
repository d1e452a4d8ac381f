/*
 * Builds the overlay from three panels and a close cross. Each panel lays itself out around its
 * own vertical centre, and its button, Return or Escape hands control to a callback that the owner
 * sets when it shows the panel. Dialogs listens to every child's visibility. Hiding a panel by any
 * route clears its callback, the cross follows the text-field panel, and updateOverlay dims the
 * area and swallows clicks while any panel shows. Callbacks run on a copy, so a callback may hide
 * its own panel while it runs.
 */
#include "GUI/Dialogs.h"

#include "ControlArtData.h"
#include "GUI/Theme.h"

#include <cmath>
#include <utility>

namespace
{
// A callback may hide its own panel, which empties the member that holds it: the call runs on a
// copy, so nothing it captured goes while it runs.
template <typename Callback, typename... Args>
bool callCopy (const Callback& callback, Args&&... args)
{
    // An empty callback reports false, so keyPressed lets Escape travel on instead of consuming
    // it.
    if (callback == nullptr)
        return false;
    // The copy keeps the closure alive even if the call sets the member to nullptr, as
    // componentVisibilityChanged does when the panel is hidden.
    auto copy = callback;
    copy (std::forward<Args> (args)...);
    return true;
}

void stylePanelButton (juce::TextButton& button, juce::LookAndFeel& look, juce::Colour text, juce::Colour fill)
{
    // The look-and-feel is a member of the panel, and each panel's destructor resets the button's
    // look-and-feel to nullptr before that member goes.
    button.setLookAndFeel (&look);
    button.setColour (juce::TextButton::textColourOnId, text);
    button.setColour (juce::TextButton::textColourOffId, text);
    button.setColour (juce::TextButton::buttonColourId, fill);
    button.setColour (juce::TextButton::buttonOnColourId, fill);
}

// The button's rectangle in a panel: half its width, centred.
juce::Rectangle<int> panelButtonBounds (int width, int top, float height)
{
    // For a 406-wide panel, buttonWidth is 203 and x is 203 - 101 = 102; for width 300, it is 150
    // wide at x 75.
    const auto buttonWidth = (int) ((float) width * 0.5f);
    return { (int) ((float) (width / 2) - (float) (buttonWidth / 2)), top, buttonWidth, (int) height };
}
} // namespace

//==============================================================================
void Dialogs::PanelButtonLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                                            bool highlighted, bool down)
{
    auto fill = button.findColour (juce::TextButton::buttonColourId);
    // Only a hover without a press darkens the fill; idle and pressed buttons keep the set colour.
    if (highlighted && ! down)
        fill = fill.darker (0.4f);
    g.setColour (fill);
    g.fillRoundedRectangle (g.getClipBounds().toFloat(), 5.0f);
}

juce::Font Dialogs::PanelButtonLookAndFeel::getTextButtonFont (juce::TextButton&, int)
{
    return juce::Font (Theme::fontRegular).withPointHeight (11.0f);
}

//==============================================================================
Dialogs::ScannerDialog::ScannerDialog()
    : backgroundColour (Theme::background)
{
    // Keyboard focus is wanted so that Escape reaches keyPressed once showScanner grabs focus.
    setAlwaysOnTop (true);
    setWantsKeyboardFocus (true);
    stylePanelButton (cancelButton, buttonLook, textColour, buttonColour);
    cancelButton.setButtonText ("Cancel");
    // With no onCancel set, the click does nothing.
    cancelButton.onClick = [this] { callCopy (onCancel); };
    addAndMakeVisible (cancelButton);
}

Dialogs::ScannerDialog::~ScannerDialog()
{
    cancelButton.setLookAndFeel (nullptr);
}

void Dialogs::ScannerDialog::setProgress (const juce::String& newFormatName, float newProgress)
{
    formatName = newFormatName;
    // NaN or infinite progress counts as 0, and the rest is clamped: 1.3 draws a full bar and -0.2
    // an empty one.
    progress = juce::jlimit (0.0f, 1.0f, std::isfinite (newProgress) ? newProgress : 0.0f);
    repaint();
}

void Dialogs::ScannerDialog::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto cy = (float) (getHeight() / 2);
    // Text, bar and button form a block contentHeight (96) high, centred: on a 140-high panel the
    // text starts at 70 - 48 = 22.
    const auto top = cy - contentHeight / 2.0f;

    g.setColour (backgroundColour);
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 5.0f);

    g.setFont (juce::Font (Theme::fontRegular).withPointHeight (14.0f));
    g.setColour (textColour);
    // Until a format name is set, a waiting line shows instead.
    const auto text = formatName.isNotEmpty() ? "Please wait. Tarvo Korvel is scanning your " + formatName + " plugins."
                                              : juce::String ("Waiting to start scan...");
    g.drawFittedText (text, 0, (int) top, w, (int) textHeight, juce::Justification::centred, 1);

    const auto barWidth = (float) w * 0.8f;
    // The bar is 80% of the width, centred; its filled part is that width times progress, drawn
    // over a 20%-alpha track.
    const auto barX = (float) (w / 2) - barWidth / 2.0f;
    const auto barY = top + gap + textHeight;
    g.setColour (barColour.withAlpha (0.2f));
    g.fillRect (barX, barY, barWidth, barHeight);
    g.setColour (barColour);
    g.fillRect (barX, barY, barWidth * progress, barHeight);
}

void Dialogs::ScannerDialog::resized()
{
    const auto cy = (float) (getHeight() / 2);
    // The button sits one gap below the bar: on a 140-high panel, 22 + (15 + 11) + (15 + 25) = 88,
    // ending at 118, the block's bottom.
    cancelButton.setBounds (panelButtonBounds (getWidth(), (int) (cy - contentHeight / 2.0f + (gap + textHeight) + (gap + barHeight)),
                                               buttonHeight));
}

bool Dialogs::ScannerDialog::keyPressed (const juce::KeyPress& key)
{
    // Escape is consumed only when onCancel was set and called; otherwise false passes the key on.
    return key.getKeyCode() == juce::KeyPress::escapeKey && callCopy (onCancel);
}

//==============================================================================
Dialogs::TextDialog::TextDialog (const juce::Font* messageFont)
    : backgroundColour (Theme::background),
      font (messageFont)
{
    setAlwaysOnTop (true);
    setWantsKeyboardFocus (true);
    stylePanelButton (button, buttonLook, textColour, buttonColour);
    button.setButtonText ("Cancel");
    // The label stays "Cancel" only until showMessage sets the button's text.
    button.onClick = [this] { callCopy (onButton); };
    addAndMakeVisible (button);
}

Dialogs::TextDialog::~TextDialog()
{
    button.setLookAndFeel (nullptr);
}

void Dialogs::TextDialog::setMessage (const juce::String& newMessage)
{
    message = newMessage;
    // Layout runs again because the button's position depends on how many lines the message has.
    resized();
    repaint();
}

float Dialogs::TextDialog::textTop() const
{
    // A message of several lines (an error with its cause) grows the content around the centre.
    const auto extraLines = juce::jmax (0, juce::StringArray::fromLines (message).size() - 1);
    // On a 100-high panel, a two-line message gives extraLines 1 and top = 50 - (56 + 16) / 2 =
    // 14.
    return (float) (getHeight() / 2) - (contentHeight + (float) extraLines * lineStep) / 2.0f;
}

void Dialogs::TextDialog::paint (juce::Graphics& g)
{
    g.setColour (backgroundColour);
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 5.0f);
    g.setFont (*font);
    g.setColour (textColour);
    const auto lines = juce::StringArray::fromLines (message);
    const auto top = textTop();
    // At least one line is drawn; for an empty message lines[0] is an empty string, so nothing
    // shows.
    for (int i = 0; i < juce::jmax (1, lines.size()); ++i)
        g.drawFittedText (lines[i], 0, (int) (top + (float) i * lineStep), getWidth(), (int) textHeight, juce::Justification::centred, 1);
}

void Dialogs::TextDialog::resized()
{
    const auto extraLines = juce::jmax (0, juce::StringArray::fromLines (message).size() - 1);
    // The button goes one gap below the last line: for the two-line example, 14 + 11 + 16 + 15 =
    // 56, and its 30 pixels end at 86.
    button.setBounds (panelButtonBounds (getWidth(), (int) (textTop() + textHeight + (float) extraLines * lineStep + gap), buttonHeight));
}

bool Dialogs::TextDialog::keyPressed (const juce::KeyPress& key)
{
    return key.getKeyCode() == juce::KeyPress::escapeKey && callCopy (onButton);
}

//==============================================================================
Dialogs::TextFieldDialog::TextEditorLookAndFeel::TextEditorLookAndFeel (TextFieldDialog& owner)
    : fieldImage (juce::ImageCache::getFromMemory (ControlArtData::combo_bg_png, ControlArtData::combo_bg_pngSize)),
      dialog (owner)
{
}

void Dialogs::TextFieldDialog::TextEditorLookAndFeel::fillTextEditorBackground (juce::Graphics& g, int width, int height,
                                                                                juce::TextEditor& editor)
{
    g.setOpacity (1.0f);
    g.drawImage (fieldImage, juce::Rectangle<float> ((float) width, (float) height), juce::RectanglePlacement::centred);
    // The placeholder is drawn only while the field is empty and lacks focus.
    if (editor.hasKeyboardFocus (true) || ! editor.isEmpty())
        return;
    g.setFont (editor.getFont());
    g.setColour (dialog.placeholderColour);
    g.drawText (dialog.placeholder, 0, 0, width, height, juce::Justification::centred, true);
}

juce::CaretComponent* Dialogs::TextFieldDialog::TextEditorLookAndFeel::createCaretComponent (juce::Component* keyFocusOwner)
{
    // The caret takes the panel's text colour so that it shows on the dark field.
    auto* caret = new juce::CaretComponent (keyFocusOwner);
    caret->setColour (juce::CaretComponent::caretColourId, dialog.textColour);
    return caret;
}

Dialogs::TextFieldDialog::TextFieldDialog (const juce::Font* message, const juce::Font* titleFontToUse)
    : backgroundColour (Theme::background),
      editorLook (*this),
      messageFont (message),
      titleFont (titleFontToUse)
{
    setAlwaysOnTop (true);
    textEditor.setFont (*messageFont);
    // The font is applied to existing text as well as set for new text, so both look alike.
    textEditor.applyFontToAllText (*messageFont);
    textEditor.setLookAndFeel (&editorLook);
    textEditor.setJustification (juce::Justification::centred);
    textEditor.setColour (juce::TextEditor::highlightedTextColourId, selectedTextColour);
    textEditor.setColour (juce::TextEditor::textColourId, textColour);
    textEditor.setColour (juce::TextEditor::highlightColourId, textColour.withAlpha (0.45f));
    textEditor.setColour (juce::TextEditor::backgroundColourId, fieldColour);
    // Return hands over the typed text and Escape an empty string; hiding the panel is left to the
    // callback or the cross.
    textEditor.onReturnKey = [this] { callCopy (onDone, textEditor.getText()); };
    textEditor.onEscapeKey = [this] { callCopy (onDone, juce::String()); };
    addAndMakeVisible (textEditor);
}

Dialogs::TextFieldDialog::~TextFieldDialog()
{
    textEditor.setLookAndFeel (nullptr);
}

void Dialogs::TextFieldDialog::setTitle (const juce::String& newTitle)
{
    title = newTitle;
    repaint();
}

void Dialogs::TextFieldDialog::setPlaceholder (const juce::String& newPlaceholder)
{
    placeholder = newPlaceholder;
    textEditor.repaint();
}

void Dialogs::TextFieldDialog::paint (juce::Graphics& g)
{
    const auto cy = (float) (getHeight() / 2);
    g.setColour (backgroundColour);
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 5.0f);
    g.setColour (textColour);
    g.setFont (*titleFont);
    g.drawText (title, 0, (int) (cy - (fieldHeight + titleHeight + gap) / 2.0f), getWidth(), (int) titleHeight,
                juce::Justification::centred, true);
}

void Dialogs::TextFieldDialog::resized()
{
    // The field is a fixed 200 by 22, centred: in the 406 by 54 panel it lands at (103, 16).
    textEditor.setBounds ((getWidth() - 200) / 2, (getHeight() - 22) / 2, 200, 22);
    textEditor.applyFontToAllText (*messageFont);
}

void Dialogs::TextFieldDialog::visibilityChanged()
{
    // Focus is held only while shown; hiding also empties the field, so the next showTextField
    // starts from the text it is given.
    if (isVisible())
        focusKeeper.start();
    else
    {
        focusKeeper.stop();
        textEditor.clear();
    }
}

//==============================================================================
Dialogs::Dialogs()
    : messageFont (juce::Font (Theme::fontRegular).withPointHeight (12.0f)),
      titleFont (juce::Font (Theme::fontSemiBold).withPointHeight (12.0f)),
      textFieldDialog (&messageFont, &titleFont),
      textDialog (&messageFont)
{
    // Clicks pass through this component until a panel shows, while its children still receive
    // theirs.
    setInterceptsMouseClicks (false, true);

    closeButton.kind = TriggerButton::close;
    closeButton.setAlwaysOnTop (true);
    // The cross only hides the text-field panel; the visibility listener then hides the cross and
    // clears onDone.
    closeButton.onClick = [this] { hideTextField(); };

    // The cross comes last so that it lies over the text-field panel, which is on top as well.
    for (auto* child : std::initializer_list<juce::Component*> { &scannerDialog, &textFieldDialog, &textDialog, &closeButton })
    {
        // Each child starts hidden, and the listener on it drives callback clearing, the cross and
        // the overlay.
        addChildComponent (child);
        child->addComponentListener (this);
    }
}

Dialogs::~Dialogs()
{
    // The listener comes off first, so visibility changes while the members are destroyed do not
    // call back into this object.
    for (auto* child : std::initializer_list<juce::Component*> { &scannerDialog, &textFieldDialog, &textDialog, &closeButton })
        child->removeComponentListener (this);
}

void Dialogs::showTextField (const juce::String& title, std::function<void (juce::String)> onDone, const juce::String& text)
{
    textFieldDialog.setTitle (title);
    textFieldDialog.setPlaceholder (text);
    auto& editor = textFieldDialog.getTextEditor();
    editor.setText (text, false);
    // Every character is selected, so typing replaces the given text.
    editor.setHighlightedRegion ({ 0, juce::jmax (0, editor.getTotalNumChars()) });
    // Showing fires componentVisibilityChanged, which brings the cross and the overlay up.
    textFieldDialog.setVisible (true);
    textFieldDialog.onDone = std::move (onDone);
    closeButton.setVisible (true);
}

void Dialogs::hideTextField()
{
    textFieldDialog.setVisible (false);
}

void Dialogs::showScanner (std::function<void()> onCancel)
{
    scannerDialog.setVisible (true);
    // Focus goes to the panel so that Escape reaches its keyPressed.
    scannerDialog.grabKeyboardFocus();
    scannerDialog.onCancel = std::move (onCancel);
}

void Dialogs::hideScanner()
{
    scannerDialog.setVisible (false);
}

void Dialogs::showMessage (const juce::String& message, const juce::String& buttonText, std::function<void()> onButton)
{
    textDialog.setMessage (message);
    textDialog.getButton().setButtonText (buttonText);
    textDialog.setVisible (true);
    textDialog.grabKeyboardFocus();
    textDialog.onButton = std::move (onButton);
}

void Dialogs::hideMessage()
{
    textDialog.setVisible (false);
}

// The dim colour fills the whole area only while a panel shows; otherwise nothing is drawn.
void Dialogs::paint (juce::Graphics& g)
{
    if (overlayActive)
        g.fillAll (juce::Colour (dimArgb));
}

void Dialogs::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();
    const auto scannerWidth = (int) ((float) w * 0.75f);
    // The scanner panel is 75% of the width and 140 high, centred; at width 800 it is 600 wide at
    // x 100.
    scannerDialog.setBounds ((w - scannerWidth) / 2, (h - 140) / 2, scannerWidth, 140);
    textFieldDialog.setBounds ((w - 406) / 2, (h - 54) / 2, 406, 54);
    const auto textWidth = (int) ((float) w * 0.75f);
    textDialog.setBounds ((w - textWidth) / 2, (h - 100) / 2, textWidth, 100);
    // Placed from the message panel's rectangle: over the text-field panel's right end.
    closeButton.setBounds ((w - textWidth) / 2 + textWidth - 42, (h - 100) / 2 + 32, 36, 36);
}

void Dialogs::componentVisibilityChanged (juce::Component& component)
{
    // A hidden panel's callback goes with it, so a late key or click does nothing; the cross
    // belongs to the text-field panel, however that panel was hidden.
    if (! component.isVisible())
    {
        if (&component == &scannerDialog)
            scannerDialog.onCancel = nullptr;
        else if (&component == &textDialog)
            textDialog.onButton = nullptr;
        else if (&component == &textFieldDialog)
            textFieldDialog.onDone = nullptr;
    }
    // This runs on show as well as hide, so the cross appears and goes with the text-field panel
    // whoever changed it.
    if (&component == &textFieldDialog)
        closeButton.setVisible (textFieldDialog.isVisible());
    // Every child's change re-checks the overlay, including the cross's, which leaves the result
    // unchanged.
    updateOverlay();
}

void Dialogs::updateOverlay()
{
    // One flag for all panels would let clicks through beside a panel still shown once another
    // was hidden: the overlay follows the panels themselves.
    const auto active = scannerDialog.isVisible() || textFieldDialog.isVisible() || textDialog.isVisible();
    // Returning early when nothing changed makes onOverlayShown fire once per change to active,
    // not once for each panel shown.
    if (active == overlayActive)
        return;
    overlayActive = active;
    // While active, clicks on the covered content are swallowed, and the panels still receive
    // theirs.
    setInterceptsMouseClicks (active, true);
    repaint();
    if (active)
        callCopy (onOverlayShown);
}
