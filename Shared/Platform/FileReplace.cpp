#include "Platform/FileReplace.h"

#include <cstdio>
#include <unistd.h>

namespace FileReplace
{
Outcome write (const juce::File& target, const void* data, size_t size)
{
    const auto temporary = target.getSiblingFile ("." + target.getFileName() + "." + juce::String ((int) ::getpid()) + ".tmp");
    bool written = false;
    {
        juce::FileOutputStream stream (temporary);
        if (stream.openedOk() && stream.setPosition (0) && stream.truncate().wasOk())
        {
            stream.write (data, size);
            stream.flush(); // fsync: the data is on the disk before the name points at it
            written = stream.getStatus().wasOk();
        }
    }

    if (! written)
    {
        temporary.deleteFile();
        return Outcome::notWritten;
    }
    // rename() replaces the target in one step.
    if (std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        temporary.deleteFile();
        return Outcome::notRenamed;
    }
    return Outcome::done;
}

bool read (const juce::File& file, juce::MemoryBlock& destination, size_t maxBytes)
{
    destination.reset();
    juce::FileInputStream in (file);
    if (! in.openedOk())
        return false;

    juce::MemoryOutputStream out (destination, false);
    char buffer[16384];
    for (int got; (got = in.read (buffer, (int) sizeof (buffer))) > 0;)
    {
        if (out.getDataSize() + (size_t) got > maxBytes)
            return false;
        out.write (buffer, (size_t) got);
    }
    return true;
}
} // namespace FileReplace
