#include "PluginEditor.h"

#include "PluginProcessor.h"

namespace Follower
{
KorvelAudioProcessorEditor::KorvelAudioProcessorEditor (KorvelAudioProcessor& p) : EditorFrame (p)
{
}

KorvelAudioProcessorEditor::~KorvelAudioProcessorEditor() = default;
} // namespace Follower
