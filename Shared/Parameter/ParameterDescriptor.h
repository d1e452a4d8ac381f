// The description of one host parameter, filled in by its declarer and consumed by ParameterManager.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

struct ParameterDescriptor
{
    enum Type : int
    {
        Bool = 0,
        Int = 1,
        Float = 2,
        Choice = 3
    };

    int type = Float;
    juce::String parameterID;
    juce::String name;
    juce::String label;
    juce::StringArray choices;
    float defaultValue = 0.0f;
    int category = 0;
    juce::NormalisableRange<float> range { 0.0f, 1.0f, 1.0f };
    std::function<juce::String (float, int)> stringFromValue;
    std::function<float (const juce::String&)> valueFromString;
};
