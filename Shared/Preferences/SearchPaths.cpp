/*
 * Keeps the default plug-in folders per format and turns a stored ";"-separated folder list into
 * absolute search folders.
 */
#include "Preferences/SearchPaths.h"

#include "Module/Limits.h"

juce::String SearchPaths::defaultFor (int formatIndex)
{
    switch (formatIndex)
    {
        case Limits::vstFormat: return "~/.vst;/usr/lib/vst;/usr/local/lib/vst;~/.lxvst;/usr/lib/lxvst;/usr/local/lib/lxvst";
        case Limits::vst3Format: return "~/.vst3;/usr/lib/vst3;/usr/local/lib/vst3";
        default: return {};
    }
}

juce::FileSearchPath SearchPaths::expand (const juce::String& folders)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    juce::FileSearchPath path;

    for (auto folder : juce::StringArray::fromTokens (folders, ";", ""))
    {
        folder = folder.trim();
        // Only a bare "~" or "~/..." is expanded: "~/.vst3" becomes home + "/.vst3", while
        // "~bob/x" stays as it is and is then dropped for not starting with '/'.
        if (folder == "~" || folder.startsWith ("~/"))
            folder = home + folder.substring (1);
        // Relative entries would depend on the host's working folder.
        if (juce::File::isAbsolutePath (folder) && folder.startsWithChar ('/'))
            path.add (juce::File (folder));
    }
    return path;
}
