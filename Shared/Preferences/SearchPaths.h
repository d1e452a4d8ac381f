// The default plug-in folders, one place for the settings, the browser and the scanner.
#pragma once

#include <juce_core/juce_core.h>

class SearchPaths
{
public:
    /** Any thread. The folders for a format index of Limits (0 VST, 1 VST3, 2 none) as the
        settings store them ("~" unexpanded). */
    static juce::String defaultFor (int formatIndex);

    /** Any thread. "~" at the start of a folder becomes the user's home; folders are ";"-separated. */
    static juce::FileSearchPath expand (const juce::String& folders);
};
