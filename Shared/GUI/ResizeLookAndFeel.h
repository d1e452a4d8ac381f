// The editors' corner resizer: a grip of light diagonal stripes, the same under the mouse and
// while dragged.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class ResizeLookAndFeel : public juce::LookAndFeel_V4
{
public:
    /** Message thread. */
    ResizeLookAndFeel();

    void drawCornerResizer (juce::Graphics& g, int width, int height, bool isMouseOver, bool isMouseDragging) override;

    /** The 30 x 30 grip. */
    juce::Image grip;
};
