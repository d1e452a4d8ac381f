#include "GUI/ScaledEditorFrame.h"

ScaledEditorFrame::ScaledEditorFrame (juce::AudioProcessor& processor, juce::AudioProcessorValueTreeState& s)
    : EditorFrame (processor), state (s)
{
}

ScaledEditorFrame::~ScaledEditorFrame()
{
    clickFocus.release();
    if (resizer != nullptr)
    {
        resizer->setLookAndFeel (nullptr);
        removeChildComponent (resizer.get());
        resizer.reset();
    }
}

void ScaledEditorFrame::focusOfChildComponentChanged (FocusChangeType cause)
{
    EditorFrame::focusOfChildComponentChanged (cause);
    clickFocus.focusOfChildChanged();
}

void ScaledEditorFrame::startScaling (juce::Component& c)
{
    content = &c;
    const double scale = state.state.getProperty (scaleId, 1.0);

    setResizable (true, false);
    resizer = std::make_unique<juce::ResizableCornerComponent> (this, getConstrainer());
    resizer->setLookAndFeel (&resizeLook);
    addAndMakeVisible (*resizer);

    // The frame opened at the design size already: a first layout even when the size stays.
    const auto size = sizeForScale (scale);
    if (size == getLocalBounds())
        resized();
    else
        setSize (size.getWidth(), size.getHeight());

    getConstrainer()->setSizeLimits ((int) (baseWidth * minScale), (int) (baseHeight * minScale),
                                     (int) (baseWidth * maxScale), (int) (baseHeight * maxScale));
    getConstrainer()->setFixedAspectRatio ((double) baseWidth / (double) baseHeight);
}

juce::Rectangle<int> ScaledEditorFrame::sizeForScale (double scale)
{
    // Truncating both products shrank a window by a pixel at each opening; rounding the height
    // gives back the one the scale was taken from, and the width follows it as the fixed aspect
    // ratio does when the window is dragged. The clamped ends are the limits themselves.
    if (! (scale > minScale))
        return { (int) (baseWidth * minScale), (int) (baseHeight * minScale) };
    if (scale >= maxScale)
        return { (int) (baseWidth * maxScale), (int) (baseHeight * maxScale) };
    const int height = juce::roundToInt (baseHeight * scale);
    return { juce::roundToInt (height * (double) baseWidth / (double) baseHeight), height };
}

void ScaledEditorFrame::resized()
{
    if (content == nullptr)
        return;
    content->setBounds (0, 0, baseWidth, baseHeight);
    const float scale = juce::jlimit (minScale, maxScale, (float) getLocalBounds().getHeight() / (float) baseHeight);
    const float d = scale * resizerSide;
    if (resizer != nullptr)
        resizer->setBounds ((int) ((float) getWidth() - d), (int) ((float) getHeight() - d), (int) d, (int) d);
    state.state.setProperty (scaleId, (double) scale, nullptr);
    content->setTransform (juce::AffineTransform::scale (scale));
}
