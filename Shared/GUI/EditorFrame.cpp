#include "GUI/EditorFrame.h"

EditorFrame::EditorFrame (juce::AudioProcessor& processor) : juce::AudioProcessorEditor (processor)
{
    setSize (designWidth, designHeight);
}

EditorFrame::~EditorFrame() = default;

void EditorFrame::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundArgb));
}
