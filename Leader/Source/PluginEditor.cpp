#include "PluginEditor.h"

#include "PluginProcessor.h"

namespace Leader
{
KorvelAudioProcessorEditorComponent::KorvelAudioProcessorEditorComponent (KorvelAudioProcessor& p)
    : processor (p), presetBar (p.getModuleManager(), p.getPresetManager(), dialogs),
      moduleView (p, p.getLink(), p.getModuleManager(), p.getPreferences(), dialogs)
{
    addChildComponent (moduleView);
    moduleView.addChildComponent (presetBar);
    presetBar.addMouseListener (&moduleView, false);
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
    presetBar.setBounds (bounds.withHeight (presetBarHeight));
    moduleView.setBounds (bounds);
}

//==============================================================================
KorvelAudioProcessorEditor::KorvelAudioProcessorEditor (KorvelAudioProcessor& p)
    : EditorFrame (p), processor (p), content (p)
{
    addAndMakeVisible (content);
    processor.getModuleManager().addListener (this);
    processor.getLink().addListener (this);

    if (processor.getModuleManager().isScanning())
        showScannerDialog();

    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);

    const double scale = processor.getParameterManager().getValueTreeState().state.getProperty (scaleId, 1.0);

    setResizable (true, false);
    resizer = std::make_unique<juce::ResizableCornerComponent> (this, getConstrainer());
    resizer->setLookAndFeel (&resizeLook);
    addAndMakeVisible (*resizer);

    // The frame opened at the design size already: a first layout even when the size stays.
    const auto size = sizeForScale (scale);
    if (size == getLocalBounds())
        resized();
    else
        setSize (size.getWidth(), size.getHeight());

    getConstrainer()->setSizeLimits ((int) (baseWidth * minScale), (int) (baseHeight * minScale),
                                     (int) (baseWidth * maxScale), (int) (baseHeight * maxScale));
    getConstrainer()->setFixedAspectRatio ((double) baseWidth / (double) baseHeight);
}

KorvelAudioProcessorEditor::~KorvelAudioProcessorEditor()
{
    processor.getLink().removeListener (this);
    processor.getModuleManager().removeListener (this);
    resizer->setLookAndFeel (nullptr);
    removeChildComponent (resizer.get());
    resizer.reset();
}

juce::Rectangle<int> KorvelAudioProcessorEditor::sizeForScale (double scale)
{
    // Truncating both products shrank a window by a pixel at each opening; rounding the height
    // gives back the one the scale was taken from, and the width follows it as the fixed aspect
    // ratio does when the window is dragged. The clamped ends are the limits themselves.
    if (! (scale > minScale))
        return { (int) (baseWidth * minScale), (int) (baseHeight * minScale) };
    if (scale >= maxScale)
        return { (int) (baseWidth * maxScale), (int) (baseHeight * maxScale) };
    const int height = juce::roundToInt (baseHeight * scale);
    return { juce::roundToInt (height * (double) baseWidth / (double) baseHeight), height };
}

void KorvelAudioProcessorEditor::resized()
{
    content.setBounds (0, 0, baseWidth, baseHeight);
    const float scale = juce::jlimit (minScale, maxScale, (float) getLocalBounds().getHeight() / (float) baseHeight);
    const float d = scale * resizerSide;
    if (resizer != nullptr)
        resizer->setBounds ((int) ((float) getWidth() - d), (int) ((float) getHeight() - d), (int) d, (int) d);
    processor.getParameterManager().getValueTreeState().state.setProperty (scaleId, (double) scale, nullptr);
    content.setTransform (juce::AffineTransform::scale (scale));
}

//==============================================================================
void KorvelAudioProcessorEditor::showScannerDialog()
{
    auto& dialogs = content.dialogs;
    dialogs.showScanner ([this]
    {
        processor.getModuleManager().abortScan();
        hideScannerDialog();
    });
}

void KorvelAudioProcessorEditor::hideScannerDialog()
{
    content.dialogs.getScannerDialog().onCancel = nullptr;
    content.dialogs.hideScanner();
}

void KorvelAudioProcessorEditor::showTextDialog (const juce::String& message, bool serverFailed)
{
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
void KorvelAudioProcessorEditor::serverStarted() { hideTextDialog(); }
} // namespace Leader
