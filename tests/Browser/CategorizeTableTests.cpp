/*
 * These tests check how CategorizeTable reads a user's text table of plug-in categories, from raw
 * bytes and from its file in the data folder. Each line holds a maker, a name and categories,
 * separated by '|'. Rows are keyed by their lower-case name. The parse tests go through
 * `parseText`. The file tests write the table into a fresh data folder that the fixture prepares,
 * then count `Rejected` reports before and after each read.
 */
#include "TestSupport.h"

#include "Browser/CategorizeTable.h"
#include "Platform/DataFolder.h"
#include "Platform/Invariant.h"

#include <gtest/gtest.h>

namespace
{
// Passes the string's bytes with their explicit size, so an embedded '\0' reaches the parser as a
// line break instead of ending the input.
CategorizeTable::Rows parseText (const std::string& bytes)
{
    return CategorizeTable::parse (bytes.data(), bytes.size());
}

juce::File tableFile() { return DataFolder::get().getChildFile (CategorizeTable::fileName); }

class CategorizeTableFixture : public ::testing::Test
{
protected:
    // A new data folder is made before each test and then ensured to exist, so
    // `tableFile().replaceWithText` and `createDirectory` have a folder to write into.
    void SetUp() override { KorvelTest::freshDataFolder(); DataFolder::ensure(); }
};
} // namespace

TEST_F (CategorizeTableFixture, aRowIsStoredByItsLowerCaseNameWithItsCategoriesTrimmedAndUnique)
{
    // The maker and name are trimmed and lower-cased. The categories are trimmed, with the second
    // "Reverb" and the empty fields dropped and first-seen order kept, so the result is {
    // "Reverb", "Special FX" }.
    const auto rows = parseText (" Maker | Synth Verb |Reverb| Special FX |Reverb||  \n");
    ASSERT_EQ (rows.size(), 1u);
    const auto& entry = rows.at ("synth verb");
    EXPECT_EQ (entry.manufacturerKey, "maker");
    EXPECT_EQ (entry.nameKey, "synth verb");
    EXPECT_EQ (entry.categoryNames, juce::StringArray ({ "Reverb", "Special FX" }));
}

TEST_F (CategorizeTableFixture, linesEndAtEveryKindOfBreakAndShortRowsAreIgnored)
{
    // The lines end at \n, \r, \r\n and \0. "d|four" has no category field but is still kept.
    // "|lonely|", "  |  " and "onlyone" are dropped.
    const auto rows = parseText (std::string ("a|one|X\nb|two|Y\rc|three|Z\r\nd|four") + '\0' + "e|five|W\n|lonely|\n  |  \nonlyone\n");
    EXPECT_EQ (rows.size(), 5u);
    for (const auto* key : { "one", "two", "three", "four", "five" })
        EXPECT_EQ (rows.count (key), 1u) << key;
    EXPECT_TRUE (rows.at ("four").categoryNames.isEmpty());
    EXPECT_EQ (rows.count ("lonely"), 0u);
}

TEST_F (CategorizeTableFixture, aLaterRowOfTheSameNameReplacesTheEarlier)
{
    // "Verb" and "VERB" share the key "verb". The later row replaces the earlier one whole, and
    // its categories are not merged.
    const auto rows = parseText ("A|Verb|Reverb\nB|VERB|Delay\n");
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (rows.at ("verb").manufacturerKey, "b");
    EXPECT_EQ (rows.at ("verb").categoryNames, juce::StringArray ({ "Delay" }));
}

TEST_F (CategorizeTableFixture, aByteOrderMarkIsSkippedSoTheFirstRowKeepsItsMaker)
{
    // Without skipping the three mark bytes, the first maker key would begin with them.
    const auto rows = parseText ("\xef\xbb\xbfMaker|Verb|Reverb\n");
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (rows.at ("verb").manufacturerKey, "maker");
}

TEST_F (CategorizeTableFixture, linesThatAreNotUtf8AreSkippedWithOneReportAndTheOthersKept)
{
    struct Case { const char* what; std::string badLine; };
    const Case cases[] {
        { "a lone continuation byte", "M|Bad\x80|X" },
        { "a cut sequence", "M|Bad\xc3|X" },
        { "an overlong slash", "M|Bad\xc0\xaf|X" },
        { "a surrogate", "M|Bad\xed\xa0\x80|X" },
        { "past U+10FFFF", "M|Bad\xf4\x90\x80\x80|X" },
        { "a Latin-1 byte", "M|Caf\xe9|X" },
    };
    for (const auto& c : cases)
    {
        const auto before = Rejected::reportCount();
        // Each bad line appears twice, yet only one report is expected per parse. The good lines
        // on both sides survive, including a correctly encoded "Café".
        const auto rows = parseText ("M|Good|Reverb\n" + c.badLine + "\n" + c.badLine + "\nM|Caf\xc3\xa9|Delay\n");
        EXPECT_EQ (Rejected::reportCount(), before + 1) << c.what;
        EXPECT_EQ (rows.size(), 2u) << c.what;
        EXPECT_EQ (rows.count ("good"), 1u) << c.what;
        EXPECT_EQ (rows.count (juce::String::fromUTF8 ("caf\xc3\xa9")), 1u) << c.what;
    }

    const auto before = Rejected::reportCount();
    parseText ("M|Good|Reverb\n");
    EXPECT_EQ (Rejected::reportCount(), before) << "a good file is not reported";
}

TEST_F (CategorizeTableFixture, aMissingFileGivesAnEmptyTableWithoutAReport)
{
    const auto before = Rejected::reportCount();
    EXPECT_TRUE (CategorizeTable::readFromDataFolder().empty());
    EXPECT_EQ (Rejected::reportCount(), before);
}

TEST_F (CategorizeTableFixture, theDataFolderFileIsReadAndOneLargerThanTheLimitIsRefusedWhole)
{
    ASSERT_TRUE (tableFile().replaceWithText ("Maker|Synth Verb|Reverb\n"));
    EXPECT_EQ (CategorizeTable::readFromDataFolder().count ("synth verb"), 1u);

    juce::String big ("Maker|Synth Verb|Reverb\n");
    const juce::String filler ("x|y|z\n");
    // Each pass adds 10000 × 6 = 60000 ASCII characters, so characters equal bytes and the loop
    // stops just past `maxFileBytes`.
    while (big.length() <= CategorizeTable::maxFileBytes)
        big += juce::String::repeatedString (filler, 10000);
    ASSERT_TRUE (tableFile().replaceWithText (big));

    const auto before = Rejected::reportCount();
    EXPECT_TRUE (CategorizeTable::readFromDataFolder().empty());
    EXPECT_EQ (Rejected::reportCount(), before + 1);
    EXPECT_TRUE (tableFile().existsAsFile()) << "the user's file is left as it is";
}

TEST_F (CategorizeTableFixture, aFolderInPlaceOfTheFileIsReportedAndGivesAnEmptyTable)
{
    // A directory stands at the table's path, so the read cannot open a file there.
    ASSERT_TRUE (tableFile().createDirectory());
    const auto before = Rejected::reportCount();
    EXPECT_TRUE (CategorizeTable::readFromDataFolder().empty());
    EXPECT_EQ (Rejected::reportCount(), before + 1);
}
