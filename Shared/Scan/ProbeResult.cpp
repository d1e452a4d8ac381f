/*
 * Names the probe's result files in the data folder, tells whether a name is one of them, and
 * writes and reads description lists through DescriptionsFile. The file uses the "probe" root tag
 * and a 16 MiB read limit.
 */
#include "Scan/ProbeResult.h"

#include "Platform/DataFolder.h"
#include "Scan/DescriptionsFile.h"

#include <cstring>

namespace
{
const char* const slotPrefix = "probecon-";
const char* const slotSuffix = ".con";
} // namespace

juce::String ProbeResult::slotFileName (int slot)
{
    return slotPrefix + juce::String (slot) + slotSuffix;
}

bool ProbeResult::isResultFileName (const juce::String& name)
{
    if (name == fileName)
        return true;

    if (! name.startsWith (slotPrefix) || ! name.endsWith (slotSuffix))
        return false;

    const auto number = name.substring ((int) std::strlen (slotPrefix), name.length() - (int) std::strlen (slotSuffix));
    // Only a decimal slot number from 1 to maxSlot without a leading zero passes. For example,
    // "probecon-7.con" passes, while "probecon-07.con", "probecon-0.con", "probecon-.con" and
    // "probecon-1000.con" do not.
    return number.isNotEmpty() && number.length() <= 3 && number.containsOnly ("0123456789")
        && number[0] != '0' && number.getIntValue() <= maxSlot;
}

juce::File ProbeResult::getFile (const juce::String& name) { return DataFolder::get().getChildFile (name); }

bool ProbeResult::write (const juce::Array<juce::PluginDescription>& descriptions, const juce::String& name)
{
    // The data folder is made first, since the replace writes beside the target inside it.
    if (! DataFolder::ensure())
        return false;
    return DescriptionsFile::write (getFile (name), rootTag, descriptions) == FileReplace::Outcome::done;
}

bool ProbeResult::read (juce::OwnedArray<juce::PluginDescription>* found, const juce::String& name)
{
    const auto file = getFile (name);
    const auto report = [&file] (const juce::String& what)
    {
        juce::Logger::outputDebugString ("Sondrak: " + what + ": " + file.getFullPathName());
    };

    const auto root = DescriptionsFile::readRoot (file, rootTag, maxFileSize, report, "probe result");
    if (root == nullptr)
        return false;

    if (found != nullptr)
    {
        // Children that fail loadDescription are dropped without a report; the read still returns
        // true when none of them loads.
        for (const auto* element : root->getChildIterator())
        {
            juce::PluginDescription description;
            if (DescriptionsFile::loadDescription (*element, description))
                found->add (new juce::PluginDescription (description));
        }
    }
    return true;
}
