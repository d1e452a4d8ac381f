// The entry point every format wrapper calls to create the plug-in.
#include "PluginProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new Leader::KorvelAudioProcessor();
}
