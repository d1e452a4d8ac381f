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

    /** Any thread. Why a file of the folder could not be made or written, from the system's
        error: "the folder /x is read-only", "no permission to write in the folder /x", "the
        disk of the folder /x is full", "/x/f is a folder", ... */
    static juce::String describeWriteError (const juce::File& file, int error);
    /** Any thread. Empty when the folder of that file takes new files; otherwise why not
        (describeWriteError), after trying: a small file is made in it, flushed and removed. */
    static juce::String whyNotWritable (const juce::File& folder);
    /** Any thread. Why that file (or, when it is missing, its folder) may not be written, as the
        system answers without a write (describeWriteError). */
    static juce::String whyNotWritableFile (const juce::File& file);
};
