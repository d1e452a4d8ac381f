// The probe program: loads one plug-in file in a process of its own and writes the descriptions
// it holds to the probe result in the data folder, so a plug-in that crashes or hangs harms only us.
#include "Platform/Invariant.h"
#include "Scan/ProbeResult.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

class Pelvet : public juce::JUCEApplication
{
public:
    Pelvet() = default;
    ~Pelvet() override { juce::Logger::setCurrentLogger (nullptr); }

    const juce::String getApplicationName() override { return "PendraPelvet"; }
    const juce::String getApplicationVersion() override { return "1.0.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override;

    // A request from the system to quit is ignored: the scanning client ends a probe by killing it.
    void shutdown() override {}
    void anotherInstanceStarted (const juce::String&) override {}
    void systemRequestedQuit() override {}
    void suspended() override {}
    void resumed() override {}

private:
    class SilentLogger : public juce::Logger
    {
        void logMessage (const juce::String&) override {}
    };

    /** Message thread. The probe prints nothing: the framework's plug-in loaders log every file
        they open, plug-ins print as they please, and our own reports would go to the standard
        error as well. Nobody reads them: the scanning client learns everything from the result
        file. */
    void silenceOutput();

    /** Tokens arrive already split by the caller's argument list; a token still wrapped in a pair
        of quotes loses them. */
    static juce::String unquoted (const juce::String& token);

    /** True when the description is one of Korvel's own plug-ins, which are never hosted. */
    static bool isOwnPlugin (const juce::PluginDescription& description);

    SilentLogger silentLogger;
    juce::AudioPluginFormatManager formatManager;
};

void Pelvet::silenceOutput()
{
    juce::Logger::setCurrentLogger (&silentLogger);

    const int nowhere = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere < 0)
        return;
    ::dup2 (nowhere, STDOUT_FILENO);
    ::dup2 (nowhere, STDERR_FILENO);
    if (nowhere > STDERR_FILENO)
        ::close (nowhere);
}

juce::String Pelvet::unquoted (const juce::String& token)
{
    const auto first = token[0];
    if (token.length() >= 2 && (first == '"' || first == '\'') && token.getLastCharacter() == first)
        return token.substring (1, token.length() - 1);
    return token;
}

bool Pelvet::isOwnPlugin (const juce::PluginDescription& description)
{
    return description.manufacturerName == "Ombrel Audio" && description.name.contains ("Korvel");
}

namespace
{
// The probe must not outlive the scan that started it, even when its host crashes: asked for as
// the program loads, before the framework starts, so that a scan killed at once takes it along.
const bool diesWithTheScan = ::prctl (PR_SET_PDEATHSIG, SIGKILL) == 0;
} // namespace

void Pelvet::initialise (const juce::String&)
{
    juce::ignoreUnused (diesWithTheScan);
    silenceOutput();

    juce::Array<juce::PluginDescription> descriptions;
    formatManager.addDefaultFormats();

    const auto tokens = getCommandLineParameterArray();
    // A third token names the result file of a scan that runs several probes at once; without
    // it the result goes where it always has. Any other third token is a wrong command line.
    juce::String resultName (ProbeResult::fileName);
    const bool named = tokens.size() == 3 && ProbeResult::isResultFileName (unquoted (tokens[2]));
    if (named)
        resultName = unquoted (tokens[2]);

    if (tokens.size() == 2 || named)
    {
        const auto formatName = unquoted (tokens[0]);
        const auto file = unquoted (tokens[1]);

        juce::OwnedArray<juce::PluginDescription> found;
        for (auto* format : formatManager.getFormats())
        {
            if (format->getName() != formatName)
                continue;

            if (! juce::File::createFileWithoutCheckingPath (file).exists())
                KORVEL_REJECTED ("plug-in file missing");

            format->findAllTypesForFile (found, file);
            break;
        }

        if (file.contains ("WaveShell"))
            KORVEL_REJECTED ("shell plug-in file");

        for (const auto* description : found)
        {
            if (isOwnPlugin (*description))
            {
                quit();
                return;
            }
            descriptions.add (*description);
        }
    }

    ProbeResult::write (descriptions, resultName);
    quit();
}

START_JUCE_APPLICATION (Pelvet)
