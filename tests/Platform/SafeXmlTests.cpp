/*
 * Checks that SafeXml refuses hostile or malformed markup with the expected Problem, reads back
 * what JUCE's own XmlElement writer produces, and reads a file only up to a byte limit. Hostile
 * inputs go through parseGuarded, which runs the parse on a thread of its own and waits up to 30
 * seconds. A parser that loops therefore fails one assertion instead of hanging the run. nested
 * builds trees of a chosen depth, which pins the depth limit between 32 (accepted) and 33
 * (refused).
 */
#include "TestSupport.h"

#include "Platform/SafeXml.h"
#include "PluginHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
/** parse() on a thread of its own, so that markup the parser would loop on fails the test
    instead of hanging it. */
SafeXml::Result parseGuarded (const juce::MemoryBlock& bytes, const char* rootTag, bool& finished)
{
    // The result and the flag live in shared_ptrs captured by value. A worker that is detached
    // after the timeout then writes into memory it co-owns, not into this function's finished
    // stack frame.
    auto result = std::make_shared<SafeXml::Result>();
    auto done = std::make_shared<std::atomic<bool>> (false);
    // [=] copies the MemoryBlock that bytes refers to, so a detached worker keeps its own input
    // alive after the caller's block is gone.
    std::thread worker ([=] { *result = SafeXml::parse (bytes.getData(), bytes.getSize(), rootTag); *done = true; });
    // finished tells a timeout apart from a refusal, since both return a Result with no root.
    finished = KorvelTest::PluginHost::waitUntil ([&] { return done->load(); }, 30000);
    if (! finished)
    {
        // A std::thread destroyed while still joinable calls std::terminate, so the stuck worker
        // must be detached before returning.
        worker.detach(); // stuck for good: the process ends with it
        return {};
    }
    // The join comes only after done was seen, so it returns at once.
    worker.join();
    return std::move (*result);
}

juce::MemoryBlock bytesOf (const juce::String& text)
{
    // getNumBytesAsUTF8 counts no terminating NUL, so the block holds the text and nothing more
    // for the NUL check to see.
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::String nested (int depth)
{
    // nested (2) gives <a><a></a></a>: depth opening tags and then as many closing ones, so the
    // deepest element sits depth levels down.
    juce::String text;
    for (int i = 0; i < depth; ++i)
        text << "<a>";
    for (int i = 0; i < depth; ++i)
        text << "</a>";
    return text;
}
} // namespace

// Every case must come back with no root. refused is for markup SafeXml does not take, notUtf8 for
// bytes that are not plain UTF-8, and wrongRoot for a document whose root tag differs from the one
// asked for, here "p" against "P".
TEST (SafeXml, refusesMarkupThatIsNotOursBeforeTheParserSeesIt)
{
    // JUCE writes this declaration, with two CR LF pairs, ahead of every document. Putting it
    // first checks that it does not hide the bad part after it.
    const juce::String declaration ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n");
    // The lambda-built cases give their lengths explicitly. The invalid-UTF-8 case is 10 bytes: <p
    // v=", the 0xff byte, and "/>. The NUL case is 9 bytes: <p/>, the NUL, and <q/>. Neither
    // includes the literal's own terminator.
    const struct
    {
        const char* what;
        juce::MemoryBlock bytes;
        SafeXml::Problem expected;
    } cases[] = {
        { "instruction then text in the root (loops JUCE's parser)", bytesOf ("<preferences a=\"1\"><?x?>t</preferences>"), SafeXml::Problem::refused },
        { "the same after a declaration", bytesOf (declaration + "<p><?x?> t</p>"), SafeXml::Problem::refused },
        { "instruction in an unknown entity", bytesOf ("<p>&<a><?x?>t;</p>"), SafeXml::Problem::refused },
        { "instruction before the root", bytesOf (declaration + "<?x?><p/>"), SafeXml::Problem::refused },
        { "DOCTYPE with entities", bytesOf ("<!DOCTYPE p [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><p v=\"&b;\"/>"), SafeXml::Problem::refused },
        { "DOCTYPE naming a file", bytesOf ("<!DOCTYPE p SYSTEM \"/etc/passwd\"><p>&x;</p>"), SafeXml::Problem::refused },
        { "ENTITY alone", bytesOf ("<p><!ENTITY a \"x\"></p>"), SafeXml::Problem::refused },
        { "CDATA", bytesOf ("<p><![CDATA[x]]></p>"), SafeXml::Problem::refused },
        { "comment", bytesOf ("<p><!-- x --></p>"), SafeXml::Problem::refused },
        { "unknown entity", bytesOf ("<p v=\"&e;\"/>"), SafeXml::Problem::refused },
        { "entity without semicolon", bytesOf ("<p>a &amp b</p>"), SafeXml::Problem::refused },
        { "reference to NUL", bytesOf ("<p v=\"&#0;\"/>"), SafeXml::Problem::refused },
        { "reference to a surrogate", bytesOf ("<p v=\"&#xD800;\"/>"), SafeXml::Problem::refused },
        { "reference past Unicode", bytesOf ("<p>&#1114112;</p>"), SafeXml::Problem::refused },
        { "'<' in a value", bytesOf ("<p v=\"<q>\"/>"), SafeXml::Problem::refused },
        { "'>' in a value", bytesOf ("<p v=\"/>\"/>"), SafeXml::Problem::refused },
        { "'<' in a tag", bytesOf ("<p <q/>/>"), SafeXml::Problem::refused },
        { "unterminated declaration", bytesOf ("<?xml version=\"1.0\" <p/>"), SafeXml::Problem::refused },
        { "unterminated close tag", bytesOf ("<p></p"), SafeXml::Problem::refused },
        { "33 levels", bytesOf (nested (33)), SafeXml::Problem::refused },
        { "a million levels, never closed", bytesOf ("<p>" + juce::String::repeatedString ("<a>", 1000000)), SafeXml::Problem::refused },
        { "empty", {}, SafeXml::Problem::refused },
        { "white space only", bytesOf (" \r\n\t"), SafeXml::Problem::refused },
        { "text only", bytesOf (declaration + "preferences"), SafeXml::Problem::refused },
        { "cut off", bytesOf (declaration + "<p a=\"1"), SafeXml::Problem::refused },
        { "invalid UTF-8", [] { juce::MemoryBlock b ("<p v=\"\xff\"/>", 10); return b; }(), SafeXml::Problem::notUtf8 },
        { "a NUL inside", [] { juce::MemoryBlock b ("<p/>\0<q/>", 9); return b; }(), SafeXml::Problem::notUtf8 },
        { "UTF-16 with its byte-order mark", [] { const unsigned char b[] { 0xff, 0xfe, '<', 0, 'p', 0, '/', 0, '>', 0 };
                                                  // The two mark bytes are followed by each ASCII
                                                  // character and a zero byte, so this input holds
                                                  // NULs and is expected as notUtf8.
                                                  return juce::MemoryBlock (b, sizeof (b)); }(), SafeXml::Problem::notUtf8 },
        { "another root", bytesOf (declaration + "<P/>"), SafeXml::Problem::wrongRoot },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        bool finished = false;
        // Each case asks for root "p", so only the last case fails on the tag name alone.
        const auto result = parseGuarded (c.bytes, "p", finished);
        ASSERT_TRUE (finished) << "the parse never returned";
        EXPECT_EQ (result.root, nullptr);
        EXPECT_EQ (result.problem, c.expected);
    }
}

// Round r nests r % 31 elements under the root, at most 31 levels in all, which stays under the
// 32-level limit.
TEST (SafeXml, takesWhatOurWritersWrite)
{
    // JUCE's own text of trees like ours, with every character an attribute or a text can hold.
    juce::Random random (12);
    for (int round = 0; round < 200; ++round)
    {
        juce::XmlElement root ("preferences");
        auto* parent = &root;
        for (int level = 1; level < 1 + round % 31; ++level)
            parent = parent->createNewChildElement ("level" + juce::String (level));

        juce::String value;
        for (int i = 0; i < 40; ++i)
        {
            // nextInt (n) gives 0 to n - 1, so c runs from 1 to n and never is NUL. Even rounds
            // stay within ASCII, odd rounds cover all of Unicode.
            auto c = (juce::juce_wchar) (1 + random.nextInt (round % 2 == 0 ? 0x7f : 0x10ffff));
            // Surrogate code points cannot stand alone in UTF-8, so they are replaced by a
            // character that must be escaped anyway.
            if (c >= 0xd800 && c <= 0xdfff)
                c = '<';
            value += juce::String::charToString (c);
        }
        // The five characters the writer must escape, plus CR, LF and tab, end every value, so
        // each round exercises escaping.
        value += "<>&\"'\r\n\t";
        parent->setAttribute ("value", value);
        // Text is written as it is, and the parser reads CR LF as LF.
        parent->addTextElement (value.removeCharacters ("\r"));

        for (const bool singleLine : { false, true })
        {
            const auto text = root.toString (singleLine ? juce::XmlElement::TextFormat().singleLine() : juce::XmlElement::TextFormat());
            SCOPED_TRACE (text.substring (0, 300).toStdString());
            auto result = SafeXml::parse (text, "preferences");
            ASSERT_NE (result.root, nullptr) << SafeXml::describe (result.problem);
            // The multi-line form indents text elements; the single line keeps them as they are.
            if (singleLine)
                EXPECT_TRUE (result.root->isEquivalentTo (&root, false));
        }
    }

    // Together with the refused 33-level case, this pins the limit at exactly 32.
    EXPECT_NE (SafeXml::parse (nested (32), "a").root, nullptr) << "32 levels are allowed";

    // A byte-order mark before our own text, as an editor may save it.
    const juce::String text (juce::CharPointer_UTF8 ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<p v=\"caf\xc3\xa9\"/>\r\n"));
    // The UTF-8 byte-order mark comes before the declaration. The value's multi-byte UTF-8
    // character must come through unchanged after it.
    juce::MemoryBlock withMark ("\xef\xbb\xbf", 3);
    withMark.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
    auto result = SafeXml::parse (withMark.getData(), withMark.getSize(), "p");
    ASSERT_NE (result.root, nullptr);
    EXPECT_EQ (result.root->getStringAttribute ("v"), juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9")));
}

// The body is 4 bytes plus 1000 + padding spaces. With a limit of 1004, a file of exactly 1004
// bytes is read and one of 1005 is tooLarge, so the limit is inclusive.
TEST (SafeXml, readsNoMoreOfAFileThanItsLimit)
{
    const auto folder = KorvelTest::freshDataFolder();
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("f.xml");
    const juce::String body ("<p/>");

    for (const auto padding : { 0, 1 })
    {
        SCOPED_TRACE (padding);
        // No BOM and no line-ending conversion, so the file's size is exactly the text's bytes.
        ASSERT_TRUE (file.replaceWithText (body + juce::String::repeatedString (" ", 1000 + padding), false, false, nullptr));
        const auto result = SafeXml::readFile (file, 1004, "p");
        EXPECT_EQ (result.root != nullptr, padding == 0);
        EXPECT_EQ (result.problem, padding == 0 ? SafeXml::Problem::none : SafeXml::Problem::tooLarge);
    }

    // A missing path gives cannotOpen, and a directory gives notAFile. Both fail before any
    // parsing.
    EXPECT_EQ (SafeXml::readFile (folder.getChildFile ("missing"), 1000, "p").problem, SafeXml::Problem::cannotOpen);
    ASSERT_TRUE (folder.getChildFile ("folder").createDirectory());
    EXPECT_EQ (SafeXml::readFile (folder.getChildFile ("folder"), 1000, "p").problem, SafeXml::Problem::notAFile);
}
