// A plug-in's editor laid out at the design size and scaled as a whole to its window.
#pragma once

#include "GUI/EditorFrame.h"
#include "GUI/FocusKeeper.h"
#include "GUI/ResizeLookAndFeel.h"

#include <memory>

/*  A plug-in's editor whose content is laid out at the design size and scaled as a whole to the
    window, with a corner resizer; the scale is kept in the parameter tree, so that an editor
    closed and opened again has the size it had.
*/
class ScaledEditorFrame : public EditorFrame
{
public:
    /** Message thread. state: the processor's parameters, whose tree keeps the scale (read
        afresh each time: a restore may replace the tree). */
    ScaledEditorFrame (juce::AudioProcessor& processor, juce::AudioProcessorValueTreeState& state);
    ~ScaledEditorFrame() override;

    void resized() override;
    void focusOfChildComponentChanged (FocusChangeType cause) override;

    /** Message thread. The window's size for a stored scale: the inverse of resized's scale, so
        that a window closed and opened again has the size it had. */
    static juce::Rectangle<int> sizeForScale (double scale);

    juce::ResizableCornerComponent& getResizer() { return *resizer; }

    const juce::Identifier scaleId { "scale_fac_id" };

    static constexpr float maxScale = 2.0f, minScale = 0.75f;
    static constexpr int baseWidth = designWidth, baseHeight = designHeight;
    /** The corner resizer's side at scale 1. */
    static constexpr float resizerSide = 15.0f;

protected:
    /** Message thread. Ends a derived editor's construction, once its content is a child: the
        stored scale, the resizer, the size and the limits of the window. */
    void startScaling (juce::Component& content);

private:
    juce::AudioProcessorValueTreeState& state;
    juce::Component* content = nullptr;
    std::unique_ptr<juce::ResizableCornerComponent> resizer;
    ResizeLookAndFeel resizeLook;
    FocusKeeper::ClickFocus clickFocus { *this };
};
