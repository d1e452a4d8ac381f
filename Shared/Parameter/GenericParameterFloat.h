// A float host parameter whose text conversions its owner may replace after construction
// (the macros show their target's text).
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <mutex>

class GenericParameterFloat : public juce::RangedAudioParameter
{
public:
    using StringFromValue = std::function<juce::String (float, int)>;
    using ValueFromString = std::function<float (const juce::String&)>;

    GenericParameterFloat (const juce::ParameterID& parameterID,
                           const juce::String& name,
                           juce::NormalisableRange<float> range,
                           float defaultValue,
                           const juce::String& label,
                           juce::AudioProcessorParameter::Category category,
                           StringFromValue stringFromValue,
                           ValueFromString valueFromString);
    ~GenericParameterFloat() override;

    float getValue() const override;
    void setValue (float newValue) override;
    float getDefaultValue() const override;
    juce::String getName (int maximumStringLength) const override;
    juce::String getLabel() const override;
    int getNumSteps() const override;
    bool isDiscrete() const override;
    bool isBoolean() const override;
    juce::String getText (float normalisedValue, int maximumLength) const override;
    float getValueForText (const juce::String& text) const override;
    juce::AudioProcessorParameter::Category getCategory() const override;
    const juce::NormalisableRange<float>& getNormalisableRange() const override;

    /** Any thread: the plain value. */
    float get() const noexcept { return value.load(); }

    /** Message thread: the owner's new text of a value; the host may ask for a text on any thread
        meanwhile. */
    void setStringFromValue (StringFromValue toText);

    const juce::NormalisableRange<float> range;
    const ValueFromString valueFromString;

protected:
    virtual void valueChanged (float newValue);

private:
    float toNormalised (float plain) const;

    StringFromValue stringFromValue; // guarded by textLock
    mutable std::mutex textLock;
    std::atomic<float> value;
    const float defaultValue;
    const juce::String label;
    const juce::AudioProcessorParameter::Category category;
};
