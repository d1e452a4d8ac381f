#include "Scan/ProbeResult.h"

#include "Platform/DataFolder.h"
#include "Scan/DescriptionsFile.h"

juce::File ProbeResult::getFile() { return DataFolder::get().getChildFile (fileName); }

bool ProbeResult::write (const juce::Array<juce::PluginDescription>& descriptions)
{
    if (! DataFolder::ensure())
        return false;
    return DescriptionsFile::write (getFile(), rootTag, descriptions) == FileReplace::Outcome::done;
}

bool ProbeResult::read (juce::OwnedArray<juce::PluginDescription>* found)
{
    const auto file = getFile();
    const auto report = [&file] (const juce::String& what)
    {
        juce::Logger::outputDebugString ("Sondrak: " + what + ": " + file.getFullPathName());
    };

    const auto root = DescriptionsFile::readRoot (file, rootTag, maxFileSize, report, "probe result");
    if (root == nullptr)
        return false;

    if (found != nullptr)
    {
        for (const auto* element : root->getChildIterator())
        {
            juce::PluginDescription description;
            if (DescriptionsFile::loadDescription (*element, description))
                found->add (new juce::PluginDescription (description));
        }
    }
    return true;
}
