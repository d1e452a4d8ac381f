// What one run of the probe program found: the file it writes in the data folder and the
// scanning client reads, its writer and its reader.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class ProbeResult
{
public:
    /** The result of a probe started with a format and a file only. */
    static constexpr const char* fileName = "probecon.con";
    static constexpr const char* rootTag = "probe";
    /** A result file larger than this is broken, not read. */
    static constexpr juce::int64 maxFileSize = 16 * 1024 * 1024;
    /** Slot numbers of the result files of probes that run side by side: 1..maxSlot. */
    static constexpr int maxSlot = 999;

    /** Any thread. "probecon-<slot>.con": the result of the probe running in that slot of a scan,
        so that probes running at once never share a file. */
    static juce::String slotFileName (int slot);

    /** Any thread. True for fileName and for a slot's file name, exactly: the only names a probe
        is ever told to write, so that no argument can make it write anywhere else. */
    static bool isResultFileName (const juce::String& name);

    /** Any thread. In the current data folder, computed on every call; nothing is created. */
    static juce::File getFile() { return getFile (fileName); }
    static juce::File getFile (const juce::String& name);

    /** Any thread (the probe program writes it). Creates the data folder if needed and replaces the file
        at once, so an older result left in place can never mix with this one. An empty list
        still writes its root: the sign of a probe that works and found nothing. False when the
        folder or the file cannot be written. */
    static bool write (const juce::Array<juce::PluginDescription>& descriptions, const juce::String& name = fileName);

    /** Scanner thread. True when the file holds a result root (empty or not); the descriptions
        that load are added to found when it is not null. Problems with the file are reported
        on the debug output. */
    static bool read (juce::OwnedArray<juce::PluginDescription>* found, const juce::String& name = fileName);
};
