#include "Platform/DataFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

juce::File DataFolder::get()
{
    if (const char* own = std::getenv ("KORVEL_DATA_DIR"); own != nullptr && *own != 0)
        return juce::File (juce::String::fromUTF8 (own));

    juce::File base;
    if (const char* xdg = std::getenv ("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/')
        base = juce::File (juce::String::fromUTF8 (xdg));
    else
        base = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share");

    return base.getChildFile ("Ombrel Audio").getChildFile ("Korvel");
}

bool DataFolder::createPrivateFolder (const juce::File& folder)
{
    if (folder.isDirectory())
        return true;

    const auto parent = folder.getParentDirectory();
    if (parent != folder && ! parent.isDirectory() && ! parent.createDirectory())
        return false;

    // Per user: only the user's own processes may pose as a Leader or replace the probe.
    if (::mkdir (folder.getFullPathName().toRawUTF8(), 0700) != 0 && ! folder.isDirectory())
        return false;

    return folder.isDirectory();
}

bool DataFolder::ensure()
{
    return createPrivateFolder (get());
}

juce::File DataFolder::file (const juce::String& name)
{
    ensure();
    return get().getChildFile (name);
}

juce::String DataFolder::describeWriteError (const juce::File& file, int error)
{
    const auto folder = file.getParentDirectory().getFullPathName();
    switch (error)
    {
        case EROFS: return "the folder " + folder + " is read-only";
        case EACCES:
        case EPERM:
            // The file itself, when the folder would take it.
            if (file.exists() && ::access (folder.toRawUTF8(), W_OK) == 0)
                return "no permission to write " + file.getFullPathName();
            return "no permission to write in the folder " + folder;
        case ENOSPC:
        case EDQUOT: return "the disk of the folder " + folder + " is full";
        case EISDIR: return file.getFullPathName() + " is a folder";
        default: return file.getFullPathName() + " cannot be written: " + juce::String (std::strerror (error));
    }
}

juce::String DataFolder::whyNotWritable (const juce::File& folder)
{
    // Tried for real: a folder may say it is writable and be full, or be read-only and say so
    // only to a write (a file system mounted read-only answers access() too, a full one does not).
    const auto probe = folder.getChildFile (".write-check." + juce::String ((int) ::getpid()));
    const auto path = probe.getFullPathName().toRawUTF8();
    ::unlink (path);
    const int fd = ::open (path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return describeWriteError (probe, errno);

    // A few blocks: room for the small files a scan writes before its cache.
    char block[16384] = {};
    int error = 0;
    if (::write (fd, block, sizeof (block)) != (ssize_t) sizeof (block) || ::fsync (fd) != 0)
        error = errno != 0 ? errno : ENOSPC;
    ::close (fd);
    ::unlink (path);
    return error != 0 ? describeWriteError (probe, error) : juce::String();
}

juce::String DataFolder::whyNotWritableFile (const juce::File& file)
{
    const auto asked = file.exists() ? file : file.getParentDirectory();
    if (::access (asked.getFullPathName().toRawUTF8(), W_OK) == 0)
        return file.getFullPathName() + " cannot be written";
    return describeWriteError (file, errno);
}
