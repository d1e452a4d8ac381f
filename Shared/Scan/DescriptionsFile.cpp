/*
 * Writes a list of plug-in descriptions as one XML file replaced in a single step, and reads such
 * a file back under a size limit and UTF-8 and root checks, turning each problem into one report
 * line. loadDescription checks one child element at a time.
 */
#include "Scan/DescriptionsFile.h"

#include "Platform/SafeXml.h"

namespace
{
// Generous: a real plug-in reports a handful of channels. Anything else is a damaged entry.
constexpr int maxChannels = 4096;
} // namespace

// Each description becomes one child of rootTag, in the array's order.
FileReplace::Outcome DescriptionsFile::write (const juce::File& file, const char* rootTag,
                                              const juce::Array<juce::PluginDescription>& descriptions)
{
    juce::XmlElement root (rootTag);
    for (const auto& description : descriptions)
        root.addChildElement (description.createXml().release());

    juce::MemoryOutputStream text;
    root.writeTo (text);
    return FileReplace::write (file, text);
}

std::unique_ptr<juce::XmlElement> DescriptionsFile::readRoot (const juce::File& file, const char* rootTag, juce::int64 maxSize,
                                                               const Report& report, const juce::String& kind)
{
    auto result = SafeXml::readFile (file, maxSize, rootTag);
    // kind names the file in each message, so kind "cache" gives "cache too large"; refused
    // content and a wrong root share one message.
    switch (result.problem)
    {
        case SafeXml::Problem::none: break;
        case SafeXml::Problem::cannotOpen: report (kind + " cannot be opened"); break;
        case SafeXml::Problem::notAFile: report (kind + " " + SafeXml::describe (result.problem)); break;
        case SafeXml::Problem::tooLarge: report (kind + " too large"); break;
        case SafeXml::Problem::notUtf8: report (kind + " is not UTF-8 text"); break;
        case SafeXml::Problem::refused:
        case SafeXml::Problem::wrongRoot: report (kind + " is not in the " + kind + " format"); break;
    }
    // The root is handed back whatever the problem, after the report was made.
    return std::move (result.root);
}

bool DescriptionsFile::loadDescription (const juce::XmlElement& element, juce::PluginDescription& description)
{
    // isPositiveAndNotGreaterThan takes 0 to 4096 inclusive, so an entry with no inputs passes
    // while -1 or 5000 channels fail.
    if (! description.loadFromXml (element))
        return false;

    // Without these the entry can neither be told apart from others nor be instantiated.
    return description.name.isNotEmpty()
        && description.pluginFormatName.isNotEmpty()
        && description.fileOrIdentifier.isNotEmpty()
        && juce::isPositiveAndNotGreaterThan (description.numInputChannels, maxChannels)
        && juce::isPositiveAndNotGreaterThan (description.numOutputChannels, maxChannels);
}
