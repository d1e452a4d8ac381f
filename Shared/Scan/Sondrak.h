// The scanning client: finds the machine's plug-ins through a probe process and shares what it
// knows with every other Korvel process through the files in the data folder.
#pragma once

#include "Module/Limits.h"
#include "Platform/NamedLock.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

/*  One scan at a time on the machine: the scan lock "Tarvo.Pelvet" is held from scan() until the
    scanner thread has finished. Each candidate file is opened by the probe program in a process
    of its own, so a plug-in that crashes or hangs harms only the probe; a few such probes run
    at once, and what they find is taken in the order of the files.
*/
class Sondrak
{
public:
    static constexpr int defaultProbeTimeoutMs = 5000;
    /** The limit of the check that the probe program works, which a scan runs first. That run
        opens no plug-in, so only a broken probe or a starved machine makes it slow: it is a hang
        guard, not the per-file time-out (a sanitizer-built probe on a loaded machine may take
        longer to start than a file is given). An abort or the client's end still stops it. */
    static constexpr int probeCheckLimitMs = 60000;

    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** Message thread. formatName: "VST" or "VST3"; progress 0..1 within that format's pass. */
        virtual void scanProgress (juce::String formatName, float progress) { juce::ignoreUnused (formatName, progress); }

        /** Message thread. The plug-ins found (instruments left out); success is false when the
            scan was aborted or could not run (no ignore list, no working probe program). */
        virtual void scanFinished (juce::Array<juce::PluginDescription> found, bool success) { juce::ignoreUnused (found, success); }
    };

    /** What one probe run came to. */
    enum class ProbeOutcome
    {
        described,    // at least one description added
        nothingFound, // the probe ran and described nothing: crash, hang, no or empty result
        unavailable,  // the probe could not run, or a stale result could not be removed
        stopped       // the calling thread was asked to exit; the probe was killed
    };

    /** Has each file probed in the probe program and records the files that yield nothing. */
    class CustomScanner : public juce::KnownPluginList::CustomScanner
    {
    public:
        explicit CustomScanner (int probeTimeoutMs = defaultProbeTimeoutMs);
        ~CustomScanner() override;

        /** Scanner thread. */
        bool findPluginTypesFor (juce::AudioPluginFormat& format,
                                 juce::OwnedArray<juce::PluginDescription>& result,
                                 const juce::String& fileOrIdentifier) override;
        void scanFinished() override {}

        /** Scanner thread. Takes what the probe of one file came to: a file that yielded nothing
            is recorded as bad, a probe that could not run makes the scanner unavailable. True
            when the file was described. */
        bool takeOutcome (const juce::String& formatName, const juce::String& fileOrIdentifier, ProbeOutcome outcome);

        /** Scanner thread. True once the probe program could not be run: the scan has to stop,
            and the file in hand is not to blame. */
        bool probeUnavailable() const { return unavailable; }

        /** Ignore keys of the files that yielded no description, in the order met. */
        juce::StringArray badPlugins;

    private:
        const int timeoutMs;
        bool unavailable = false;
    };

    /** Message thread. The format manager is the owner's and must outlive this object. Opens
        the scan log and makes sure the ignore list exists. */
    explicit Sondrak (juce::AudioPluginFormatManager& formatManager);

    /** Message thread. A running scan is aborted, whether it is walking the folders or waiting
        for probes: every probe is killed and reaped at once, its result file removed, and no file
        it was probing is counted as bad. */
    virtual ~Sondrak();

    /** Message thread. Starts a scan on the scanner thread. knownToSkip: plug-ins whose files
        are not probed again; rescanAll: start from an empty ignore list. False when no scan was
        started: another scan runs on the machine (this client's or any other's), the scan lock
        can never be taken here (a read-only data folder: getProblem() says why), or the scanner
        thread could not start. The passes run VST, then VST3, whatever the format manager's
        order. */
    bool scan (juce::Array<juce::PluginDescription> knownToSkip, bool rescanAll);

    /** Message thread. Why the last scan could not run or failed (the data folder read-only or
        full, the probe program not usable, ...), set before scanFinished is told; empty after a
        scan that ran its course, and while another scan only holds the lock. */
    juce::String getProblem() const { return problem; }

    /** Message thread. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    /** Any thread. One line to the scan log and to the debug output. A line that would take the
        log past logRestartSize first moves it aside as getEarlierLogFile() (replacing the one
        there), and the log starts afresh with its header. */
    void log (const juce::String& message);

    /** Any thread. Folders to scan for a format index of Limits (0 VST, 1 VST3, 2 none); the
        scanner thread takes a copy at the start of each format's pass. */
    void setSearchPath (int formatIndex, const juce::FileSearchPath& path);
    juce::FileSearchPath getSearchPath (int formatIndex) const;

    /** Any thread. */
    bool isScanning() const { return scanning.load(); }
    /** Any thread. The running scan stops at its next check; true when this call asked first. */
    bool requestAbort() { return ! abortRequested.exchange (true); }

    /** Message thread, between scans. The per-file probe time-out of later scans (a path
        holding "WaveShell" gets four times as long); the probe check has its own limit. */
    void setProbeTimeout (int milliseconds);

    /** Message thread, between scans. How many probes later scans run at once, each in a
        process of its own (at least 1); defaultProbesAtOnce() until set. Whatever the number,
        a scan's log, ignore list, progress and result come in the order of one probe at a time. */
    void setProbesAtOnce (int count);
    int getProbesAtOnce() const { return probesAtOnce.load(); }

    /** Any thread. Half the processors this process may use, at most four, at least one (one on
        a machine of one or two): enough to overlap the loading of plug-ins' libraries, which is
        most of a probe's time, without starving the host's own threads. */
    static int defaultProbesAtOnce();
    /** The most probes a scan runs at once, whatever it is asked. */
    static constexpr int maxProbesAtOnce = 16;

    /** A client opening a longer scan log keeps only its last part, this long at most, cut at a
        line break. */
    static constexpr juce::int64 logTrimSize = 131072;
    /** A scan log never grows past this (give or take one line of another process): beyond the
        trimmed part, room for a long session of scans. */
    static constexpr juce::int64 logRestartSize = 2 * logTrimSize;

    /** A cache file larger than this is treated as broken rather than read. */
    static constexpr juce::int64 maxCacheFileSize = 64 * 1024 * 1024;

    /** Any thread. Files in the data folder, computed on every call so that a changed data
        folder is followed; the folder is not created. */
    static juce::File getIgnoreListFile();
    static juce::File getCacheFile();
    static juce::File getProbeFile();
    static juce::File getLogFile();
    /** The scan log as it was before it last started afresh. */
    static juce::File getEarlierLogFile();

    /** Any thread. The ignore list's key of one plug-in file: format name + "." + file. */
    static juce::String makeIgnoreKey (const juce::String& formatName, const juce::String& file);

    /** Message thread. Replaces the list's contents with the cached descriptions. False (with an
        empty list) when the cache is missing, unreadable, larger than maxCacheFileSize, not our
        format, or holds no entry; entries that do not load are skipped. */
    static bool loadCachedPlugins (juce::Array<juce::PluginDescription>& list);

    /** Message thread. Writes the list to ".<cache file name>.<process id>.tmp" beside the cache
        and renames it over the cache, so a reader in another process sees the old file or the
        new one, never part of one. False when the write or the rename fails; the old cache is
        then left as it was, and whyNot, when given, says why (a full disk, a folder in its
        place, ...). */
    static bool saveCachedPlugins (const juce::Array<juce::PluginDescription>& list, juce::String* whyNot = nullptr);

    /** Scanner thread. Runs the probe program on one file on its own (its result goes to
        ProbeResult::fileName), waiting at most timeoutMs (four times as long when the file text
        holds "WaveShell") before killing it, and adds the descriptions it wrote. The result file
        is removed before and after. */
    static ProbeOutcome probe (const juce::String& formatName, const juce::String& fileOrIdentifier,
                               juce::OwnedArray<juce::PluginDescription>& results, int timeoutMs);

    /** Scanner thread. probe() for the format's name; true when at least one description was
        added. */
    static bool probeFile (juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier,
                           juce::OwnedArray<juce::PluginDescription>& results, int timeoutMs);

    /** Any thread. The plug-in files (or bundles) of the format in the folders of the path and
        their sub-folders, as the format's own search names them, except that each real folder
        is walked once, by the first path that reaches it, however many links lead to it (a
        plug-in file linked under another name is still a file of its own). shouldStop is asked
        before every folder entry; once it returns true the walk ends with what it has. */
    static juce::StringArray findPluginFiles (juce::AudioPluginFormat& format, const juce::FileSearchPath& path,
                                              const std::function<bool()>& shouldStop);

private:
    class AsyncScanningThread : public juce::Thread
    {
    public:
        AsyncScanningThread();
        ~AsyncScanningThread() override;
        void run() override;

        juce::WeakReference<Sondrak> owner;
        juce::Array<juce::PluginDescription> knownToSkip;
        bool clearIgnoreList = false;
    };

    /** Scanner thread: the whole scan. */
    void runScan (const juce::Array<juce::PluginDescription>& knownToSkip, bool clearIgnoreList);
    /** Scanner thread. Empty when the probe program runs and writes its result file; otherwise
        what is wrong. */
    juce::String checkProbe() const;
    /** Scanner thread. One format's pass over the files found, from the last to the first, with
        several probes at once; each file is taken (logged, added, blamed, its progress posted)
        only after every file before it, so that all comes in the order of one probe at a time.
        False when the pass was cut short: shouldStop said so after a file, or the client is
        going. */
    bool runPass (juce::AudioPluginFormat& format, const juce::StringArray& files,
                  const juce::Array<juce::PluginDescription>& knownToSkip, const std::set<juce::String>& ignored,
                  CustomScanner& scanner, juce::Array<juce::PluginDescription>& fresh,
                  const std::function<bool()>& shouldStop);
    /** Scanner thread. Lets go of the scan and posts its end to the listeners. */
    void endScan (juce::Array<juce::PluginDescription> found, bool success, const juce::String& lastLogLine,
                  const juce::String& why = {});
    /** Scanner thread. */
    void postProgress (const juce::String& formatName, float progress);

    AsyncScanningThread thread;
    juce::AudioPluginFormatManager& formatManager;
    mutable std::mutex searchPathsMutex;
    std::array<juce::FileSearchPath, Limits::numFormats> searchPaths;
    bool ignoreListReady = false;
    juce::String ignoreListProblem;
    juce::String problem; // message thread
    juce::ListenerList<Listener> listeners;
    std::atomic<bool> scanning { false };
    NamedLock scanLock { "Tarvo.Pelvet" };
    std::atomic<bool> abortRequested { false };
    std::atomic<int> probeTimeoutMs { defaultProbeTimeoutMs };
    std::atomic<int> probesAtOnce { defaultProbesAtOnce() };
    const juce::File logFile;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Sondrak)
    JUCE_DECLARE_NON_COPYABLE (Sondrak)
};
