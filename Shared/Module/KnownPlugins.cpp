/*
 * Holds the descriptions of hostable plug-ins under a read-write lock and fills them from the
 * shared cache file and from scans run by a Sondrak scanner. Listeners are told when the list
 * changes. The file watcher calls reload when the cache file's time changes, and the scanner's
 * reports arrive through ScanReports. A successful, non-empty scan replaces the list and writes
 * the cache; any other ending reloads the cache.
 */
#include "Module/KnownPlugins.h"

#include "Module/FileWatcher.h"
#include "Scan/Sondrak.h"
#include "Platform/Invariant.h"
#include "Platform/MessageThread.h"

// Forwards the scanner's reports unchanged to the owner's private scanProgress and scanFinished.
struct KnownPlugins::ScanReports : Sondrak::Listener
{
    explicit ScanReports (KnownPlugins& o) : owner (o) {}
    void scanProgress (juce::String formatName, float progress) override { owner.scanProgress (formatName, progress); }
    void scanFinished (juce::Array<juce::PluginDescription> found, bool success) override { owner.scanFinished (found, success); }
    KnownPlugins& owner;
};

KnownPlugins::KnownPlugins()
{
    // Made here: the framework makes a weak reference's shared pointer on first use without a
    // lock, and jobs are posted from several threads at once.
    juce::ignoreUnused (juce::WeakReference<KnownPlugins> (this));
    formatManager.addFormat (new juce::VST3PluginFormat());
    formatManager.addFormat (new juce::VSTPluginFormat());
    reports = std::make_unique<ScanReports> (*this);
    scanner = std::make_unique<Sondrak> (formatManager);
    scanner->addListener (reports.get());
    cacheWatcher = std::make_unique<FileWatcher> (Sondrak::getCacheFile(), cacheWatchPeriodMs, [this] { reload (false); });
}

KnownPlugins::~KnownPlugins()
{
    // The watcher goes first, so its timer can no longer call reload during teardown. The listener
    // is detached before the scanner is destroyed, and clearing masterReference nulls any weak
    // reference to this object.
    cacheWatcher.reset();
    scanner->removeListener (reports.get());
    scanner.reset();
    masterReference.clear();
}

void KnownPlugins::addListener (Listener* listener)
{
    listeners.add (listener);
}

void KnownPlugins::removeListener (Listener* listener)
{
    listeners.remove (listener);
}

void KnownPlugins::reload (bool rescanAll)
{
    // A cache that is missing or unreadable tells nothing new: the list keeps what it has,
    // which may be a scan's result whose cache could not be written.
    juce::Array<juce::PluginDescription> cached;
    if (Sondrak::loadCachedPlugins (cached))
    {
        const juce::ScopedWriteLock sl (listLock);
        // Swapping leaves the old list in cached, which outlives the lock, so the write lock
        // covers only the swap.
        list.swapWith (cached);
    }

    if (rescanAll)
    {
        // The list keeps the cache until the scan ends.
        startScan ({}, true);
        // A rescan skips the posted announcement below; listeners hear scanStarted from startScan
        // and get the new list when the scan ends.
        return;
    }
    MessageThread::post (*this, [] (KnownPlugins& self)
    {
        const auto copy = self.get();
        self.listeners.call ([&copy] (Listener& l) { l.knownPluginsChanged (copy); });
    });
}

void KnownPlugins::scanForNew()
{
    startScan (get(), false);
}

bool KnownPlugins::isScanning() const { return scanner->isScanning(); }

void KnownPlugins::abortScan()
{
    if (scanner->isScanning())
        scanner->requestAbort();
}

void KnownPlugins::startScan (juce::Array<juce::PluginDescription> knownToSkip, bool rescanAll)
{
    MessageThread::post (*this, [] (KnownPlugins& self) { self.listeners.call ([] (Listener& l) { l.scanStarted(); }); });
    // When the scanner refuses to start, the request takes the failed-scan path: listeners get
    // scanFinished and an empty list, then the cache is reloaded.
    if (! scanner->scan (std::move (knownToSkip), rescanAll))
        MessageThread::post (*this, [] (KnownPlugins& self) { self.scanFinished ({}, false); });
}

void KnownPlugins::scanProgress (juce::String formatName, float progress)
{
    listeners.call ([&] (Listener& l) { l.scanProgress (formatName, progress); });
}

void KnownPlugins::scanFinished (juce::Array<juce::PluginDescription> found, bool success)
{
    if (success && ! found.isEmpty())
    {
        {
            const juce::ScopedWriteLock sl (listLock);
            // The list is replaced even if the cache write below fails, so this instance keeps the
            // scan's result while other processes still read the old cache.
            list = found;
        }
        if (! Sondrak::saveCachedPlugins (found))
        {
            scanner->log ("The plug-in cache could not be written: " + Sondrak::getCacheFile().getFullPathName());
            KORVEL_REJECTED ("plug-in cache not written");
        }
        listeners.call ([this] (Listener& l)
        {
            l.scanFinished();
            l.knownPluginsChanged (get());
        });
        return;
    }

    listeners.call ([] (Listener& l)
    {
        l.scanFinished();
        // Listeners first see an empty list. reload then restores the cached list, or keeps the
        // current one if the cache cannot be read, and posts it.
        l.knownPluginsChanged ({});
    });
    // A failed, cancelled or empty scan leaves the cache as it was; bring its list back.
    reload (false);
}

juce::Array<juce::PluginDescription> KnownPlugins::get() const
{
    const juce::ScopedReadLock sl (listLock);
    return list;
}

bool KnownPlugins::contains (int uid) const
{
    const juce::ScopedReadLock sl (listLock);
    return std::any_of (list.begin(), list.end(), [uid] (const juce::PluginDescription& d) { return d.uniqueId == uid; });
}

bool KnownPlugins::find (int uid, juce::PluginDescription& description)
{
    // A plug-in another process has just scanned is in the cache before the watcher reads it.
    if (! contains (uid))
        reload (false);

    const juce::ScopedReadLock sl (listLock);
    const auto* found = std::find_if (list.begin(), list.end(), [uid] (const juce::PluginDescription& d) { return d.uniqueId == uid; });
    if (found == list.end())
        return false;
    description = *found;
    return true;
}

std::unique_ptr<juce::AudioPluginInstance> KnownPlugins::createInstance (const juce::PluginDescription& description, double sampleRate, int blockSize)
{
    juce::String error;
    // The error text is dropped; a failure shows only as a null pointer.
    return formatManager.createPluginInstance (description, sampleRate, blockSize, error);
}

void KnownPlugins::setSearchPath (int formatIndex, const juce::FileSearchPath& path)
{
    // Indices outside 0..numFormats-1 trip the invariant and change no path; getSearchPath answers
    // them with an empty path.
    if (! juce::isPositiveAndBelow (formatIndex, Limits::numFormats))
    {
        KORVEL_INVARIANT_FAILED ("search path of an unknown format");
        return;
    }
    scanner->setSearchPath (formatIndex, path);
}

juce::FileSearchPath KnownPlugins::getSearchPath (int formatIndex) const
{
    if (! juce::isPositiveAndBelow (formatIndex, Limits::numFormats))
        return {};
    return scanner->getSearchPath (formatIndex);
}
