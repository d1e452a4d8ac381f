#include "PluginEditor.h"

#include "PluginProcessor.h"

KorvelAudioProcessorEditor::KorvelAudioProcessorEditor (KorvelAudioProcessor& p) : juce::AudioProcessorEditor (p)
{
    setSize (designWidth, designHeight);
}

KorvelAudioProcessorEditor::~KorvelAudioProcessorEditor() = default;

void KorvelAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e1f24));
}
