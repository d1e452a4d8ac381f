// The window both plug-ins' editors are built in: their design size and background, so the Leader
// and the Follower look alike.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class EditorFrame : public juce::AudioProcessorEditor
{
public:
    static constexpr int designWidth = 500;
    static constexpr int designHeight = 621;
    static constexpr juce::uint32 backgroundArgb = 0xff1e1f24;

    /** Message thread. Sized to the design size. */
    explicit EditorFrame (juce::AudioProcessor& processor);
    ~EditorFrame() override;

    void paint (juce::Graphics& g) override;
};
