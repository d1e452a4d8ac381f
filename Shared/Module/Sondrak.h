// The scanning client: finds the machine's plug-ins through a probe process and shares what it
// knows with every other Korvel process through the files in the data folder.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class Sondrak
{
public:
    /** A cache file larger than this is treated as broken rather than read. */
    static constexpr juce::int64 maxCacheFileSize = 64 * 1024 * 1024;

    /** Any thread. Files in the data folder, computed on every call so that a changed data
        folder is followed; the folder is not created. */
    static juce::File getIgnoreListFile();
    static juce::File getCacheFile();
    static juce::File getProbeFile();
    static juce::File getProbeResultFile();

    /** Any thread. The ignore list's key of one plug-in file: format name + "." + file. */
    static juce::String makeIgnoreKey (const juce::String& formatName, const juce::String& file);

    /** Message thread. Replaces the list's contents with the cached descriptions. False (with an
        empty list) when the cache is missing, unreadable, larger than maxCacheFileSize, not our
        format, or holds no loadable description; children that do not load are skipped. */
    static bool loadCachedPlugins (juce::Array<juce::PluginDescription>& list);

    /** Message thread. Writes the list to ".<cache file name>.<process id>.tmp" beside the cache
        and renames it over the cache, so a reader in another process sees the old file or the
        new one, never part of one. False when the write or the rename fails; the old cache is
        then left as it was. */
    static bool saveCachedPlugins (const juce::Array<juce::PluginDescription>& list);
};
