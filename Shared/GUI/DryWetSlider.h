// The rotary knob of a slot's input gain, dry and wet levels: its name, and its value while the
// pointer is on it (and briefly after).
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class DryWetSlider : public juce::Slider,
                     private juce::AsyncUpdater,
                     public juce::Timer
{
public:
    /** The knob's look; the macro controls of the module view use it as well. */
    class DryWetLnf : public juce::LookAndFeel_V4
    {
    public:
        DryWetLnf();

        void drawLabel (juce::Graphics& g, juce::Label& label) override;
        void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float position,
                               float startAngle, float endAngle, juce::Slider& slider) override;
        juce::Slider::SliderLayout getSliderLayout (juce::Slider& slider) override;

        juce::Font font;
        juce::Image knobImage;
    };

    /** Message thread. */
    explicit DryWetSlider (const juce::String& name);
    ~DryWetSlider() override;

    /** Message thread. Binds the knob to the parameter on the next message-thread turn; the same
        pair again changes nothing, a null state unbinds it. */
    void setParameter (juce::AudioProcessorValueTreeState* state, const juce::String& parameterID);

    /** Message thread. */
    bool hasAttachment() const { return attachment != nullptr; }

    void mouseEnter (const juce::MouseEvent& event) override;
    /** Message thread: the 250 ms check that ends the value text once the pointer has gone. */
    void timerCallback() override;

    /** How long the value text stays after the pointer leaves, in milliseconds. */
    static constexpr float hideDelay = 250.0f;

private:
    void handleAsyncUpdate() override;

    DryWetLnf lookAndFeel;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> attachment;
    juce::AudioProcessorValueTreeState* valueTreeState = nullptr;
    juce::String parameterID;
    /** The component property that switches the text from the name to the value. */
    const juce::Identifier showValueProperty { "show_value" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DryWetSlider)
};
