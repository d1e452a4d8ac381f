#include "Scan/DescriptionsFile.h"

#include <cstring>
#include <sys/types.h>

namespace
{
// Legitimate files are two levels deep; JUCE's parser recurses once per level, so a deeply
// nested file from elsewhere would overflow the stack.
constexpr int maxDepth = 32;

// Generous: a real plug-in reports a handful of channels. Anything else is a damaged entry.
constexpr int maxChannels = 4096;

/** Follows the element nesting the way juce::XmlDocument will see it and gives false when it goes
    deeper than the limit, or when the text holds anything our writer never produces that would
    make that reading uncertain (a '<' or '>' inside an attribute value, a DTD, CDATA, a '<' inside
    a tag). Where it cannot be sure, it errs towards counting deeper. */
bool nestingWithinLimit (const juce::String& text, int limit)
{
    enum class State { text, tag, quoted };

    auto state = State::text;
    juce::juce_wchar quote = 0;
    int depth = 0;
    auto p = text.getCharPointer();

    const auto skipPast = [&p] (const char* terminator)
    {
        const auto at = p.indexOf (juce::CharPointer_ASCII (terminator));
        if (at < 0)
            return false;
        p += at + (int) std::strlen (terminator);
        return true;
    };

    while (! p.isEmpty())
    {
        const auto c = *p;

        switch (state)
        {
            case State::text:
                if (c != '<')
                {
                    ++p;
                    break;
                }
                if (p[1] == '!')
                {
                    if (p[2] != '-' || p[3] != '-')
                        return false;
                    p += 4;
                    if (! skipPast ("-->"))
                        return true; // unterminated: the parser stops there
                    break;
                }
                if (p[1] == '?')
                {
                    p += 2;
                    if (! skipPast ("?>"))
                        return true;
                    break;
                }
                if (p[1] == '/')
                {
                    depth = juce::jmax (0, depth - 1);
                    if (! skipPast (">"))
                        return true;
                    break;
                }
                if (++depth > limit)
                    return false;
                state = State::tag;
                ++p;
                break;

            case State::tag:
                if (c == '<')
                    return false;
                if (c == '"' || c == '\'')
                {
                    quote = c;
                    state = State::quoted;
                }
                else if (c == '/' && p[1] == '>')
                {
                    depth = juce::jmax (0, depth - 1);
                    state = State::text;
                    ++p;
                }
                else if (c == '>')
                {
                    state = State::text;
                }
                ++p;
                break;

            case State::quoted:
                if (c == '<' || c == '>')
                    return false;
                if (c == quote)
                    state = State::tag;
                ++p;
                break;
        }
    }

    return true;
}
} // namespace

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
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
    {
        report (kind + " cannot be opened");
        return {};
    }

    if (stream.getTotalLength() > maxSize)
    {
        report (kind + " too large");
        return {};
    }

    // The file may grow between the size check and the read: read no more than the cap allows.
    juce::MemoryBlock data;
    stream.readIntoMemoryBlock (data, (ssize_t) maxSize + 1);
    if ((juce::int64) data.getSize() > maxSize)
    {
        report (kind + " too large");
        return {};
    }

    auto* bytes = static_cast<const char*> (data.getData());
    auto size = (int) data.getSize();
    if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (bytes))
        bytes += 3, size -= 3;

    if (! juce::CharPointer_UTF8::isValidString (bytes, size))
    {
        report (kind + " is not UTF-8 text");
        return {};
    }

    const auto text = juce::String::fromUTF8 (bytes, size);
    if (! nestingWithinLimit (text, maxDepth))
    {
        report (kind + " is not in the " + kind + " format");
        return {};
    }

    juce::XmlDocument document (text);
    auto root = document.getDocumentElement();
    // Exact: the framework's hasTagName ignores case, and our writers never vary it.
    if (root == nullptr || root->getTagName() != rootTag)
    {
        report (kind + " is not in the " + kind + " format");
        return {};
    }

    return root;
}

bool DescriptionsFile::loadDescription (const juce::XmlElement& element, juce::PluginDescription& description)
{
    if (! description.loadFromXml (element))
        return false;

    // Without these the entry can neither be told apart from others nor be instantiated.
    return description.name.isNotEmpty()
        && description.pluginFormatName.isNotEmpty()
        && description.fileOrIdentifier.isNotEmpty()
        && juce::isPositiveAndNotGreaterThan (description.numInputChannels, maxChannels)
        && juce::isPositiveAndNotGreaterThan (description.numOutputChannels, maxChannels);
}
