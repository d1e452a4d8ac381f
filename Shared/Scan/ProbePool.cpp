/*
 * Runs up to a fixed number of probe child processes side by side, one per slot, and each slot has
 * its own result file name. start() takes the first free slot, removes any result file left in
 * that slot's name, refuses a probe program that exists but is not a plain file, and launches it
 * with a deadline. collect() polls the busy slots, killing any that are past their deadline. It
 * hands each ended slot to finish(), which reads the result file into a Run, deletes the file and
 * frees the slot. A slot is free exactly when its job is negative; stopAll() kills and frees every
 * busy slot.
 */
#include "Scan/ProbePool.h"

#include "Platform/Invariant.h"
#include "Platform/PlainFile.h"
#include "Scan/ProbeResult.h"

#include <cmath>
#include <limits>

namespace
{
double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

/** False when a file (or anything else) is still in the way afterwards. */
bool removeIfPresent (const juce::File& file)
{
    // A missing file already counts as removed; otherwise success is judged by whether the file is
    // gone afterwards, not by what deleteFile reports.
    if (! file.exists())
        return true;
    file.deleteFile();
    return ! file.exists();
}

} // namespace

ProbePool::ProbePool (int width, bool namedResults)
    : named (namedResults)
{
    // Without named results there is exactly one slot whatever the width; with them the width is
    // clamped, so 0 gives 1 slot and 1200 gives 999.
    const int count = named ? juce::jlimit (1, ProbeResult::maxSlot, width) : 1;
    for (int i = 0; i < count; ++i)
    {
        auto slot = std::make_unique<Slot>();
        // Slot names count from 1, so the slot at index 0 writes slotFileName (1).
        slot->resultName = named ? ProbeResult::slotFileName (i + 1) : juce::String (ProbeResult::fileName);
        slots.push_back (std::move (slot));
    }
}

ProbePool::~ProbePool()
{
    stopAll();
}

bool ProbePool::hasFreeSlot() const
{
    for (const auto& slot : slots)
        if (slot->job < 0)
            return true;
    return false;
}

bool ProbePool::isIdle() const
{
    for (const auto& slot : slots)
        if (slot->job >= 0)
            return false;
    return true;
}

bool ProbePool::start (int job, const juce::StringArray& arguments, int limitMs, Run& failed)
{
    Slot* slot = nullptr;
    for (auto& candidate : slots)
    {
        if (candidate->job < 0)
        {
            slot = candidate.get();
            break;
        }
    }

    // Prefilled so that every false return below carries the job and the unavailable outcome; only
    // the problem text differs.
    failed = {};
    failed.job = job;
    failed.outcome = Sondrak::ProbeOutcome::unavailable;
    if (slot == nullptr)
    {
        KORVEL_INVARIANT_FAILED ("probe started with no free slot");
        failed.problem = "no free slot";
        return false;
    }

    // A result left behind by an earlier probe would otherwise be taken for this one's.
    const auto resultFile = ProbeResult::getFile (slot->resultName);
    if (! removeIfPresent (resultFile))
    {
        failed.problem = "an old result file cannot be removed: " + resultFile.getFullPathName();
        return false;
    }

    // Only a regular file is started (a missing one fails below with the system's reason).
    if (Sondrak::getProbeFile().exists() && ! PlainFile::isPlain (Sondrak::getProbeFile()))
    {
        KORVEL_REJECTED ("probe program is not a plain file");
        failed.problem = "not a plain file: " + Sondrak::getProbeFile().getFullPathName();
        return false;
    }

    juce::StringArray commandLine (Sondrak::getProbeFile().getFullPathName());
    commandLine.addArray (arguments);
    if (named)
        commandLine.add (slot->resultName);

    if (! slot->child.start (commandLine))
    {
        KORVEL_REJECTED ("probe program cannot be started");
        failed.problem = "cannot be started (" + slot->child.getStartError() + "): " + commandLine[0];
        return false;
    }

    slot->job = job;
    // A negative limit becomes 0, so such a probe is killed at the first poll that finds it still
    // running.
    slot->deadlineMs = nowMs() + juce::jmax (0, limitMs);
    return true;
}

std::vector<ProbePool::Run> ProbePool::collect (const std::function<bool()>& shouldStop)
{
    std::vector<Run> done;

    for (;;)
    {
        const auto now = nowMs();
        auto nearest = std::numeric_limits<double>::max();
        std::vector<SpawnedProcess*> running;

        for (auto& slot : slots)
        {
            if (slot->job < 0)
                continue;

            // Exit is tested before the deadline, so a probe that ended after its deadline but
            // before this poll still counts as ended in time.
            if (slot->child.waitForExit (0))
            {
                done.push_back (finish (*slot, true));
            }
            else if (now >= slot->deadlineMs)
            {
                slot->child.kill();
                done.push_back (finish (*slot, false));
            }
            else
            {
                running.push_back (&slot->child);
                // The shortest time left decides the wait below: it is rounded up and held to
                // 1..10 ms, so 0.3 ms waits 1 ms and 250 ms waits 10.
                nearest = juce::jmin (nearest, slot->deadlineMs - now);
            }
        }

        // Returns at the first poll that finds any probe done, and at once when nothing runs.
        if (! done.empty() || running.empty())
            return done;

        // Reached only with done empty, so a stop returns no runs and the probes keep running
        // until stopAll().
        if (shouldStop && shouldStop())
            return done;

        // Short slices, so that a stop is noticed promptly.
        SpawnedProcess::waitForAny (running, juce::jlimit (1, 10, (int) std::ceil (nearest)));
    }
}

void ProbePool::stopAll()
{
    for (auto& slot : slots)
    {
        if (slot->job < 0)
            continue;
        slot->child.kill();
        // Removed so that the slot's next probe cannot take this one's output for its own.
        ProbeResult::getFile (slot->resultName).deleteFile();
        slot->job = -1;
    }
}

ProbePool::Run ProbePool::finish (Slot& slot, bool endedInTime)
{
    Run run;
    run.job = slot.job;
    run.endedInTime = endedInTime;

    const auto resultFile = ProbeResult::getFile (slot.resultName);
    // A killed probe's file is not read. A file that loads no description leaves the outcome at
    // nothingFound, even when wroteRoot is true.
    if (endedInTime && resultFile.existsAsFile())
    {
        juce::OwnedArray<juce::PluginDescription> found;
        run.wroteRoot = ProbeResult::read (&found, slot.resultName);
        for (const auto* description : found)
            run.found.add (*description);
        if (! run.found.isEmpty())
            run.outcome = Sondrak::ProbeOutcome::described;
    }

    // Deleted in every case, including a partial file from a killed probe.
    resultFile.deleteFile();
    slot.job = -1;
    return run;
}
