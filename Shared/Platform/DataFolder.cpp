#include "Platform/DataFolder.h"

#include <cstdlib>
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
