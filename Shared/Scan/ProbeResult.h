// What one run of the probe program found: the file it writes in the data folder and the
// scanning client reads, its writer and its reader.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class ProbeResult
{
public:
    static constexpr const char* fileName = "probecon.con";
    static constexpr const char* rootTag = "probe";
    /** A result file larger than this is broken, not read. */
    static constexpr juce::int64 maxFileSize = 16 * 1024 * 1024;

    /** Any thread. In the current data folder, computed on every call; nothing is created. */
    static juce::File getFile();

    /** Any thread (the probe program writes it). Creates the data folder if needed and replaces the file
        at once, so an older result left in place can never mix with this one. An empty list
        still writes its root: the sign of a probe that works and found nothing. False when the
        folder or the file cannot be written. */
    static bool write (const juce::Array<juce::PluginDescription>& descriptions);

    /** Scanner thread. True when the file holds a result root (empty or not); the descriptions
        that load are added to found when it is not null. Problems with the file are reported
        on the debug output. */
    static bool read (juce::OwnedArray<juce::PluginDescription>* found);
};
