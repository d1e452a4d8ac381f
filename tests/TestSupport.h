// Helpers shared by the tests: a fresh data folder per test, paths of the built plug-ins, the
// message loop, allocations and invariant reports.
#pragma once

#include "BuiltPaths.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace Leader
{
class KorvelAudioProcessor;
}

namespace KorvelTest
{
/** What "at once" means for a call a test times: 50 ms, more under a sanitizer, whose checks slow
    every access of ours. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double promptMs = 250.0;
#else
constexpr double promptMs = 50.0;
#endif

class PluginHost;

/** Points KORVEL_DATA_DIR at a new, empty folder under this run's temporary folder. */
juce::File freshDataFolder();

juce::File leaderVst3();
juce::File leaderVst2();
juce::File followerVst3();
juce::File followerVst2();

juce::String readText (const juce::File& file);

/** The description of the first plug-in in a VST3 file, empty (uid 0) when there is none. */
juce::PluginDescription describeVst3 (const juce::String& path);
/** The description of the first plug-in in a VST3 (".vst3") or VST2 file, empty (uid 0) when
    there is none. */
juce::PluginDescription describePlugin (const juce::String& path);
/** Every plug-in of those VST2 files that are installed, as a scan describes them. */
juce::Array<juce::PluginDescription> describeInstalledVst2 (const juce::StringArray& paths);
/** A fresh data folder whose plug-in cache holds only the gain fixture; its description (a
    unique id of 0 when the fixture could not be described). */
juce::PluginDescription freshFolderCachingTheGainFixture();

/** A Korvel plug-in's own state inside what a JUCE host saved of it: a VST2 "CcnK" chunk or the
    VST3 wrapper's "IComponent"; empty when there is none. */
juce::MemoryBlock pluginStateIn (const juce::MemoryBlock& hostState);
/** The host's saved state with the plug-in's own state replaced. */
juce::MemoryBlock withPluginState (const juce::MemoryBlock& hostState, const juce::MemoryBlock& pluginState);
/** A Leader state "S" without its registration (the root's "id" and "name"), which a restored
    Leader renews when it registers again. */
juce::MemoryBlock withoutRegistration (const juce::MemoryBlock& leaderState);

/** A Follower's own state "A" that follows that group, as a project saved while linked holds it. */
juce::MemoryBlock followerStateFollowing (int group);

/** Message thread. A fresh data folder whose plug-in cache holds those plug-ins, and the state of
    a prepared Leader hosting them in that order, after adjust, without its registration; empty
    when one could not be added. keepLeader, when given, receives that Leader. */
juce::MemoryBlock leaderStateHosting (const juce::Array<juce::PluginDescription>& plugins,
                                      const std::function<void (Leader::KorvelAudioProcessor&)>& adjust = nullptr,
                                      std::unique_ptr<Leader::KorvelAudioProcessor>* keepLeader = nullptr);

/** Where the Leader's saved state places its first module's window ("window_x", "window_y"):
    (-1, -1) while never placed, (-2, -2) when the state holds no module. */
juce::Point<int> storedWindowPosition (PluginHost& host);
/** Message thread. The built Leader (VST3) restored with that state of its own; nullptr with a
    reason in error. */
std::unique_ptr<PluginHost> loadLeaderWithState (const juce::MemoryBlock& ownState, juce::String& error);
/** Message thread. A fresh data folder and the state of a Leader whose one slot holds the gain
    fixture set to halve the sound; empty when the fixture could not be added. */
juce::MemoryBlock leaderStateHalvingTheGain();
/** Whether the Follower's saved state holds its own trees ("P"), as an unlinked one saves; a
    linked one saves only the group it follows. */
bool followerSavesItsOwnTrees (PluginHost& follower);
/** Message thread. The built Follower (VST3, or the file given) following the group of the one
    Leader in the registry, once there is exactly one; nullptr with a reason in error. */
std::unique_ptr<PluginHost> loadFollowerOfTheOnlyLeader (juce::String& error, const juce::File& file = followerVst3());

/** Message thread. Runs the message loop until every job posted to it before this call has run
    (they run in order); false when that takes longer than a hang guard. */
bool runPostedMessages();

/** Counts the allocations (every form of operator new) that this thread makes while it lives;
    other threads' allocations are not counted. Nests: an outer count includes an inner one's. */
class ScopedAllocationCount
{
public:
    ScopedAllocationCount();
    ~ScopedAllocationCount();

    /** This thread. Allocations so far. */
    long count() const { return allocations; }

    /** Called by the replaced operator new. */
    static void allocated() noexcept;

private:
    ScopedAllocationCount* outer;
    long allocations = 0;

    JUCE_DECLARE_NON_COPYABLE (ScopedAllocationCount)
};

/** Every test fails when one of our invariants is reported while it runs (refused outside input
    has a report of its own), unless it calls this: a test that breaks one on purpose. */
void expectInvariantReports();
/** Whether the test running now called expectInvariantReports; the runner resets it. */
bool& invariantReportsExpected();

/** Every test fails when an X error reaches the test process's handler, or when our own guard
    (XErrorGuard, of the processors linked into the tests) handles one, unless it calls this: a
    test that causes them on purpose. */
void expectXErrors();
/** Whether the test running now called expectXErrors; the runner resets it. */
bool& xErrorsExpected();
/** Any thread. Errors of that X connection are expected and left alone by the test process's
    handler: a connection of the tests' own that asks about other programs' windows, which may
    go at any time. */
void tolerateXErrorsOf (void* display);
/** Any thread. Whether tolerateXErrorsOf was called for it. */
bool toleratesXErrorsOf (void* display);

/** Collects what the process writes to its standard error (where JUCE's debug output goes) while
    it lives, and writes it through to the real standard error when it ends, so nothing is lost. */
class DebugOutputCapture
{
public:
    DebugOutputCapture();
    ~DebugOutputCapture();

    /** What was written so far. */
    juce::String text() const;
    /** The lines of our invariant reports ("Invariant failed: ...") among it. */
    juce::StringArray invariantReports() const;

private:
    juce::File file;
    int savedDescriptor = -1;

    JUCE_DECLARE_NON_COPYABLE (DebugOutputCapture)
};
/** While it lives, file choosers are the framework's own, never the desktop's: the framework
    looks for the desktop's dialog programs on PATH, which then holds no directory but one with
    the program it looks with. */
class NoDesktopDialogs
{
public:
    NoDesktopDialogs();
    ~NoDesktopDialogs();

private:
    const juce::String savedPath;
    const juce::File folder;

    JUCE_DECLARE_NON_COPYABLE (NoDesktopDialogs)
};

/** The folder of what the tests leave to be looked at: "artefacts" beside the running binary. */
juce::File artefactsFolder();

/** Writes the image as name.png among the tests' artefacts, to be looked at (what a window
    showed, or what it showed when a wait was not met). */
void keepArtefact (const juce::Image& image, const juce::String& name);

} // namespace KorvelTest
