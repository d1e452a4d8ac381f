// The Leader's editor window: its content laid out at the design size and scaled as a whole to
// the window, a corner resizer, and the scan and server reports shown over everything.
#pragma once

#include "GUI/Dialogs.h"
#include "GUI/EditorFrame.h"
#include "GUI/ModuleKorvel.h"
#include "GUI/PresetBar.h"
#include "GUI/ResizeLookAndFeel.h"

namespace Leader
{
class KorvelAudioProcessor;

class KorvelAudioProcessorEditorComponent : public juce::Component
{
public:
    /** Message thread. */
    explicit KorvelAudioProcessorEditorComponent (KorvelAudioProcessor& processor);
    ~KorvelAudioProcessorEditorComponent() override;

    void resized() override;

    KorvelAudioProcessor& processor;
    Dialogs dialogs;
    PresetBar presetBar;
    ModuleKorvel<1> moduleView;

    static constexpr int presetBarHeight = 65;
};

class KorvelAudioProcessorEditor : public EditorFrame,
                                   public ModuleManager::Listener,
                                   public LeaderLink::Listener
{
public:
    /** Message thread. */
    explicit KorvelAudioProcessorEditor (KorvelAudioProcessor& processor);
    ~KorvelAudioProcessorEditor() override;

    void resized() override;

    // Message thread.
    void serverError (juce::String message) override;
    void groupError (juce::String message) override;
    void serverStarted() override;
    void scanStarted() override;
    void scanFinished() override;
    void scanProgress (juce::String formatName, float progress) override;

    /** Message thread. The window's size for a stored scale: the inverse of resized's scale, so
        that a window closed and opened again has the size it had. */
    static juce::Rectangle<int> sizeForScale (double scale);

    KorvelAudioProcessorEditorComponent& getContent() { return content; }
    juce::ResizableCornerComponent& getResizer() { return *resizer; }

    const juce::Identifier scaleId { "scale_fac_id" };

    static constexpr float maxScale = 2.0f, minScale = 0.75f;
    static constexpr int baseWidth = 500, baseHeight = 621;
    /** The corner resizer's side at scale 1. */
    static constexpr float resizerSide = 15.0f;

private:
    void showScannerDialog();
    void hideScannerDialog();
    void showTextDialog (const juce::String& message, bool serverFailed);
    void hideTextDialog();

    KorvelAudioProcessor& processor;
    KorvelAudioProcessorEditorComponent content;
    std::unique_ptr<juce::ResizableCornerComponent> resizer;
    ResizeLookAndFeel resizeLook;
};
} // namespace Leader
