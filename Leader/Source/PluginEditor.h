// The Leader's editor window: its content laid out at the design size and scaled as a whole to
// the window, a corner resizer, and the scan and server reports shown over everything.
#pragma once

#include "GUI/Dialogs.h"
#include "GUI/ScaledEditorFrame.h"
#include "GUI/ModuleKorvel.h"
#include "GUI/PresetBar.h"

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

class KorvelAudioProcessorEditor : public ScaledEditorFrame,
                                   public ModuleManager::Listener,
                                   public LeaderLink::Listener
{
public:
    /** Message thread. */
    explicit KorvelAudioProcessorEditor (KorvelAudioProcessor& processor);
    ~KorvelAudioProcessorEditor() override;

    // Message thread.
    void serverError (juce::String message) override;
    void groupError (juce::String message) override;
    void serverStarted() override;
    void scanStarted() override;
    void scanFinished() override;
    void scanProgress (juce::String formatName, float progress) override;

    KorvelAudioProcessorEditorComponent& getContent() { return content; }

private:
    void showScannerDialog();
    void hideScannerDialog();
    void showTextDialog (const juce::String& message, bool serverFailed);
    void hideTextDialog();

    KorvelAudioProcessor& processor;
    KorvelAudioProcessorEditorComponent content;
};
} // namespace Leader
