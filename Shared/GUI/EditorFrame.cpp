/*
 * Gives the editor its design size, a look defaulting to the theme's regular face, and the theme
 * background.
 */
#include "GUI/EditorFrame.h"

#include "GUI/Theme.h"

EditorFrame::EditorFrame (juce::AudioProcessor& processor) : juce::AudioProcessorEditor (processor)
{
    frameLook.setDefaultSansSerifTypeface (Theme::fontRegular.getTypeface());
    setLookAndFeel (&frameLook);
    setSize (designWidth, designHeight);
}

EditorFrame::~EditorFrame()
{
    // Detached before the member look is destroyed.
    setLookAndFeel (nullptr);
}

void EditorFrame::paint (juce::Graphics& g)
{
    g.fillAll (Theme::background);
}
