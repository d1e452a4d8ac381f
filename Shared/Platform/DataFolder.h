// The one folder that holds every shared file: settings, registry, cache, presets, probe.
#pragma once

#include <juce_core/juce_core.h>

class DataFolder
{
public:
    /** Any thread. $KORVEL_DATA_DIR when set and not empty, else
        $XDG_DATA_HOME (default ~/.local/share) + "/Ombrel Audio/Korvel". Not created. */
    static juce::File get();

    /** Any thread. get(), created (with its parents) when missing; the folder itself gets
        mode 0700 when this call creates it. Returns false when it cannot be made. */
    static bool ensure();

    /** Any thread. A child of the data folder; the folder is created first. */
    static juce::File file (const juce::String& name);

    /** Any thread. Creates a folder with mode 0700 (and its parents as needed). */
    static bool createPrivateFolder (const juce::File& folder);
};
