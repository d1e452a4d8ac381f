// Ranges and value/text conversions shared by the host parameters.
#pragma once

#include <juce_core/juce_core.h>
#include <juce_audio_basics/juce_audio_basics.h>

class ParameterTexts
{
public:
    static constexpr float silenceDb = -96.0f;

    /** -96..20 dB, interval 0.001, 0 dB at the middle of the normalised range. Values snap to
        exact thousandths (-12 dB is -12.0f). */
    static juce::NormalisableRange<float> levelRange();
    /** 0..1, interval 0.001, snapping as levelRange. */
    static juce::NormalisableRange<float> unitRange();

    /** "-inf" at or below -96 dB, else one decimal and "dB" ("-12.0dB"). */
    static juce::String levelText (float db, int maximumLength);
    /** Rounded percent ("26%"). */
    static juce::String percentText (float value, int maximumLength);
    /** Two decimals ("0.50"). */
    static juce::String twoDecimalsText (float value, int maximumLength);

    /** The leading number of a text; text that is not a number reads as 0, never as NaN. */
    static float parseNumber (const juce::String& text);
    /** As parseNumber, and "-inf" reads as silence. */
    static float parseLevel (const juce::String& text);

    /** Linear gain of a level; silence (and anything non-finite) is 0. */
    static float dbToGain (float db);
};
