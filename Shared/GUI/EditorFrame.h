// The window both plug-ins' editors are built in: their design size and the theme's background,
// so the Leader and the Follower look alike but for their palettes.
#pragma once

#include "GUI/XEventDrain.h"

#include <juce_audio_processors/juce_audio_processors.h>

class EditorFrame : public juce::AudioProcessorEditor
{
public:
    static constexpr int designWidth = 500;
    static constexpr int designHeight = 621;

    /** Message thread. Sized to the design size. */
    explicit EditorFrame (juce::AudioProcessor& processor);
    ~EditorFrame() override;

    void paint (juce::Graphics& g) override;

private:
    // Text that the framework draws for a child without a look of its own is in the theme's
    // regular face.
    juce::LookAndFeel_V4 frameLook;
    juce::SharedResourcePointer<XEventDrain> xEvents;
};
