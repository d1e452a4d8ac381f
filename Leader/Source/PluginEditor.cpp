/*
 * Builds the Leader's editor and reports plug-in scans and server trouble over it. The inner
 * component puts the preset bar inside the module view and lays the dialogs over both. The editor
 * listens to the module manager for scan progress and to the link for server and group errors, and
 * it shows or hides the scanner or the text dialog to match. Every callback whose definition
 * checks the thread asserts the message thread.
 */
#include "PluginEditor.h"

#include "PluginProcessor.h"

namespace Leader
{
KorvelAudioProcessorEditorComponent::KorvelAudioProcessorEditorComponent (KorvelAudioProcessor& p)
    : processor (p), presetBar (p.getModuleManager(), p.getPresetManager(), dialogs),
      moduleView (p, p.getLink(), p.getModuleManager(), p.getPreferences(), dialogs)
{
    // The view is added hidden and the preset bar is parented inside it; both are shown only once
    // the tree is complete.
    addChildComponent (moduleView);
    moduleView.addChildComponent (presetBar);
    // Mouse events on the preset bar also reach the module view. The destructor removes this
    // listener before either member goes.
    presetBar.addMouseListener (&moduleView, false);
    // Added last, so the dialogs sit above the view and its preset bar.
    addAndMakeVisible (dialogs);
    moduleView.setVisible (true);
    presetBar.setVisible (true);
}

KorvelAudioProcessorEditorComponent::~KorvelAudioProcessorEditorComponent()
{
    presetBar.removeMouseListener (&moduleView);
}

void KorvelAudioProcessorEditorComponent::resized()
{
    const auto bounds = getLocalBounds();
    dialogs.setBounds (bounds);
    // The module view has the same bounds as this component, so the bar's 65-pixel strip lands at
    // the top of the view.
    presetBar.setBounds (bounds.withHeight (presetBarHeight));
    moduleView.setBounds (bounds);
}

//==============================================================================
KorvelAudioProcessorEditor::KorvelAudioProcessorEditor (KorvelAudioProcessor& p)
    : ScaledEditorFrame (p, p.getParameterManager().getValueTreeState()), processor (p), content (p)
{
    addAndMakeVisible (content);
    processor.getModuleManager().addListener (this);
    processor.getLink().addListener (this);

    // A scan that began before the editor opened still gets its dialog.
    if (processor.getModuleManager().isScanning())
        showScannerDialog();

    // The editor neither takes keyboard focus nor grabs it when clicked.
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);
    startScaling (content);
}

KorvelAudioProcessorEditor::~KorvelAudioProcessorEditor()
{
    processor.getLink().removeListener (this);
    processor.getModuleManager().removeListener (this);
}

//==============================================================================
void KorvelAudioProcessorEditor::showScannerDialog()
{
    auto& dialogs = content.dialogs;
    // Cancel aborts the scan and closes the dialog at once, without waiting for scanFinished.
    dialogs.showScanner ([this]
    {
        processor.getModuleManager().abortScan();
        hideScannerDialog();
    });
}

void KorvelAudioProcessorEditor::hideScannerDialog()
{
    // Clearing onCancel drops the lambda that captures this.
    content.dialogs.getScannerDialog().onCancel = nullptr;
    content.dialogs.hideScanner();
}

void KorvelAudioProcessorEditor::showTextDialog (const juce::String& message, bool serverFailed)
{
    // Cancel always closes the dialog. Only a server failure also cancels the link's retry; a
    // group error just closes.
    content.dialogs.showMessage (message, "Cancel", [this, serverFailed]
    {
        hideTextDialog();
        if (serverFailed)
            processor.getRetry().cancel();
    });
}

void KorvelAudioProcessorEditor::hideTextDialog()
{
    content.dialogs.getTextDialog().onButton = nullptr;
    content.dialogs.hideMessage();
}

void KorvelAudioProcessorEditor::scanStarted()
{
    JUCE_ASSERT_MESSAGE_THREAD
    showScannerDialog();
}

void KorvelAudioProcessorEditor::scanProgress (juce::String formatName, float progress)
{
    JUCE_ASSERT_MESSAGE_THREAD
    content.dialogs.getScannerDialog().setProgress (formatName, progress);
    content.dialogs.getScannerDialog().repaint();
}

void KorvelAudioProcessorEditor::scanFinished()
{
    JUCE_ASSERT_MESSAGE_THREAD
    hideScannerDialog();
}

void KorvelAudioProcessorEditor::serverError (juce::String message) { showTextDialog (message, true); }
void KorvelAudioProcessorEditor::groupError (juce::String message) { showTextDialog (message, false); }
// A server that starts closes any error still on screen.
void KorvelAudioProcessorEditor::serverStarted() { hideTextDialog(); }
} // namespace Leader
