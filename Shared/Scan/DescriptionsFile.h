// A file of ours that holds plug-in descriptions (the plug-in cache, the probe's result): its
// writer, and its reader with every check that a file anyone may have written needs.
#pragma once

#include "Platform/FileReplace.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

class DescriptionsFile
{
public:
    using Report = std::function<void (const juce::String&)>;

    /** Any thread. A root element of that tag with one child per description, in the
        framework's default XML text, replacing the file at once (see FileReplace). */
    static FileReplace::Outcome write (const juce::File& file, const char* rootTag,
                                       const juce::Array<juce::PluginDescription>& descriptions);

    /** Any thread. The root element, or nullptr (after a report naming the file kind) when the
        file cannot be opened, is larger than maxSize, is not UTF-8, is refused by SafeXml (markup
        our writers never produce, nesting deeper than they ever do), or has another root tag
        (compared exactly). */
    static std::unique_ptr<juce::XmlElement> readRoot (const juce::File& file, const char* rootTag, juce::int64 maxSize,
                                                        const Report& report, const juce::String& kind);

    /** Any thread. One child of such a root; false for an entry that cannot be told apart from
        others or instantiated, or that claims an absurd number of channels. */
    static bool loadDescription (const juce::XmlElement& element, juce::PluginDescription& description);
};
