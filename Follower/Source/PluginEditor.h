// The Follower's editor window.
#pragma once

#include "GUI/EditorFrame.h"

namespace Follower
{
class KorvelAudioProcessor;

class KorvelAudioProcessorEditor : public EditorFrame
{
public:
    /** Message thread. */
    explicit KorvelAudioProcessorEditor (KorvelAudioProcessor& processor);
    ~KorvelAudioProcessorEditor() override;
};
} // namespace Follower
