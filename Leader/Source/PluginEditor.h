// The Leader's editor window.
#pragma once

#include "GUI/EditorFrame.h"

class KorvelAudioProcessor;

class KorvelAudioProcessorEditor : public EditorFrame
{
public:
    /** Message thread. */
    explicit KorvelAudioProcessorEditor (KorvelAudioProcessor& processor);
    ~KorvelAudioProcessorEditor() override;
};
