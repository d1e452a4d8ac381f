/*
 * Draws a rotary knob as a track arc, a value arc, a knob image and a needle, with its text box to
 * the right, and binds it to a parameter of a value tree. setParameter only records the tree and
 * ID and schedules an async update. handleAsyncUpdate then rebuilds the attachment and wraps its
 * text function, so the box shows the slider's name until the mouse enters. The value then shows
 * until a timer finds the pointer gone. The destructor cancels the update and the timer before it
 * drops the attachment and the look-and-feel.
 */
#include "GUI/DryWetSlider.h"

#include "ControlArtData.h"
#include "GUI/Theme.h"

#include <cmath>

DryWetSlider::DryWetLnf::DryWetLnf()
    : font (Theme::fontRegular),
      knobImage (juce::ImageCache::getFromMemory (ControlArtData::knob_png, ControlArtData::knob_pngSize))
{
}

void DryWetSlider::DryWetLnf::drawLabel (juce::Graphics& g, juce::Label& label)
{
    g.setColour (juce::Colours::white);
    g.setFont (font.withHeight (12.0f));
    g.drawFittedText (label.getText(), label.getLocalBounds(), juce::Justification::centredLeft, 1);
}

void DryWetSlider::DryWetLnf::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float position,
                                                float startAngle, float endAngle, juce::Slider& slider)
{
    slider.setAlpha (slider.isEnabled() ? 1.0f : 0.5f);

    const auto side = (float) juce::jmin (width, height);
    const auto cx = side / 2.0f + (float) x;
    // The knob square's side is the smaller dimension, at the left; its centre's y is half the
    // full height.
    const auto cy = (float) height / 2.0f + (float) y;
    const auto radius = 0.365f * (float) height;
    const juce::PathStrokeType stroke (2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::butt);
    // A position of 0.5 puts the angle midway between the start and end angles, as both arcs and
    // the needle use.
    const auto angle = startAngle + (endAngle - startAngle) * position;

    juce::Path track;
    track.addCentredArc (cx, cy, radius, radius, 0.0f, startAngle, endAngle, true);
    g.setColour (Theme::sliderTrack);
    g.strokePath (track, stroke);

    juce::Path value;
    value.addCentredArc (cx, cy, radius, radius, 0.0f, startAngle, angle, true);
    g.setColour (Theme::sliderThumb);
    g.strokePath (value, stroke);

    g.drawImage (knobImage, juce::Rectangle<float> ((float) x, (float) y, side, (float) height), juce::RectanglePlacement::stretchToFit);

    // An angle of 0 points straight up and angles grow clockwise, as the arcs' do.
    const auto length = 0.292f * (float) height;
    g.setColour (Theme::sliderTrack);
    g.drawLine (cx, cy, cx + std::sin (angle) * length, cy - std::cos (angle) * length, 1.5f);
}

juce::Slider::SliderLayout DryWetSlider::DryWetLnf::getSliderLayout (juce::Slider& slider)
{
    const auto bounds = slider.getLocalBounds();
    const auto side = juce::jmin (bounds.getWidth(), bounds.getHeight());
    juce::Slider::SliderLayout layout;
    // 120 by 40 bounds give a 40-wide knob at the left and an 80-wide text box beside it; with no
    // text box only the knob gets bounds.
    layout.sliderBounds = { bounds.getX(), bounds.getY(), side, bounds.getHeight() };
    if (slider.getTextBoxPosition() != juce::Slider::NoTextBox)
        layout.textBoxBounds = { bounds.getX() + side, bounds.getY(), bounds.getWidth() - side, bounds.getHeight() };
    return layout;
}

DryWetSlider::DryWetSlider (const juce::String& name)
{
    setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    setLookAndFeel (&lookAndFeel);
    setName (name);
    setTextBoxIsEditable (false);
}

DryWetSlider::~DryWetSlider()
{
    // The pending update and the timer are stopped first, so that neither runs on a slider being
    // torn down.
    cancelPendingUpdate();
    stopTimer();
    attachment.reset();
    setLookAndFeel (nullptr);
}

void DryWetSlider::setParameter (juce::AudioProcessorValueTreeState* state, const juce::String& newParameterID)
{
    // The same tree and ID do nothing, so the binding is not rebuilt without need.
    if (state == valueTreeState && newParameterID == parameterID)
        return;
    valueTreeState = state;
    parameterID = newParameterID;
    // The binding is deferred to handleAsyncUpdate, so several calls in a row rebuild it once,
    // from the last values.
    triggerAsyncUpdate();
}

void DryWetSlider::handleAsyncUpdate()
{
    // The old attachment goes first: two attachments on one slider would both drive it.
    attachment.reset();
    if (valueTreeState != nullptr)
        attachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (*valueTreeState, parameterID, *this);

    if (attachment == nullptr)
    {
        // The attachment's text functions read its parameter, which need not outlive the binding.
        textFromValueFunction = nullptr;
        valueFromTextFunction = nullptr;
    }
    else
    {
        // The wrapper captures the function in place now and returns the slider's name while
        // showValueProperty is false.
        auto valueText = textFromValueFunction;
        textFromValueFunction = [this, valueText] (double value)
        {
            if (! (bool) getProperties()[showValueProperty])
                return getName();
            return valueText != nullptr ? valueText (value) : juce::String (value);
        };
    }
    updateText();
}

void DryWetSlider::mouseEnter (const juce::MouseEvent& event)
{
    juce::Slider::mouseEnter (event);
    if (! isEnabled())
        return;
    getProperties().set (showValueProperty, true);
    // Showing the value starts the hideDelay timer, which then checks whether the pointer is still
    // there.
    startTimer ((int) hideDelay);
    updateText();
    repaint();
}

void DryWetSlider::timerCallback()
{
    // While hovered or dragged the value keeps showing, and the timer keeps firing until the
    // pointer leaves.
    if (isMouseOverOrDragging())
        return;
    getProperties().set (showValueProperty, false);
    stopTimer();
    updateText();
    repaint();
}
