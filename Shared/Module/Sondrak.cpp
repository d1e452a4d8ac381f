#include "Module/Sondrak.h"

#include "Platform/DataFolder.h"
#include "Platform/FileReplace.h"
#include "Platform/Invariant.h"
#include "Platform/SpawnedProcess.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <unistd.h>

namespace
{
const char* const cacheRootTag = "cachedPlugins";

// Legitimate caches are two levels deep; JUCE's parser recurses once per level, so a deeply
// nested file from elsewhere would overflow the stack.
constexpr int maxCacheDepth = 32;

// Generous: a real plug-in reports a handful of channels. Anything else is a damaged entry.
constexpr int maxChannels = 4096;

void reportCacheProblem (const juce::String& what)
{
    juce::Logger::outputDebugString ("Sondrak: " + what + ": " + Sondrak::getCacheFile().getFullPathName());
}

/** Follows the element nesting the way juce::XmlDocument will see it and gives false when it goes
    deeper than the limit, or when the text holds anything our writer never produces that would
    make that reading uncertain (a '<' or '>' inside an attribute value, a DTD, CDATA, a '<' inside
    a tag). Where it cannot be sure, it errs towards counting deeper. */
bool nestingWithinLimit (const juce::String& text, int limit)
{
    enum class State { text, tag, quoted };

    auto state = State::text;
    juce::juce_wchar quote = 0;
    int depth = 0;
    auto p = text.getCharPointer();

    const auto skipPast = [&p] (const char* terminator)
    {
        const auto at = p.indexOf (juce::CharPointer_ASCII (terminator));
        if (at < 0)
            return false;
        p += at + (int) std::strlen (terminator);
        return true;
    };

    while (! p.isEmpty())
    {
        const auto c = *p;

        switch (state)
        {
            case State::text:
                if (c != '<')
                {
                    ++p;
                    break;
                }
                if (p[1] == '!')
                {
                    if (p[2] != '-' || p[3] != '-')
                        return false;
                    p += 4;
                    if (! skipPast ("-->"))
                        return true; // unterminated: the parser stops there
                    break;
                }
                if (p[1] == '?')
                {
                    p += 2;
                    if (! skipPast ("?>"))
                        return true;
                    break;
                }
                if (p[1] == '/')
                {
                    depth = juce::jmax (0, depth - 1);
                    if (! skipPast (">"))
                        return true;
                    break;
                }
                if (++depth > limit)
                    return false;
                state = State::tag;
                ++p;
                break;

            case State::tag:
                if (c == '<')
                    return false;
                if (c == '"' || c == '\'')
                {
                    quote = c;
                    state = State::quoted;
                }
                else if (c == '/' && p[1] == '>')
                {
                    depth = juce::jmax (0, depth - 1);
                    state = State::text;
                    ++p;
                }
                else if (c == '>')
                {
                    state = State::text;
                }
                ++p;
                break;

            case State::quoted:
                if (c == '<' || c == '>')
                    return false;
                if (c == quote)
                    state = State::tag;
                ++p;
                break;
        }
    }

    return true;
}

/** Reads a file of ours that holds descriptions (the cache, a probe result) with every check
    that outside input needs; nullptr (after a report naming the file kind) when it is not one. */
std::unique_ptr<juce::XmlElement> readDescriptionsRoot (const juce::File& file, const char* rootTag,
                                                        juce::int64 maxSize,
                                                        const std::function<void (const juce::String&)>& report,
                                                        const juce::String& kind)
{
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
    {
        report (kind + " cannot be opened");
        return {};
    }

    if (stream.getTotalLength() > maxSize)
    {
        report (kind + " too large");
        return {};
    }

    // The file may grow between the size check and the read: read no more than the cap allows.
    juce::MemoryBlock data;
    stream.readIntoMemoryBlock (data, (ssize_t) maxSize + 1);
    if ((juce::int64) data.getSize() > maxSize)
    {
        report (kind + " too large");
        return {};
    }

    auto* bytes = static_cast<const char*> (data.getData());
    auto size = (int) data.getSize();
    if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (bytes))
        bytes += 3, size -= 3;

    if (! juce::CharPointer_UTF8::isValidString (bytes, size))
    {
        report (kind + " is not UTF-8 text");
        return {};
    }

    const auto text = juce::String::fromUTF8 (bytes, size);
    if (! nestingWithinLimit (text, maxCacheDepth))
    {
        report (kind + " is not in the " + kind + " format");
        return {};
    }

    juce::XmlDocument document (text);
    auto root = document.getDocumentElement();
    // Exact: the framework's hasTagName ignores case, and our writers never vary it.
    if (root == nullptr || root->getTagName() != rootTag)
    {
        report (kind + " is not in the " + kind + " format");
        return {};
    }

    return root;
}

std::unique_ptr<juce::XmlElement> readCacheRoot (const juce::File& file)
{
    return readDescriptionsRoot (file, cacheRootTag, Sondrak::maxCacheFileSize, reportCacheProblem, "cache");
}

bool loadDescription (const juce::XmlElement& element, juce::PluginDescription& description)
{
    if (! description.loadFromXml (element))
        return false;

    // Without these the entry can neither be told apart from others nor be instantiated.
    return description.name.isNotEmpty()
        && description.pluginFormatName.isNotEmpty()
        && description.fileOrIdentifier.isNotEmpty()
        && juce::isPositiveAndNotGreaterThan (description.numInputChannels, maxChannels)
        && juce::isPositiveAndNotGreaterThan (description.numOutputChannels, maxChannels);
}
} // namespace

juce::File Sondrak::getIgnoreListFile() { return DataFolder::get().getChildFile ("plugins64.ignore"); }
juce::File Sondrak::getCacheFile() { return DataFolder::get().getChildFile ("plugins64.cache"); }
juce::File Sondrak::getProbeFile() { return DataFolder::get().getChildFile ("Pelvet64"); }
juce::File Sondrak::getProbeResultFile() { return DataFolder::get().getChildFile ("probecon.con"); }

juce::String Sondrak::makeIgnoreKey (const juce::String& formatName, const juce::String& file)
{
    return formatName + "." + file;
}

bool Sondrak::loadCachedPlugins (juce::Array<juce::PluginDescription>& list)
{
    list.clearQuick();

    const auto file = getCacheFile();
    if (! file.existsAsFile())
        return false;

    const auto root = readCacheRoot (file);
    if (root == nullptr)
        return false;

    int skipped = 0;
    for (const auto* child : root->getChildIterator())
    {
        juce::PluginDescription description;
        if (loadDescription (*child, description))
            list.add (description);
        else
            ++skipped;
    }

    if (skipped > 0)
        reportCacheProblem (juce::String (skipped) + " cache entries skipped");

    return ! list.isEmpty();
}

bool Sondrak::saveCachedPlugins (const juce::Array<juce::PluginDescription>& list)
{
    if (! DataFolder::ensure())
    {
        reportCacheProblem ("data folder cannot be created");
        return false;
    }

    juce::XmlElement root (cacheRootTag);
    for (const auto& description : list)
        root.addChildElement (description.createXml().release());

    juce::MemoryOutputStream text;
    root.writeTo (text);
    switch (FileReplace::write (getCacheFile(), text))
    {
        case FileReplace::Outcome::done:
            return true;
        case FileReplace::Outcome::notWritten:
            reportCacheProblem ("cache cannot be written");
            return false;
        case FileReplace::Outcome::notRenamed:
            reportCacheProblem ("cache cannot be replaced");
            return false;
    }
    return false;
}

//==============================================================================
namespace
{
const char* const probeRootTag = "probe";
constexpr juce::int64 maxProbeResultSize = 16 * 1024 * 1024;
constexpr juce::int64 maxIgnoreListSize = 16 * 1024 * 1024;
constexpr juce::int64 logSizeLimit = 131072;

void reportProbeProblem (const juce::String& what)
{
    juce::Logger::outputDebugString ("Sondrak: " + what + ": " + Sondrak::getProbeResultFile().getFullPathName());
}

/** False when a file (or anything else) is still in the way afterwards. */
bool removeIfPresent (const juce::File& file)
{
    if (! file.exists())
        return true;
    file.deleteFile();
    return ! file.exists();
}

struct ProbeRun
{
    Sondrak::ProbeOutcome outcome = Sondrak::ProbeOutcome::nothingFound;
    bool wroteRoot = false; // the result file held a well-formed "probe" root
    juce::String problem;
};

/** Scanner thread. One run of the probe with the given arguments after the program's path. */
ProbeRun runProbe (const juce::StringArray& arguments, int limitMs, juce::OwnedArray<juce::PluginDescription>* results)
{
    ProbeRun run;
    const auto resultFile = Sondrak::getProbeResultFile();

    // A result left behind by an earlier probe would otherwise be taken for this one's.
    if (! removeIfPresent (resultFile))
    {
        run.outcome = Sondrak::ProbeOutcome::unavailable;
        run.problem = "an old result file cannot be removed: " + resultFile.getFullPathName();
        return run;
    }

    juce::StringArray commandLine (Sondrak::getProbeFile().getFullPathName());
    commandLine.addArray (arguments);

    SpawnedProcess child;
    if (! child.start (commandLine))
    {
        KORVEL_INVARIANT_FAILED ("probe program cannot be started");
        run.outcome = Sondrak::ProbeOutcome::unavailable;
        run.problem = "cannot be started (" + child.getStartError() + "): " + commandLine[0];
        return run;
    }

    bool stopRequested = false;
    const bool endedInTime = child.waitForExit (limitMs, [&stopRequested]
    {
        stopRequested = juce::Thread::currentThreadShouldExit();
        return stopRequested;
    });

    // Only a child that is still running is killed, and it is reaped either way.
    if (! endedInTime)
        child.kill();

    if (stopRequested)
    {
        run.outcome = Sondrak::ProbeOutcome::stopped;
    }
    else if (endedInTime && resultFile.existsAsFile())
    {
        if (auto root = readDescriptionsRoot (resultFile, probeRootTag, maxProbeResultSize, reportProbeProblem, "probe result"))
        {
            run.wroteRoot = true;
            for (const auto* element : root->getChildIterator())
            {
                juce::PluginDescription description;
                if (results != nullptr && loadDescription (*element, description))
                {
                    results->add (new juce::PluginDescription (description));
                    run.outcome = Sondrak::ProbeOutcome::described;
                }
            }
        }
    }

    resultFile.deleteFile();
    return run;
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

int formatIndexOf (const juce::String& formatName)
{
    if (formatName == "VST")
        return 0;
    if (formatName == "VST3")
        return 1;
    if (formatName == "AudioUnit")
        return 2;
    return -1;
}
} // namespace

juce::File Sondrak::getLogFile() { return DataFolder::get().getChildFile ("plugins64.log"); }

//==============================================================================
Sondrak::ProbeOutcome Sondrak::probe (const juce::String& formatName, const juce::String& fileOrIdentifier,
                                      juce::OwnedArray<juce::PluginDescription>& results, int timeoutMs)
{
    const auto limit = fileOrIdentifier.contains ("WaveShell") ? 4 * timeoutMs : timeoutMs;
    const auto run = runProbe ({ formatName, fileOrIdentifier }, limit, &results);

    if (run.problem.isNotEmpty())
        juce::Logger::outputDebugString ("Sondrak: probe " + run.problem);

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
    switch (probe (format.getName(), fileOrIdentifier, result, timeoutMs))
    {
        case ProbeOutcome::described:
            return true;

        case ProbeOutcome::nothingFound:
            badPlugins.add (makeIgnoreKey (format.getName(), fileOrIdentifier));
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
    : formatManager (manager)
{
    // Before the logger, which would otherwise create the folder without its private mode.
    DataFolder::ensure();
    logger = std::make_unique<juce::FileLogger> (getLogFile(), "Tarvo Sondrak", logSizeLimit);

    log ("Bad plugins path: " + getIgnoreListFile().getFullPathName());
    log ("Cache path: " + getCacheFile().getFullPathName());
    log ("Trying to find probe tool at: " + getProbeFile().getFullPathName());

    if (! getProbeFile().existsAsFile())
        KORVEL_INVARIANT_FAILED ("probe program missing");

    const auto ignoreList = getIgnoreListFile();
    ignoreListReady = ignoreList.existsAsFile() || (ignoreList.create().wasOk() && ignoreList.existsAsFile());
    if (! ignoreListReady)
        KORVEL_INVARIANT_FAILED ("ignore list cannot be created");
}

Sondrak::~Sondrak()
{
    if (scanning.load())
        abortRequested = true;

    // The probe wait notices this within a few milliseconds and kills its child.
    thread.signalThreadShouldExit();
    if (! thread.waitForThreadToExit (5000))
    {
        KORVEL_INVARIANT_FAILED ("scanner thread did not stop within 5000 ms");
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
        return false;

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
    if (logger != nullptr)
        logger->logMessage (message);

   #if ! JUCE_DEBUG
    // The file logger echoes to the debug output itself, but only in debug builds.
    juce::Logger::outputDebugString (message);
   #endif
}

void Sondrak::setSearchPath (int formatIndex, const juce::FileSearchPath& path)
{
    if (! juce::isPositiveAndBelow (formatIndex, numFormats))
    {
        KORVEL_INVARIANT_FAILED ("search path index out of range");
        return;
    }

    const std::lock_guard<std::mutex> guard (searchPathsMutex);
    searchPaths[(size_t) formatIndex] = path;
}

juce::FileSearchPath Sondrak::getSearchPath (int formatIndex) const
{
    if (! juce::isPositiveAndBelow (formatIndex, numFormats))
        return {};

    const std::lock_guard<std::mutex> guard (searchPathsMutex);
    return searchPaths[(size_t) formatIndex];
}

void Sondrak::setProbeTimeout (int milliseconds)
{
    probeTimeoutMs = juce::jmax (1, milliseconds);
}

juce::String Sondrak::checkProbe() const
{
    const auto program = getProbeFile();
    if (! program.existsAsFile())
        return "not found: " + program.getFullPathName();

    if (::access (program.getFullPathName().toRawUTF8(), X_OK) != 0)
        return "not executable: " + program.getFullPathName();

    // Without arguments the probe writes an empty root. A probe that cannot do even that (a
    // broken program, a result file it cannot write) would make every plug-in look bad.
    const auto run = runProbe ({}, probeTimeoutMs.load(), nullptr);
    if (run.problem.isNotEmpty())
        return run.problem;
    if (run.outcome == ProbeOutcome::stopped)
        return "stopped";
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

void Sondrak::endScan (juce::Array<juce::PluginDescription> found, bool success, const juce::String& lastLogLine)
{
    auto target = thread.owner;

    // Let go before telling anyone, so that a listener may start the next scan straight away.
    scanLock.exit();
    scanning = false;

    if (lastLogLine.isNotEmpty())
        log (lastLogLine);

    juce::MessageManager::callAsync ([target, found = std::move (found), success]
    {
        if (auto* client = target.get())
            client->listeners.call ([&] (Listener& l) { l.scanFinished (found, success); });
    });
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

    if (! ignoreListReady)
    {
        endScan ({}, false, "Sondrak::scan() - finished, can't scan");
        return;
    }

    if (const auto problem = checkProbe(); problem.isNotEmpty())
    {
        log ("Sondrak::scan() - probe tool not usable: " + problem);
        endScan ({}, false, "Sondrak::scan() - finished, can't scan");
        return;
    }

    CustomScanner scanner (probeTimeoutMs.load());
    juce::Array<juce::PluginDescription> fresh;
    std::set<juce::String> ignored;

    const auto ignoreListFile = getIgnoreListFile();
    // "Rescan All" starts from an empty list; the file itself is replaced when the scan ends, so
    // a scan that cannot finish leaves the old one in place.
    if (! clearIgnoreList && ignoreListFile.existsAsFile())
    {
        juce::FileInputStream stream (ignoreListFile);
        juce::MemoryBlock data;
        if (stream.openedOk() && stream.getTotalLength() <= maxIgnoreListSize)
            stream.readIntoMemoryBlock (data, (ssize_t) maxIgnoreListSize + 1);

        if (! stream.openedOk() || (juce::int64) data.getSize() > maxIgnoreListSize || stream.getTotalLength() > maxIgnoreListSize)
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
    for (auto* format : formatManager.getFormats())
    {
        const auto formatName = format->getName();
        const auto index = formatIndexOf (formatName);
        if (index < 0 || ! format->canScanForPlugins())
            continue;

        auto path = getSearchPath (index);
        if (path.getNumPaths() == 0)
            continue;

        log ("Starting scan: " + formatName + ": " + path.toString());
        path.removeRedundantPaths();
        const auto files = format->searchPathsForPlugins (path, true, false);

        for (int i = files.size(); --i >= 0;)
        {
            const auto& file = files[i];

            bool known = false;
            for (const auto& description : knownToSkip)
            {
                if (description.pluginFormatName == formatName && description.fileOrIdentifier == file)
                {
                    if (! known)
                        log ("Skipping " + formatName + " " + file);
                    known = true;
                    addDescription (fresh, description); // every plug-in of a shell file
                }
            }

            if (! known && ignored.count (makeIgnoreKey (formatName, file)) == 0
                && format->fileMightContainThisPluginType (file))
            {
                juce::OwnedArray<juce::PluginDescription> found;
                scanner.findPluginTypesFor (*format, found, file);
                for (const auto* description : found)
                    addDescription (fresh, *description);
            }

            if (i > 0)
                postProgress (formatName, 1.0f - (float) i / (float) files.size());

            if (shouldStop())
            {
                stopped = true;
                break;
            }
        }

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

    if (! writeIgnoreList (ignoreListFile, ignored))
        log ("Sondrak::scan() - ignore list cannot be written: " + ignoreListFile.getFullPathName());

    endScan (std::move (result), ! aborted && ! scanner.probeUnavailable(), "Sondrak::scan() - finished");
}
