#include "Module/Sondrak.h"

#include "Platform/DataFolder.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{
const char* const cacheRootTag = "cachedPlugins";

// Legitimate caches are two levels deep; JUCE's parser recurses once per level, so a deeply
// nested file from elsewhere would overflow the stack.
constexpr int maxCacheDepth = 32;

// Generous: a real plug-in reports a handful of channels. Anything else is a damaged entry.
constexpr int maxChannels = 4096;

void reportCacheProblem (const juce::String& what)
{
    juce::Logger::outputDebugString ("Sondrak: " + what + ": " + Sondrak::getCacheFile().getFullPathName());
}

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

std::unique_ptr<juce::XmlElement> readCacheRoot (const juce::File& file)
{
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
    {
        reportCacheProblem ("cache cannot be opened");
        return {};
    }

    if (stream.getTotalLength() > Sondrak::maxCacheFileSize)
    {
        reportCacheProblem ("cache too large");
        return {};
    }

    // The file may grow between the size check and the read: read no more than the cap allows.
    juce::MemoryBlock data;
    stream.readIntoMemoryBlock (data, (ssize_t) Sondrak::maxCacheFileSize + 1);
    if ((juce::int64) data.getSize() > Sondrak::maxCacheFileSize)
    {
        reportCacheProblem ("cache too large");
        return {};
    }

    auto* bytes = static_cast<const char*> (data.getData());
    auto size = (int) data.getSize();
    if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (bytes))
        bytes += 3, size -= 3;

    if (! juce::CharPointer_UTF8::isValidString (bytes, size))
    {
        reportCacheProblem ("cache is not UTF-8 text");
        return {};
    }

    const auto text = juce::String::fromUTF8 (bytes, size);
    if (! nestingWithinLimit (text, maxCacheDepth))
    {
        reportCacheProblem ("cache is not in the cache format");
        return {};
    }

    juce::XmlDocument document (text);
    auto root = document.getDocumentElement();
    // Exact: the framework's hasTagName ignores case, and our writer never varies it.
    if (root == nullptr || root->getTagName() != cacheRootTag)
    {
        reportCacheProblem ("cache is not in the cache format");
        return {};
    }

    return root;
}

bool loadDescription (const juce::XmlElement& element, juce::PluginDescription& description)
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
} // namespace

juce::File Sondrak::getIgnoreListFile() { return DataFolder::get().getChildFile ("plugins64.ignore"); }
juce::File Sondrak::getCacheFile() { return DataFolder::get().getChildFile ("plugins64.cache"); }
juce::File Sondrak::getProbeFile() { return DataFolder::get().getChildFile ("Pelvet64"); }
juce::File Sondrak::getProbeResultFile() { return DataFolder::get().getChildFile ("probecon.con"); }

juce::String Sondrak::makeIgnoreKey (const juce::String& formatName, const juce::String& file)
{
    return formatName + "." + file;
}

bool Sondrak::loadCachedPlugins (juce::Array<juce::PluginDescription>& list)
{
    list.clearQuick();

    const auto file = getCacheFile();
    if (! file.existsAsFile())
        return false;

    const auto root = readCacheRoot (file);
    if (root == nullptr)
        return false;

    int skipped = 0;
    for (const auto* child : root->getChildIterator())
    {
        juce::PluginDescription description;
        if (loadDescription (*child, description))
            list.add (description);
        else
            ++skipped;
    }

    if (skipped > 0)
        reportCacheProblem (juce::String (skipped) + " cache entries skipped");

    return ! list.isEmpty();
}

bool Sondrak::saveCachedPlugins (const juce::Array<juce::PluginDescription>& list)
{
    if (! DataFolder::ensure())
    {
        reportCacheProblem ("data folder cannot be created");
        return false;
    }

    juce::XmlElement root (cacheRootTag);
    for (const auto& description : list)
        root.addChildElement (description.createXml().release());

    const auto target = getCacheFile();
    const auto temporary = target.getSiblingFile ("." + target.getFileName() + "."
                                                  + juce::String ((int) ::getpid()) + ".tmp");
    bool written = false;
    {
        juce::FileOutputStream stream (temporary);
        if (stream.openedOk() && stream.setPosition (0) && stream.truncate().wasOk())
        {
            root.writeTo (stream);
            stream.flush();
            written = stream.getStatus().wasOk();
        }
    }

    if (! written)
    {
        if (temporary.existsAsFile())
            temporary.deleteFile();
        reportCacheProblem ("cache cannot be written");
        return false;
    }

    // rename() replaces the target in one step; readers hold either the old file or the new one.
    if (std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        temporary.deleteFile();
        reportCacheProblem ("cache cannot be replaced");
        return false;
    }

    return true;
}
