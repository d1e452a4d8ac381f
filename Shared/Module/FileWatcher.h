// Calls back on the message thread when a file's modification time changes: how every instance
// follows the plug-in cache that another instance or the scanner program rewrites.
#pragma once

#include <juce_events/juce_events.h>

#include <functional>

class FileWatcher : private juce::Timer
{
public:
    /** Message thread. Notes the file's modification time now (0 when it does not exist) and
        checks it every periodMs from then on. */
    FileWatcher (const juce::File& file, int periodMs, std::function<void()> callback);
    ~FileWatcher() override;

private:
    void timerCallback() override;

    std::function<void()> callback;
    juce::File file;
    juce::int64 lastModified = 0;

    JUCE_DECLARE_NON_COPYABLE (FileWatcher)
};
