// The plug-ins this instance can host: the list read from the plug-in cache that every Korvel
// process shares, followed when another process rewrites it, and the scans that renew it.
#pragma once

#include "Module/Limits.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class FileWatcher;
class Sondrak;

class KnownPlugins
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        /** Message thread: after a reload (posted) and at the end of a scan. */
        virtual void knownPluginsChanged (juce::Array<juce::PluginDescription>) {}
        /** Message thread (posted). */
        virtual void scanStarted() {}
        /** Message thread. */
        virtual void scanFinished() {}
        /** Message thread. formatName "VST" or "VST3", progress 0..1. */
        virtual void scanProgress (juce::String, float) {}
    };

    /** How often every instance looks whether the plug-in cache was rewritten. */
    static constexpr int cacheWatchPeriodMs = 2000;

    /** Message thread (or the host's, before it attaches). */
    KnownPlugins();
    ~KnownPlugins();

    /** Message thread. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    /** Message thread. Reloads the list from the plug-in cache (a cache that is missing or
        unreadable leaves the list as it is) and announces it; with rescanAll, starts a scan of
        every file instead ("Rescan All"). */
    void reload (bool rescanAll);
    /** Message thread. Starts a scan of the files not yet known or ignored ("Rescan New"). */
    void scanForNew();
    /** Any thread. Whether this instance's scan runs. */
    bool isScanning() const;
    /** Any thread. Asks this instance's running scan to stop (the editor's "Cancel"). */
    void abortScan();

    /** Any thread. A copy of the list. */
    juce::Array<juce::PluginDescription> get() const;
    /** Message thread. The description of a unique id; the cache is read again first when the
        list lacks it (another process may have just scanned it). */
    bool find (int uid, juce::PluginDescription& description);

    /** Message thread. A new instance of a known plug-in, or nullptr. */
    std::unique_ptr<juce::AudioPluginInstance> createInstance (const juce::PluginDescription& description, double sampleRate, int blockSize);

    /** Any thread: the folders to scan for format index 0 (VST), 1 (VST3) and 2. */
    void setSearchPath (int formatIndex, const juce::FileSearchPath& path);
    juce::FileSearchPath getSearchPath (int formatIndex) const;

private:
    struct ScanReports;

    // The scanning client's reports, on the message thread.
    void scanProgress (juce::String formatName, float progress);
    void scanFinished (juce::Array<juce::PluginDescription> found, bool success);
    /** Message thread. A request that does not start (another scan runs on the machine) ends
        at once as a failed scan, so that whoever shows its progress stops. */
    void startScan (juce::Array<juce::PluginDescription> knownToSkip, bool rescanAll);
    bool contains (int uid) const;

    juce::AudioPluginFormatManager formatManager;
    juce::Array<juce::PluginDescription> list;
    mutable juce::ReadWriteLock listLock;
    std::unique_ptr<ScanReports> reports;
    std::unique_ptr<Sondrak> scanner;
    std::unique_ptr<FileWatcher> cacheWatcher;
    juce::ListenerList<Listener> listeners;

    JUCE_DECLARE_WEAK_REFERENCEABLE (KnownPlugins)
    JUCE_DECLARE_NON_COPYABLE (KnownPlugins)
};
