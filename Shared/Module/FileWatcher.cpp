#include "Module/FileWatcher.h"

FileWatcher::FileWatcher (const juce::File& fileToWatch, int periodMs, std::function<void()> onChange)
    : callback (std::move (onChange)),
      file (fileToWatch),
      lastModified (fileToWatch.existsAsFile() ? fileToWatch.getLastModificationTime().toMilliseconds() : 0)
{
    startTimer (periodMs);
}

FileWatcher::~FileWatcher()
{
    stopTimer();
}

// A file that goes away changes nothing: the next one written in its place is a change.
void FileWatcher::timerCallback()
{
    if (! file.existsAsFile())
        return;
    const auto modified = file.getLastModificationTime().toMilliseconds();
    if (modified == lastModified)
        return;
    lastModified = modified;
    if (callback)
        callback();
}
