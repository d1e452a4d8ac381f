#include "Scan/Sondrak.h"

#include "Module/Limits.h"
#include "Platform/DataFolder.h"
#include "Platform/FileReplace.h"
#include "Platform/Invariant.h"
#include "Platform/PlainFile.h"
#include "Platform/SpawnedProcess.h"
#include "Scan/DescriptionsFile.h"
#include "Scan/ProbePool.h"
#include "Scan/ProbeResult.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
const char* const cacheRootTag = "cachedPlugins";

void reportCacheProblem (const juce::String& what)
{
    juce::Logger::outputDebugString ("Sondrak: " + what + ": " + Sondrak::getCacheFile().getFullPathName());
}

std::unique_ptr<juce::XmlElement> readCacheRoot (const juce::File& file)
{
    return DescriptionsFile::readRoot (file, cacheRootTag, Sondrak::maxCacheFileSize, reportCacheProblem, "cache");
}
} // namespace

juce::File Sondrak::getIgnoreListFile() { return DataFolder::get().getChildFile ("plugins64.ignore"); }
juce::File Sondrak::getCacheFile() { return DataFolder::get().getChildFile ("plugins64.cache"); }
juce::File Sondrak::getProbeFile() { return DataFolder::get().getChildFile ("Pelvet64"); }

juce::String Sondrak::makeIgnoreKey (const juce::String& formatName, const juce::String& file)
{
    return formatName + "." + file;
}

bool Sondrak::loadCachedPlugins (juce::Array<juce::PluginDescription>& list)
{
    list.clearQuick();

    const auto file = getCacheFile();
    if (! file.existsAsFile())
    {
        // Nothing at all is the first run; anything else there holds no list.
        if (PlainFile::existsInAnyForm (file))
            reportCacheProblem (file.isDirectory() ? "a folder is in the place of the cache, which can be neither read nor written"
                                                   : "the cache is not a plain file");
        return false;
    }

    const auto root = readCacheRoot (file);
    if (root == nullptr)
        return false;

    int entries = 0, skipped = 0;
    for (const auto* child : root->getChildIterator())
    {
        entries += child->isTextElement() ? 0 : 1;
        juce::PluginDescription description;
        if (DescriptionsFile::loadDescription (*child, description))
            list.add (description);
        else
            ++skipped;
    }

    if (skipped > 0)
        reportCacheProblem (juce::String (skipped) + " cache entries skipped");

    // A cache with entries is read, even when none of them loads; one without any is not.
    return entries > 0;
}

bool Sondrak::saveCachedPlugins (const juce::Array<juce::PluginDescription>& list, juce::String* whyNot)
{
    const auto fail = [whyNot] (const juce::String& what, const juce::String& why)
    {
        reportCacheProblem (what + " (" + why + ")");
        if (whyNot != nullptr)
            *whyNot = why;
        return false;
    };

    if (! DataFolder::ensure())
        return fail ("data folder cannot be created", DataFolder::whyNotWritableFile (DataFolder::get()));

    const auto outcome = DescriptionsFile::write (getCacheFile(), cacheRootTag, list);
    const auto why = DataFolder::describeWriteError (getCacheFile(), errno);
    switch (outcome)
    {
        case FileReplace::Outcome::done: return true;
        case FileReplace::Outcome::notWritten: return fail ("cache cannot be written", why);
        case FileReplace::Outcome::notRenamed: return fail ("cache cannot be replaced", why);
    }
    return false;
}

//==============================================================================
namespace
{
constexpr juce::int64 maxIgnoreListSize = 16 * 1024 * 1024;

/** The time a probe of this file is given before it is killed. */
int probeLimitMs (const juce::String& fileOrIdentifier, int timeoutMs)
{
    return fileOrIdentifier.contains ("WaveShell") ? 4 * timeoutMs : timeoutMs;
}

/** Scanner thread. One probe on its own with the given arguments after the program's path;
    stopped when the calling thread is asked to exit. */
ProbePool::Run runProbe (const juce::StringArray& arguments, int limitMs, bool namedResult)
{
    ProbePool pool (1, namedResult);
    ProbePool::Run run;
    if (! pool.start (0, arguments, limitMs, run))
        return run;

    auto done = pool.collect ([] { return juce::Thread::currentThreadShouldExit(); });
    if (done.empty())
    {
        pool.stopAll();
        run.outcome = Sondrak::ProbeOutcome::stopped;
        return run;
    }
    return std::move (done.front());
}

/** Like juce::KnownPluginList::addType: a description of the same plug-in replaces the older. */
void addDescription (juce::Array<juce::PluginDescription>& list, const juce::PluginDescription& description)
{
    for (auto& existing : list)
    {
        if (existing.isDuplicateOf (description))
        {
            existing = description;
            return;
        }
    }
    list.add (description);
}

/** Written beside the target and renamed over it, so that nobody ever reads half a list. */
bool writeIgnoreList (const juce::File& target, const std::set<juce::String>& keys)
{
    juce::MemoryOutputStream text;
    for (const auto& key : keys)
        text << key << "\r\n";
    return FileReplace::write (target, text) == FileReplace::Outcome::done;
}

juce::String describeForLog (const juce::PluginDescription& d)
{
    return d.pluginFormatName + " | " + d.fileOrIdentifier + " | " + d.category + " | " + d.manufacturerName
         + " | " + d.descriptiveName + " | " + d.version + " | shared=" + (d.hasSharedContainer ? "1" : "0")
         + " | instr=0 | input=" + juce::String (d.numInputChannels) + " | output=" + juce::String (d.numOutputChannels)
         + " | uid=0x" + juce::String::toHexString ((juce::int64) (juce::uint32) d.uniqueId);
}

} // namespace

juce::File Sondrak::getLogFile() { return DataFolder::get().getChildFile ("plugins64.log"); }
juce::File Sondrak::getEarlierLogFile() { return DataFolder::get().getChildFile ("plugins64.log.1"); }

//==============================================================================
namespace
{
/** Any thread. Appends in one write on a descriptor opened for appending, so that the lines of
    several clients, in this process or in others, never overwrite one another. */
bool appendToFile (const juce::File& file, const std::string& text)
{
    // Only to a regular file: a pipe's open would wait for a reader.
    const int fd = PlainFile::openForAppend (file);
    if (fd < 0)
        return false;

    size_t written = 0;
    while (written < text.size())
    {
        const auto n = ::write (fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += (size_t) n;
    }

    ::close (fd);
    return written == text.size();
}

/** Any thread. Moves the log aside as the earlier copy when the incoming text would take it past
    the size. Several clients may find it full at once: only the one holding the file's lock moves
    it, and only while it is still the file at the log's path, so a log another client has just
    started is never taken for the full one and never replaces the earlier copy. */
bool moveLogAsideWhenFull (const juce::File& log, const juce::File& earlier, juce::int64 incoming)
{
    const auto path = log.getFullPathName();
    PlainFile::Problem problem;
    const int fd = PlainFile::openForReading (log, problem);
    if (fd < 0)
        return false;

    bool moved = false;
    // Not waited for: whoever holds it is moving this very file.
    if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
    {
        struct stat held {};
        struct stat current {};
        moved = ::fstat (fd, &held) == 0 && held.st_size > 0 && held.st_size + incoming > Sondrak::logRestartSize
             && ::stat (path.toRawUTF8(), &current) == 0 && current.st_dev == held.st_dev && current.st_ino == held.st_ino
             && (::rename (path.toRawUTF8(), earlier.getFullPathName().toRawUTF8()) == 0
                 // A folder in the earlier copy's place: the log starts afresh all the same, so
                 // that it never grows without end.
                 || (earlier.isDirectory() && ::unlink (path.toRawUTF8()) == 0));
    }

    ::close (fd); // lets go of the lock
    return moved;
}

/** The framework's file logger's header, so that every session in the log starts alike. */
std::string logHeader()
{
    return ("\r\n" + juce::String::repeatedString ("*", 58) + "\r\nTarvo Sondrak\r\nLog started: "
            + juce::Time::getCurrentTime().toString (true, true) + "\r\n\r\n").toStdString();
}

/** Any thread. The path with every link resolved; empty when it cannot be resolved. */
std::string realPathOf (const juce::File& file)
{
    std::string resolved;
    if (char* path = ::realpath (file.getFullPathName().toRawUTF8(), nullptr))
    {
        resolved = path;
        std::free (path);
    }
    return resolved;
}
} // namespace

juce::StringArray Sondrak::findPluginFiles (juce::AudioPluginFormat& format, const juce::FileSearchPath& path,
                                            const std::function<bool()>& shouldStop)
{
    // The framework's own search follows a link back into a folder until the system refuses the
    // path: every file many times over for one such link, a walk without end for two.
    juce::StringArray files;
    std::set<std::string> foldersSeen;
    bool stopped = false;

    std::function<void (const juce::File&)> walk = [&] (const juce::File& folder)
    {
        const auto real = realPathOf (folder);
        if (real.empty() || ! foldersSeen.insert (real).second)
            return;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        {
            if (stopped || (shouldStop && shouldStop()))
            {
                stopped = true;
                return;
            }

            const auto file = entry.getFile();
            const auto name = file.getFullPathName();
            if (format.fileMightContainThisPluginType (name))
                files.add (name);
            else if (file.isDirectory())
                walk (file);
        }
    };

    for (int i = 0; i < path.getNumPaths() && ! stopped; ++i)
        walk (path[i]);

    return files;
}

//==============================================================================
Sondrak::ProbeOutcome Sondrak::probe (const juce::String& formatName, const juce::String& fileOrIdentifier,
                                      juce::OwnedArray<juce::PluginDescription>& results, int timeoutMs)
{
    const auto run = runProbe ({ formatName, fileOrIdentifier }, probeLimitMs (fileOrIdentifier, timeoutMs), false);

    if (run.problem.isNotEmpty())
        juce::Logger::outputDebugString ("Sondrak: probe " + run.problem);

    for (const auto& description : run.found)
        results.add (new juce::PluginDescription (description));

    return run.outcome;
}

bool Sondrak::probeFile (juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier,
                         juce::OwnedArray<juce::PluginDescription>& results, int timeoutMs)
{
    return probe (format.getName(), fileOrIdentifier, results, timeoutMs) == ProbeOutcome::described;
}

//==============================================================================
Sondrak::CustomScanner::CustomScanner (int probeTimeoutMs)
    : timeoutMs (probeTimeoutMs)
{
}

Sondrak::CustomScanner::~CustomScanner() = default;

bool Sondrak::CustomScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                                 juce::OwnedArray<juce::PluginDescription>& result,
                                                 const juce::String& fileOrIdentifier)
{
    return takeOutcome (format.getName(), fileOrIdentifier, probe (format.getName(), fileOrIdentifier, result, timeoutMs));
}

bool Sondrak::CustomScanner::takeOutcome (const juce::String& formatName, const juce::String& fileOrIdentifier,
                                          ProbeOutcome outcome)
{
    switch (outcome)
    {
        case ProbeOutcome::described:
            return true;

        case ProbeOutcome::nothingFound:
            badPlugins.add (makeIgnoreKey (formatName, fileOrIdentifier));
            return false;

        // Says nothing about the plug-in: it must not end up on the ignore list.
        case ProbeOutcome::unavailable:
            unavailable = true;
            return false;

        case ProbeOutcome::stopped:
            return false;
    }

    return false;
}

//==============================================================================
Sondrak::AsyncScanningThread::AsyncScanningThread()
    : juce::Thread ("AsyncScanningThread")
{
}

Sondrak::AsyncScanningThread::~AsyncScanningThread()
{
    // The owner has stopped it already; this only guards against a thread outliving its data.
    stopThread (-1);
}

void Sondrak::AsyncScanningThread::run()
{
    // The owner stops this thread before it goes, so the reference stays valid throughout.
    if (auto* client = owner.get())
        client->runScan (knownToSkip, clearIgnoreList);
}

//==============================================================================
Sondrak::Sondrak (juce::AudioPluginFormatManager& manager)
    : formatManager (manager), logFile (getLogFile())
{
    // Before the log, which would otherwise create the folder without its private mode.
    DataFolder::ensure();
    // The framework's trim opens the file for reading: a pipe there would never answer.
    if (PlainFile::isPlain (logFile))
        juce::FileLogger::trimFileSize (logFile, logTrimSize);
    appendToFile (logFile, logHeader());

    log ("Bad plugins path: " + getIgnoreListFile().getFullPathName());
    log ("Cache path: " + getCacheFile().getFullPathName());
    log ("Trying to find probe tool at: " + getProbeFile().getFullPathName());

    if (! PlainFile::isPlain (getProbeFile()))
        KORVEL_REJECTED ("probe program missing, or not a plain file");

    // A pipe or a link to a device there is read as no list and replaced when the scan ends; only
    // a folder cannot be replaced.
    const auto ignoreList = getIgnoreListFile();
    ignoreListReady = PlainFile::existsInAnyForm (ignoreList) ? ! ignoreList.isDirectory()
                                                             : ignoreList.create().wasOk() && PlainFile::isPlain (ignoreList);
    if (! ignoreListReady)
    {
        ignoreListProblem = ignoreList.isDirectory() ? ignoreList.getFullPathName() + " is a folder"
                                                     : DataFolder::whyNotWritableFile (ignoreList);
        KORVEL_REJECTED (("ignore list cannot be created: " + ignoreListProblem).toRawUTF8());
    }
}

Sondrak::~Sondrak()
{
    if (scanning.load())
        abortRequested = true;

    // The probe wait notices this within a few milliseconds and kills every probe still running.
    thread.signalThreadShouldExit();
    if (! thread.waitForThreadToExit (5000))
    {
        KORVEL_REJECTED ("scanner thread did not stop within 5000 ms");
        thread.waitForThreadToExit (-1);
    }

    masterReference.clear();
}

bool Sondrak::scan (juce::Array<juce::PluginDescription> knownToSkip, bool rescanAll)
{
    // This client holds the lock while it scans; the lock is not counted, so it is left alone.
    if (scanning.load())
    {
        log ("Sondrak::scan() - ignored, already scanning");
        return false;
    }

    // The last scan has let go of everything; its thread may still be on its final lines.
    if (! thread.waitForThreadToExit (2000))
    {
        log ("Sondrak::scan() - ignored, the last scan is still ending");
        return false;
    }

    if (! scanLock.enter (0))
    {
        // Busy: another scan runs, and this request is dropped without a word. A lock that can
        // never be taken here is no other scan: said once per request, and no scan can run.
        problem = scanLock.isUnavailable() ? "the scan lock cannot be taken: " + scanLock.describeRefusal() : juce::String();
        if (problem.isNotEmpty())
            log ("Sondrak::scan() - cannot scan, " + problem);
        return false;
    }

    problem = {};
    scanning = true;
    abortRequested = false;
    log ("Sondrak::scan() - spinning up thread");

    thread.owner = this;
    thread.knownToSkip = std::move (knownToSkip);
    thread.clearIgnoreList = rescanAll;

    if (! thread.startThread())
    {
        scanning = false;
        scanLock.exit();
        log ("Sondrak::scan() - finished, the scanner thread cannot start");
        return false;
    }

    return true;
}

void Sondrak::addListener (Listener* listener) { listeners.add (listener); }
void Sondrak::removeListener (Listener* listener) { listeners.remove (listener); }

void Sondrak::log (const juce::String& message)
{
    juce::Logger::outputDebugString (message);

    const auto line = (message + "\r\n").toStdString();
    if (logFile.getSize() + (juce::int64) line.size() > logRestartSize
        && moveLogAsideWhenFull (logFile, getEarlierLogFile(), (juce::int64) line.size()))
        appendToFile (logFile, logHeader());

    appendToFile (logFile, line);
}

void Sondrak::setSearchPath (int formatIndex, const juce::FileSearchPath& path)
{
    if (! juce::isPositiveAndBelow (formatIndex, Limits::numFormats))
    {
        KORVEL_INVARIANT_FAILED ("search path index out of range");
        return;
    }

    const std::lock_guard<std::mutex> guard (searchPathsMutex);
    searchPaths[(size_t) formatIndex] = path;
}

juce::FileSearchPath Sondrak::getSearchPath (int formatIndex) const
{
    if (! juce::isPositiveAndBelow (formatIndex, Limits::numFormats))
        return {};

    const std::lock_guard<std::mutex> guard (searchPathsMutex);
    return searchPaths[(size_t) formatIndex];
}

void Sondrak::setProbeTimeout (int milliseconds)
{
    probeTimeoutMs = juce::jmax (1, milliseconds);
}

void Sondrak::setProbesAtOnce (int count)
{
    probesAtOnce = juce::jlimit (1, maxProbesAtOnce, count);
}

int Sondrak::defaultProbesAtOnce()
{
    // The processors this process may run on: a container or a CPU set may allow fewer than the
    // machine has.
    int usable = (int) std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO (&set);
    if (::sched_getaffinity (0, sizeof (set), &set) == 0)
        usable = CPU_COUNT (&set);

    return juce::jlimit (1, 4, usable / 2);
}

juce::String Sondrak::checkProbe() const
{
    const auto program = getProbeFile();
    if (! program.exists())
        return "not found: " + program.getFullPathName();
    // Only a regular file is started: the system would start neither a pipe nor a folder, and a
    // device is nothing of ours.
    if (! PlainFile::isPlain (program))
        return "not a plain file: " + program.getFullPathName();

    if (::access (program.getFullPathName().toRawUTF8(), X_OK) != 0)
        return "not executable: " + program.getFullPathName();

    // Given no format and no file the probe writes an empty root, into the result file it is
    // told, as a scan's probes are. A probe that cannot do even that (a broken program, one too
    // old to take the name, a result file it cannot write) would make every plug-in look bad.
    const auto run = runProbe (juce::StringArray { juce::String(), juce::String() }, probeCheckLimitMs, true);
    if (run.problem.isNotEmpty())
        return run.problem;
    if (run.outcome == ProbeOutcome::stopped)
        return "stopped";
    if (! run.endedInTime)
        return "does not end within " + juce::String (probeCheckLimitMs) + " ms: " + program.getFullPathName();
    if (! run.wroteRoot)
        return "writes no result file: " + program.getFullPathName();

    return {};
}

void Sondrak::postProgress (const juce::String& formatName, float progress)
{
    if (! std::isfinite (progress))
        return;

    juce::MessageManager::callAsync ([target = thread.owner, formatName, progress]
    {
        if (auto* client = target.get())
            client->listeners.call ([&] (Listener& l) { l.scanProgress (formatName, progress); });
    });
}

void Sondrak::endScan (juce::Array<juce::PluginDescription> found, bool success, const juce::String& lastLogLine,
                       const juce::String& why)
{
    auto target = thread.owner;

    // Let go before telling anyone, so that a listener may start the next scan straight away.
    scanLock.exit();
    scanning = false;

    if (lastLogLine.isNotEmpty())
        log (lastLogLine);

    juce::MessageManager::callAsync ([target, found = std::move (found), success, why]
    {
        if (auto* client = target.get())
        {
            client->problem = why;
            client->listeners.call ([&] (Listener& l) { l.scanFinished (found, success); });
        }
    });
}

bool Sondrak::runPass (juce::AudioPluginFormat& format, const juce::StringArray& files,
                       const juce::Array<juce::PluginDescription>& knownToSkip, const std::set<juce::String>& ignored,
                       CustomScanner& scanner, juce::Array<juce::PluginDescription>& fresh,
                       const std::function<bool()>& shouldStop)
{
    const auto formatName = format.getName();
    const int timeoutMs = probeTimeoutMs.load();

    struct Step
    {
        juce::String file;
        bool known = false;
        bool probed = false;
        bool ready = false; // nothing left to wait for
        ProbePool::Run run;
    };

    std::vector<Step> steps;
    steps.reserve ((size_t) files.size());
    for (int i = files.size(); --i >= 0;)
    {
        Step step;
        step.file = files[i];
        for (const auto& description : knownToSkip)
            step.known = step.known || (description.pluginFormatName == formatName && description.fileOrIdentifier == step.file);
        step.probed = ! step.known && ignored.count (makeIgnoreKey (formatName, step.file)) == 0
                   && format.fileMightContainThisPluginType (step.file);
        step.ready = ! step.probed;
        steps.push_back (std::move (step));
    }

    const auto take = [&] (Step& step)
    {
        if (step.known)
        {
            log ("Skipping " + formatName + " " + step.file);
            for (const auto& description : knownToSkip)
                if (description.pluginFormatName == formatName && description.fileOrIdentifier == step.file)
                    addDescription (fresh, description); // every plug-in of a shell file
        }
        else if (step.probed)
        {
            if (step.run.problem.isNotEmpty())
                juce::Logger::outputDebugString ("Sondrak: probe " + step.run.problem);
            if (scanner.takeOutcome (formatName, step.file, step.run.outcome))
                for (const auto& description : step.run.found)
                    addDescription (fresh, description);
        }
    };

    // Only the client's end or an abort cuts a probe short; a probe that cannot run stops the
    // pass once every file before it has been taken.
    const auto mustLeave = [this] { return abortRequested.load() || thread.threadShouldExit(); };

    ProbePool pool (probesAtOnce.load(), true);
    size_t taken = 0, next = 0;
    bool noMoreStarts = false;

    for (;;)
    {
        while (taken < steps.size() && steps[taken].ready)
        {
            take (steps[taken]);
            ++taken;
            const auto left = steps.size() - taken;
            if (left > 0)
                postProgress (formatName, 1.0f - (float) left / (float) steps.size());
            if (shouldStop())
                return false; // the pool kills what still runs
        }

        if (taken == steps.size())
            return true;

        for (; next < steps.size() && ! noMoreStarts && pool.hasFreeSlot(); ++next)
        {
            auto& step = steps[next];
            if (step.ready)
                continue;
            if (! pool.start ((int) next, { formatName, step.file }, probeLimitMs (step.file, timeoutMs), step.run))
            {
                // Whatever stopped this one stops every later one: no more are started, and the
                // pass ends when this file's turn comes.
                step.ready = true;
                noMoreStarts = true;
            }
        }

        if (steps[taken].ready)
            continue;

        if (pool.isIdle())
        {
            KORVEL_INVARIANT_FAILED ("scan waits for a file that no probe examines");
            return false;
        }

        for (auto& run : pool.collect (mustLeave))
        {
            auto& step = steps[(size_t) run.job];
            step.run = std::move (run);
            step.ready = true;
        }

        if (mustLeave())
            return false;
    }
}

void Sondrak::runScan (const juce::Array<juce::PluginDescription>& knownToSkip, bool clearIgnoreList)
{
    log ("Sondrak::scan() - start");

    if (thread.threadShouldExit())
    {
        log ("Sondrak::scan() - aborted immediately after launch");
        endScan ({}, false, {});
        return;
    }

    // The probe's result, the ignore list and the cache all go there: a folder that takes no
    // file (read-only, full) fails the scan at once, with its reason.
    if (const auto folderProblem = DataFolder::whyNotWritable (DataFolder::get()); folderProblem.isNotEmpty())
    {
        log ("Sondrak::scan() - the data folder takes no file: " + folderProblem);
        endScan ({}, false, "Sondrak::scan() - finished, can't scan", folderProblem);
        return;
    }

    if (! ignoreListReady)
    {
        endScan ({}, false, "Sondrak::scan() - finished, can't scan", "the ignore list cannot be made: " + ignoreListProblem);
        return;
    }

    if (const auto probeProblem = checkProbe(); probeProblem.isNotEmpty())
    {
        log ("Sondrak::scan() - probe tool not usable: " + probeProblem);
        endScan ({}, false, "Sondrak::scan() - finished, can't scan", "the probe program is not usable: " + probeProblem);
        return;
    }

    CustomScanner scanner (probeTimeoutMs.load());
    juce::Array<juce::PluginDescription> fresh;
    std::set<juce::String> ignored;

    const auto ignoreListFile = getIgnoreListFile();
    // "Rescan All" starts from an empty list; the file itself is replaced when the scan ends, so
    // a scan that cannot finish leaves the old one in place.
    if (! clearIgnoreList && PlainFile::existsInAnyForm (ignoreListFile))
    {
        juce::MemoryBlock data;
        if (PlainFile::read (ignoreListFile, data, (size_t) maxIgnoreListSize) != PlainFile::Problem::none)
        {
            log ("Sondrak::scan() - ignore list unreadable or too large, not used: " + ignoreListFile.getFullPathName());
        }
        else
        {
            juce::StringArray lines;
            lines.addLines (juce::String::fromUTF8 (static_cast<const char*> (data.getData()), (int) data.getSize()));
            for (const auto& line : lines)
                if (line.isNotEmpty())
                    ignored.insert (line);
        }
    }

    const auto shouldStop = [this, &scanner]
    {
        return abortRequested.load() || thread.threadShouldExit() || scanner.probeUnavailable();
    };

    bool stopped = false;
    // VST, then VST3, in whichever order the owner added the formats.
    for (int index = 0; index < Limits::numFormats && ! stopped; ++index)
    {
        juce::AudioPluginFormat* format = nullptr;
        for (auto* candidate : formatManager.getFormats())
        {
            if (Limits::formatIndexOf (candidate->getName()) == index)
            {
                format = candidate;
                break;
            }
        }
        if (format == nullptr || ! format->canScanForPlugins())
            continue;

        const auto formatName = format->getName();
        auto path = getSearchPath (index);
        if (path.getNumPaths() == 0)
            continue;

        log ("Starting scan: " + formatName + ": " + path.toString());
        path.removeRedundantPaths();
        const auto files = findPluginFiles (*format, path, shouldStop);
        stopped = shouldStop(); // a walk cut short has no files to offer
        if (! stopped)
            stopped = ! runPass (*format, files, knownToSkip, ignored, scanner, fresh, shouldStop);

        scanner.scanFinished();
        if (stopped)
            break;
    }

    const bool aborted = abortRequested.load() || thread.threadShouldExit();
    if (scanner.probeUnavailable())
        log ("Sondrak::scan() - probe tool not usable, scan stopped: " + getProbeFile().getFullPathName());

    juce::Array<juce::PluginDescription> result;
    for (const auto& description : fresh)
    {
        const auto key = makeIgnoreKey (description.pluginFormatName, description.fileOrIdentifier);
        if (description.isInstrument)
        {
            ignored.insert (key);
            log ("Unsuitable plugin: " + key);
        }
        else
        {
            result.add (description);
            log ("Adding suitable plugin: " + describeForLog (description));
        }
    }

    for (const auto& key : scanner.badPlugins)
    {
        ignored.insert (key);
        log ("Bad plugin: " + key);
    }

    juce::String why;
    if (! writeIgnoreList (ignoreListFile, ignored))
    {
        why = "the ignore list cannot be written: " + DataFolder::describeWriteError (ignoreListFile, errno);
        log ("Sondrak::scan() - ignore list cannot be written: " + ignoreListFile.getFullPathName());
    }
    if (scanner.probeUnavailable())
        why = "the probe program is not usable: " + getProbeFile().getFullPathName();

    endScan (std::move (result), ! aborted && ! scanner.probeUnavailable(), "Sondrak::scan() - finished", why);
}
