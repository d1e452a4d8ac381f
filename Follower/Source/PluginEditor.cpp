#include "PluginEditor.h"

#include "PluginProcessor.h"

KorvelAudioProcessorEditor::KorvelAudioProcessorEditor (KorvelAudioProcessor& p) : EditorFrame (p)
{
}

KorvelAudioProcessorEditor::~KorvelAudioProcessorEditor() = default;
