/*
 * Implements a float host parameter that keeps its plain value in an atomic and converts it to and
 * from the host's 0..1 form through its NormalisableRange, snapping to a legal value on the way
 * in. Text for a value goes through a function that can be replaced after construction; it is
 * copied under textLock, so a new one can be set on the message thread while a host asks for text
 * on another thread. Text is turned back into a value by the given parser, or by
 * ParameterTexts::parseNumber when none is given. setValue stores the value first and then calls
 * valueChanged, a hook that subclasses override.
 */
#include "Parameter/GenericParameterFloat.h"

#include "Parameter/ParameterTexts.h"

namespace
{
// Counts the decimal places an interval needs, up to seven. The interval is scaled to a whole
// number of ten-millionths, and each trailing zero removes one place. For example, 0.25 becomes
// 2500000; five zeros are stripped, leaving 2 places. A zero interval (a continuous range) shows
// seven places, and a whole-number interval shows none.
int decimalPlacesForInterval (float interval)
{
    if (interval == 0.0f)
        return 7;
    if (std::abs (interval - std::round (interval)) == 0.0f)
        return 0;

    // The scaling is done in double and rounded, so a float interval such as 0.1 (about 1000000.01
    // ten-millionths) still lands on 1000000 and gives one place.
    auto scaled = std::abs (juce::roundToInt ((double) interval * 1.0e7));
    int places = 7;
    while (places > 0 && scaled % 10 == 0)
    {
        scaled /= 10;
        --places;
    }
    return places;
}
} // namespace

// The stored value starts out snapped to the range, while defaultValue keeps the raw default;
// getDefaultValue snaps it through toNormalised each time it is asked.
GenericParameterFloat::GenericParameterFloat (const juce::ParameterID& parameterID,
                                              const juce::String& nameIn,
                                              juce::NormalisableRange<float> rangeIn,
                                              float defaultIn,
                                              const juce::String& labelIn,
                                              juce::AudioProcessorParameter::Category categoryIn,
                                              StringFromValue toText,
                                              ValueFromString fromText)
    : juce::RangedAudioParameter (parameterID, nameIn),
      range (rangeIn),
      valueFromString (fromText ? std::move (fromText) : ValueFromString (ParameterTexts::parseNumber)),
      stringFromValue (std::move (toText)),
      value (rangeIn.snapToLegalValue (defaultIn)),
      defaultValue (defaultIn),
      label (labelIn),
      category (categoryIn)
{
    // Without a text function, the default one shows the interval's number of places. It captures
    // only that count, and cuts the text to maximumLength only when that length is positive.
    if (! stringFromValue)
    {
        const auto places = decimalPlacesForInterval (range.interval);
        stringFromValue = [places] (float v, int maximumLength)
        {
            auto text = juce::String (v, places);
            return maximumLength > 0 ? text.substring (0, maximumLength) : text;
        };
    }
}

void GenericParameterFloat::setStringFromValue (StringFromValue toText)
{
    const std::lock_guard<std::mutex> lock (textLock);
    stringFromValue = std::move (toText);
}

GenericParameterFloat::~GenericParameterFloat() = default;

float GenericParameterFloat::toNormalised (float plain) const
{
    return range.convertTo0to1 (range.snapToLegalValue (plain));
}

float GenericParameterFloat::getValue() const
{
    return toNormalised (value.load());
}

void GenericParameterFloat::setValue (float newValue)
{
    // A host may send anything; a non-finite value would reach the audio path.
    if (! std::isfinite (newValue))
        return;

    // Limited to 0..1, mapped to plain and snapped: with a range of 0..10 in steps of 0.5, a
    // host's 0.33 maps to 3.3, and 3.5 is stored.
    const auto plain = range.snapToLegalValue (range.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, newValue)));
    value.store (plain);
    // Runs after the store, on whatever thread the host called from, so an override reading get()
    // sees the new value.
    valueChanged (plain);
}

float GenericParameterFloat::getDefaultValue() const
{
    return toNormalised (defaultValue);
}

juce::String GenericParameterFloat::getName (int maximumStringLength) const
{
    return name.substring (0, maximumStringLength);
}

juce::String GenericParameterFloat::getLabel() const
{
    return label;
}

// Reports the framework's default step count, which matches isDiscrete being false even when the
// range has an interval.
int GenericParameterFloat::getNumSteps() const
{
    return juce::AudioProcessor::getDefaultNumParameterSteps();
}

bool GenericParameterFloat::isDiscrete() const
{
    return false;
}

bool GenericParameterFloat::isBoolean() const
{
    return false;
}

juce::String GenericParameterFloat::getText (float normalisedValue, int maximumLength) const
{
    // A copy, called outside the lock: a macro's text may ask a hosted plug-in for its own.
    StringFromValue toText;
    {
        const std::lock_guard<std::mutex> lock (textLock);
        toText = stringFromValue;
    }
    // The value is limited and mapped to plain but not snapped, so the text describes exactly the
    // value the host asked about.
    return toText (range.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, normalisedValue)), maximumLength);
}

float GenericParameterFloat::getValueForText (const juce::String& text) const
{
    // The parsed plain value goes straight to the range's convertTo0to1; nothing limits or snaps
    // it here.
    return range.convertTo0to1 (valueFromString (text));
}

juce::AudioProcessorParameter::Category GenericParameterFloat::getCategory() const
{
    return category;
}

const juce::NormalisableRange<float>& GenericParameterFloat::getNormalisableRange() const
{
    return range;
}

// Does nothing by default; subclasses react to a newly stored plain value here.
void GenericParameterFloat::valueChanged (float)
{
}
