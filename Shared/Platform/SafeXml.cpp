/*
 * Checks XML with a small scanner before JUCE's parser sees it, then parses it, refusing any shape
 * our writers never produce. readFile reads the bytes through PlainFile. The byte overload of
 * parse drops a byte-order mark and checks size, NUL bytes and UTF-8. The text overload runs
 * isAccepted, then JUCE's XmlDocument, then compares the root tag exactly. Each stage turns its
 * failure into one Problem and leaves the root null, so a caller learns why a file was not taken.
 */
#include "Platform/SafeXml.h"

#include "Platform/PlainFile.h"

#include <cstring>
#include <limits>

namespace
{
bool isSpace (juce::juce_wchar c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/** At an '&': steps past the reference. False for anything but the five named entities and
    numeric references to a real character: JUCE would look any other name up in a DOCTYPE, and
    parses a "name" that starts with '<' as elements. */
bool skipReference (juce::String::CharPointerType& p)
{
    // Steps past the '&'. The named entities are matched with their ';', so "&amp" alone fails
    // here and is then refused for not being a '#'.
    ++p;
    for (const char* name : { "amp;", "lt;", "gt;", "quot;", "apos;" })
    {
        const auto length = (int) std::strlen (name);
        if (p.compareUpTo (juce::CharPointer_ASCII (name), length) == 0)
        {
            p += length;
            return true;
        }
    }

    if (*p != '#')
        return false;
    ++p;
    const bool hex = *p == 'x' || *p == 'X';
    if (hex)
        ++p;

    juce::int64 code = 0;
    int digits = 0;
    for (;; ++p)
    {
        const auto c = *p;
        if (c == ';')
            break;
        // The NUL at the end of the text gives -1, so an unterminated reference is refused rather
        // than read past the end.
        const int value = hex ? juce::CharacterFunctions::getHexDigitValue (c) : (c >= '0' && c <= '9' ? (int) (c - '0') : -1);
        // Seven digits cap the value well inside int64 before the range check: "&#x1F600;" is five
        // hex digits, 0x1F600, and is accepted.
        if (value < 0 || ++digits > 7)
            return false;
        code = code * (hex ? 16 : 10) + value;
    }
    ++p;
    // Refuses "&#;", "&#0;", values beyond Unicode and lone surrogates such as "&#xD800;".
    return digits > 0 && code > 0 && code <= 0x10ffff && ! (code >= 0xd800 && code <= 0xdfff);
}
} // namespace

bool SafeXml::isAccepted (const juce::String& text, int maxDepth)
{
    auto p = text.getCharPointer();
    // Leading white space is skipped so that a declaration after it is still found.
    while (isSpace (*p))
        ++p;

    if (p.compareUpTo (juce::CharPointer_ASCII ("<?xml"), 5) == 0)
    {
        // The declaration's content is not looked at, only skipped; one without "?>" is refused.
        const auto end = p.indexOf (juce::CharPointer_ASCII ("?>"));
        if (end < 0)
            return false;
        p += end + 2;
    }

    // Every '<' outside a close tag is seen here in the text state and counted as one level, so
    // the parser never nests deeper than this count. In a tag a '<' is refused, in a value also
    // a '>' (our writers escape both), so nothing a parser could take for markup is skipped.
    enum class State { text, tag, quoted };
    auto state = State::text;
    juce::juce_wchar quote = 0;
    int depth = 0;
    // Text with no element at all, such as only white space or only a declaration, ends false.
    bool sawElement = false;

    while (! p.isEmpty())
    {
        const auto c = *p;
        switch (state)
        {
            case State::text:
                if (c == '&')
                {
                    if (! skipReference (p))
                        return false;
                    break;
                }
                if (c != '<')
                {
                    ++p;
                    break;
                }
                // Processing instructions (one followed by text loops JUCE's parser forever),
                // DOCTYPE and ENTITY declarations, CDATA and comments: none is ours.
                if (p[1] == '?' || p[1] == '!')
                    return false;
                if (p[1] == '/')
                {
                    // A close tag is skipped whole up to its '>'.
                    const auto end = p.indexOf ((juce::juce_wchar) '>');
                    if (end < 0)
                        return false;
                    // Kept at 0 or more: otherwise stray close tags such as "</a></a>" would let
                    // later elements nest two levels past maxDepth.
                    depth = juce::jmax (0, depth - 1);
                    p += end + 1;
                    break;
                }
                // With maxDepth 32, the 33rd element opened inside the others is refused.
                if (++depth > maxDepth)
                    return false;
                sawElement = true;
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
                    // Together with the ++p below, this steps past both characters of "/>".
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
                if (c == '&')
                {
                    // References inside values are held to the same rules as in text.
                    if (! skipReference (p))
                        return false;
                    break;
                }
                if (c == quote)
                    state = State::tag;
                ++p;
                break;
        }
    }

    return sawElement;
}

SafeXml::Result SafeXml::parse (const juce::String& text, const char* rootTag, int maxDepth)
{
    Result result;
    // JUCE's parser never sees text that this check refused.
    if (! isAccepted (text, maxDepth))
    {
        result.problem = Problem::refused;
        return result;
    }

    juce::XmlDocument document (text);
    result.root = document.getDocumentElement();
    // Returned null by JUCE: markup that passed the check but still does not parse.
    if (result.root == nullptr)
        result.problem = Problem::refused;
    // Exact: the framework's hasTagName ignores case, and our writers never vary it.
    else if (rootTag != nullptr && result.root->getTagName() != rootTag)
    {
        // The tree is dropped, so a wrong root never reaches the caller.
        result.root.reset();
        result.problem = Problem::wrongRoot;
    }
    return result;
}

SafeXml::Result SafeXml::parse (const void* data, size_t size, const char* rootTag, int maxDepth)
{
    Result result;
    const auto* bytes = static_cast<const char*> (data);
    if (bytes == nullptr)
        size = 0;
    if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (bytes))
        bytes += 3, size -= 3;

    // The text is handed to JUCE as an int count, so a larger size cannot be passed on.
    if (size > (size_t) std::numeric_limits<int>::max())
    {
        result.problem = Problem::tooLarge;
        return result;
    }
    // JUCE's String stops at a NUL, so text holding one would be checked shorter than its bytes.
    if ((size > 0 && std::memchr (bytes, 0, size) != nullptr) || ! juce::CharPointer_UTF8::isValidString (bytes, (int) size))
    {
        result.problem = Problem::notUtf8;
        return result;
    }

    return parse (juce::String::fromUTF8 (bytes, (int) size), rootTag, maxDepth);
}

SafeXml::Result SafeXml::readFile (const juce::File& file, juce::int64 maxBytes, const char* rootTag, int maxDepth)
{
    Result result;
    juce::MemoryBlock data;
    // A negative limit becomes 0: any file that is not empty is then tooLarge.
    switch (PlainFile::read (file, data, (size_t) juce::jmax ((juce::int64) 0, maxBytes)))
    {
        case PlainFile::Problem::none: return parse (data.getData(), data.getSize(), rootTag, maxDepth);
        case PlainFile::Problem::notPlain: result.problem = Problem::notAFile; break;
        case PlainFile::Problem::tooLarge: result.problem = Problem::tooLarge; break;
        // A missing file and one that cannot be opened are reported alike.
        case PlainFile::Problem::missing:
        case PlainFile::Problem::cannotOpen: result.problem = Problem::cannotOpen; break;
    }
    return result;
}

juce::String SafeXml::describe (Problem problem)
{
    switch (problem)
    {
        case Problem::none: return "read";
        case Problem::cannotOpen: return "cannot be opened";
        // The wording is PlainFile's own, so both report a non-file the same way.
        case Problem::notAFile: return PlainFile::describe (PlainFile::Problem::notPlain);
        case Problem::tooLarge: return "is too large";
        case Problem::notUtf8: return "is not UTF-8 text";
        case Problem::refused: return "is not well-formed XML of ours";
        case Problem::wrongRoot: return "has another root element";
    }
    // A value outside the enum gives empty text.
    return {};
}
