// The browser's read-only table of plug-in categories, "plugins.categorize" in the data folder:
// one row a line, "maker|plug-in name|category|category...". Nothing of ours writes it, so it is
// read as outside input.
#pragma once

#include <juce_core/juce_core.h>

#include <map>

class CategorizeTable
{
public:
    /** One row as stored: maker and name in lower case and trimmed, categories trimmed. */
    struct Entry
    {
        juce::String manufacturerKey;
        juce::String nameKey;
        juce::StringArray categoryNames;
    };

    /** Rows by their name key; a later row of the same key replaced an earlier one. */
    using Rows = std::map<juce::String, Entry>;

    static constexpr const char* fileName = "plugins.categorize";
    /** Room for tens of thousands of rows; a larger file is not a category table. */
    static constexpr juce::int64 maxFileBytes = 4 * 1024 * 1024;

    /** Any thread. The table of the data folder's file; empty when it is missing. A file that
        is too large or unreadable is reported and gives an empty table. */
    static Rows readFromDataFolder();

    /** Any thread. The same for any file. */
    static Rows read (const juce::File& file);

    /** Any thread. The rows of the bytes of a file: a leading byte-order mark is skipped, a line
        ends at LF, CR, CR LF or a zero byte, and a line that is not valid UTF-8 is skipped (one
        report for the file, with their count) while the other lines are kept. */
    static Rows parse (const void* data, size_t size);
};
