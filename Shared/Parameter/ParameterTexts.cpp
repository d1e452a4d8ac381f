#include "Parameter/ParameterTexts.h"

#include <cmath>

namespace
{
// On the step in decimal, worked in double: the framework's float arithmetic leaves a level set to
// -12 dB at -11.999992 and 0 dB at 0.0000076, and a Follower that is sent the value the user set
// would then not compute exactly what its Leader computes.
float onThousandths (double start, double end, float value)
{
    return (float) juce::jlimit (start, end, std::round ((double) value * 1000.0) / 1000.0);
}

juce::NormalisableRange<float> onThousandthsRange (float start, float end, double skew)
{
    juce::NormalisableRange<float> range (
        start, end,
        [skew] (float s, float e, float proportion)
        {
            const auto p = skew == 1.0 || proportion <= 0.0f ? (double) proportion : std::exp (std::log ((double) proportion) / skew);
            return (float) ((double) s + ((double) e - (double) s) * p);
        },
        [skew] (float s, float e, float value)
        {
            const auto p = juce::jlimit (0.0, 1.0, ((double) value - (double) s) / ((double) e - (double) s));
            return (float) (skew == 1.0 ? p : std::pow (p, skew));
        },
        [] (float s, float e, float value) { return onThousandths (s, e, value); });
    range.interval = 0.001f;
    range.skew = (float) skew;
    return range;
}
} // namespace

juce::NormalisableRange<float> ParameterTexts::levelRange()
{
    // 0 dB at the middle, as setSkewForCentre (0) gives it.
    return onThousandthsRange (silenceDb, 20.0f, std::log (0.5) / std::log ((0.0 - silenceDb) / (20.0 - silenceDb)));
}

juce::NormalisableRange<float> ParameterTexts::unitRange()
{
    return onThousandthsRange (0.0f, 1.0f, 1.0);
}

juce::String ParameterTexts::levelText (float db, int)
{
    if (! (db > silenceDb))
        return "-inf";
    return juce::String (db, 1) + "dB";
}

juce::String ParameterTexts::percentText (float value, int)
{
    return juce::String (juce::roundToInt (value * 100.0f)) + "%";
}

juce::String ParameterTexts::twoDecimalsText (float value, int)
{
    return juce::String (value, 2);
}

float ParameterTexts::parseNumber (const juce::String& text)
{
    const auto value = text.getFloatValue();
    return std::isnan (value) ? 0.0f : value;
}

float ParameterTexts::parseLevel (const juce::String& text)
{
    if (text.trimStart().startsWithIgnoreCase ("-inf"))
        return silenceDb;
    return parseNumber (text);
}

float ParameterTexts::dbToGain (float db)
{
    if (! std::isfinite (db) || db <= silenceDb)
        return 0.0f;
    return (float) std::pow (10.0, (double) db / 20.0);
}
