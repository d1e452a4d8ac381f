// Helpers for tests that run the built probe program: installing it in the data folder, running
// it as the scanning client does, and looking at this process's children.
#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace KorvelTest
{
/** The probe program as built. */
juce::File builtProbe();

/** Copies the built probe into the current data folder (created first) with its run bit. */
juce::File installProbe();

/** Installs the built probe as "Pelvet64.real" and a /bin/sh script as "Pelvet64" in its place;
    the script body runs with the probe's arguments and may exec "$REAL" "$@". */
juce::File installProbeScript (const juce::String& body);

/** A symbolic link folder/name -> target (the folder is created). */
juce::File linkInto (const juce::File& folder, const juce::String& name, const juce::File& target);

struct ProbeRun
{
    bool endedByItself = false;
    int exitCode = -1;
    bool resultWritten = false;
    juce::String text;                   // the result file as written
    std::unique_ptr<juce::XmlElement> root;
    double elapsedMs = 0;
};

/** Runs the installed probe with these arguments (after its path) the way the scanning client
    starts it, waits for it to end by itself, and reads (then removes) the result file. */
ProbeRun runProbe (const juce::StringArray& arguments, int timeoutMs = 30000);

struct ChildProcessInfo
{
    int pid = 0;
    char state = '?';
    juce::String name;
    juce::String commandLine; // arguments joined by blanks
};

/** Every process whose parent is this process, zombies included. */
std::vector<ChildProcessInfo> childrenOfThisProcess();

/** Lines of the file as text, split at CR LF. */
juce::StringArray crLfLines (const juce::File& file);
} // namespace KorvelTest
