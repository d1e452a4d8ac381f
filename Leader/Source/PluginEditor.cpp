#include "PluginEditor.h"

#include "PluginProcessor.h"

namespace Leader
{
KorvelAudioProcessorEditor::KorvelAudioProcessorEditor (KorvelAudioProcessor& p) : EditorFrame (p)
{
}

KorvelAudioProcessorEditor::~KorvelAudioProcessorEditor() = default;
} // namespace Leader
