// The Follower's editor window.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class KorvelAudioProcessor;

class KorvelAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    static constexpr int designWidth = 500;
    static constexpr int designHeight = 621;

    /** Message thread. */
    explicit KorvelAudioProcessorEditor (KorvelAudioProcessor& processor);
    ~KorvelAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
};
