#include "Parameter/ParameterTexts.h"

juce::NormalisableRange<float> ParameterTexts::levelRange()
{
    juce::NormalisableRange<float> range (silenceDb, 20.0f, 0.001f);
    range.setSkewForCentre (0.0f);
    return range;
}

juce::NormalisableRange<float> ParameterTexts::unitRange()
{
    return { 0.0f, 1.0f, 0.001f };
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
