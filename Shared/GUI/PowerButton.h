// The toggle of a module slot's power, parallel and parallel-menu parameters: a power image, or a
// disclosure arrow. It binds to its parameter on the message thread's next turn.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class PowerButton : public juce::ToggleButton, private juce::AsyncUpdater
{
public:
    enum Style : int
    {
        onOff = 0,
        disclosure = 1
    };

    /** Message thread. */
    explicit PowerButton (int style);
    ~PowerButton() override;

    /** Message thread. Binds the button to another parameter (a null state unbinds it) on the
        next turn of the message thread; the same pair again changes nothing. */
    void setParameter (juce::AudioProcessorValueTreeState* state, const juce::String& parameterID);

    /** Message thread. Whether an attachment binds the button now. */
    bool isAttached() const { return attachment != nullptr; }
    /** Message thread. How many attachments the button made in its life. */
    int attachmentsMade() const { return attachmentCount; }

    void paint (juce::Graphics& g) override;

private:
    void handleAsyncUpdate() override;

    int style;
    std::unique_ptr<juce::Drawable> arrowRight, arrowDown;
    juce::Image offImage, onImage;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> attachment;
    juce::AudioProcessorValueTreeState* valueTreeState = nullptr;
    juce::String parameterID;
    int attachmentCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PowerButton)
};
