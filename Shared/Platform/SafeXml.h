// The one way in for XML that anyone else may have written (settings, plug-in cache, registry,
// probe result, the binary wrapper's text): JUCE's parser loops forever on some markup, expands
// the entities a DOCTYPE defines (reading files it names) and recurses once per nesting level.
#pragma once

#include <juce_core/juce_core.h>

#include <memory>

class SafeXml
{
public:
    enum class Problem
    {
        none,
        cannotOpen, // missing, or unreadable
        notAFile,   // a folder, a named pipe or a device: never opened for reading, never waited on
        tooLarge,   // more bytes than the caller's limit
        notUtf8,    // invalid UTF-8, or a NUL byte inside the text
        refused,    // markup our writers never produce, nesting too deep, or no element at all
        wrongRoot   // parsed, but the root is not the expected tag (compared exactly)
    };

    struct Result
    {
        std::unique_ptr<juce::XmlElement> root;
        Problem problem = Problem::none;
    };

    /** Legitimate files nest a few levels; this leaves room and keeps the parser's recursion short. */
    static constexpr int defaultMaxDepth = 32;

    /** Any thread. Reads at most maxBytes of the file (a larger file is tooLarge, also when it
        grows while being read) if it is a regular file (PlainFile), then parse(). rootTag
        nullptr accepts any root. */
    static Result readFile (const juce::File& file, juce::int64 maxBytes, const char* rootTag,
                            int maxDepth = defaultMaxDepth);

    /** Any thread. UTF-8 bytes, a leading byte-order mark skipped. Accepted: white space, an
        optional XML declaration, then elements with quoted attributes, text, the five named
        entities and numeric references to real characters, nested at most maxDepth deep.
        Refused before JUCE sees it: processing instructions, DOCTYPE, ENTITY, CDATA and comments
        after the declaration; '<' or '>' inside an attribute value, '<' inside a tag, any other
        '&' reference. Nothing is read past size. */
    static Result parse (const void* data, size_t size, const char* rootTag, int maxDepth = defaultMaxDepth);

    /** Any thread. The same checks for text already decoded. */
    static Result parse (const juce::String& text, const char* rootTag, int maxDepth = defaultMaxDepth);

    /** Any thread. The check alone: true when the text is of the accepted shape. */
    static bool isAccepted (const juce::String& text, int maxDepth = defaultMaxDepth);

    /** Any thread. A few words for a report ("too large", ...). */
    static juce::String describe (Problem problem);
};
