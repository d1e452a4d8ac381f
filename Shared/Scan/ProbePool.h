// The probe processes of one scan that run side by side, each writing a result file of its own:
// most of a probe's time goes to loading a plug-in's libraries, which several can do at once.
#pragma once

#include "Platform/SpawnedProcess.h"
#include "Scan/Sondrak.h"

#include <functional>
#include <memory>
#include <vector>

/*  Every member is called on the thread that made the pool (the scanner thread), which owns the
    children. A probe still running when the pool goes is killed and reaped, and its result file
    removed, so nothing of it outlives the pool.
*/
class ProbePool
{
public:
    /** What one probe came to. */
    struct Run
    {
        int job = -1; // the caller's number for the file, given to start()
        Sondrak::ProbeOutcome outcome = Sondrak::ProbeOutcome::nothingFound;
        bool wroteRoot = false; // its result file held a well-formed "probe" root
        bool endedInTime = false;
        juce::String problem; // why it could not run (outcome unavailable)
        juce::Array<juce::PluginDescription> found;
    };

    /** width: probes at once, at least 1. With namedResults the probe in slot n (1..width) is
        given ProbeResult::slotFileName (n) as its last argument and writes there; without, the
        pool holds one probe, which writes ProbeResult::fileName. */
    ProbePool (int width, bool namedResults);
    ~ProbePool();

    bool hasFreeSlot() const;
    bool isIdle() const;

    /** Starts the probe program with these arguments after its path, to be killed once it has
        run limitMs. False when no slot is free, or when it could not run (an old result file
        that cannot be removed, a program that cannot be started): failed then tells it. */
    bool start (int job, const juce::StringArray& arguments, int limitMs, Run& failed);

    /** Waits until at least one probe has ended or reached its limit (it is then killed) and
        returns every such one. Empty when none runs, or as soon as shouldStop, asked every few
        milliseconds, returns true: the probes are then left running for stopAll(). */
    std::vector<Run> collect (const std::function<bool()>& shouldStop);

    /** Kills and reaps every probe still running and removes their result files. */
    void stopAll();

private:
    struct Slot
    {
        SpawnedProcess child;
        juce::String resultName;
        int job = -1; // -1: free
        double deadlineMs = 0.0;
    };

    /** The probe in the slot has ended (or been killed): reads and removes its result. */
    Run finish (Slot& slot, bool endedInTime);

    std::vector<std::unique_ptr<Slot>> slots;
    const bool named;

    JUCE_DECLARE_NON_COPYABLE (ProbePool)
};
