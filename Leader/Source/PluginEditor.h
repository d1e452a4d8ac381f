// The Leader's editor window.
#pragma once

#include "GUI/EditorFrame.h"

namespace Leader
{
class KorvelAudioProcessor;

class KorvelAudioProcessorEditor : public EditorFrame
{
public:
    /** Message thread. */
    explicit KorvelAudioProcessorEditor (KorvelAudioProcessor& processor);
    ~KorvelAudioProcessorEditor() override;
};
} // namespace Leader
