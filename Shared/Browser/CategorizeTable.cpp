/*
 * Turns the bytes of the category table file into rows keyed by plug-in name. read() gets the
 * bytes through PlainFile under the size limit and hands them to parse(), which splits them into
 * lines, checks each line with isValidUtf8 and passes the good ones to addRow, which splits a line
 * on "|" and stores one Entry. Any read problem gives an empty table, and bad lines are dropped
 * while the rest are kept.
 */
#include "Browser/CategorizeTable.h"

#include "Platform/DataFolder.h"
#include "Platform/Invariant.h"
#include "Platform/PlainFile.h"

namespace
{
/** Strict: no overlong forms, no surrogates, nothing past U+10FFFF, every sequence complete. */
bool isValidUtf8 (const unsigned char* p, size_t length)
{
    const auto* end = p + length;
    while (p < end)
    {
        const auto lead = *p++;
        if (lead < 0x80)
            continue;

        int extra = 0;
        juce::uint32 code = 0, least = 0;
        // extra is the count of continuation bytes, code collects the value and least is the
        // smallest value that needs that many bytes, so C0 80 (value 0 in two bytes) fails as
        // overlong; a stray continuation byte (80 to BF) or F8 and above as a lead falls to the
        // final else and fails.
        if ((lead & 0xe0) == 0xc0)      { extra = 1; code = lead & 0x1f; least = 0x80; }
        else if ((lead & 0xf0) == 0xe0) { extra = 2; code = lead & 0x0f; least = 0x800; }
        else if ((lead & 0xf8) == 0xf0) { extra = 3; code = lead & 0x07; least = 0x10000; }
        else
            return false;

        // A sequence cut off by the end of the line fails instead of reading past it.
        if (end - p < extra)
            return false;
        for (int i = 0; i < extra; ++i)
        {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        p += extra;
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
    }
    return true;
}

void addRow (CategorizeTable::Rows& rows, const char* start, size_t length)
{
    const auto line = juce::String::fromUTF8 (start, (int) length);
    juce::StringArray fields;
    // Fields of only spaces are dropped before counting, so "Maker||Name|Fx" gives maker "Maker",
    // name "Name" and one category "Fx", the same as "Maker|Name|Fx".
    for (const auto& field : juce::StringArray::fromTokens (line, "|", ""))
        if (field.trim().isNotEmpty())
            fields.add (field);
    // A row needs at least a maker and a name; categories may be none.
    if (fields.size() < 2)
        return;

    CategorizeTable::Entry entry;
    entry.manufacturerKey = fields[0].toLowerCase().trim();
    entry.nameKey = fields[1].toLowerCase().trim();
    for (int i = 2; i < fields.size(); ++i)
        entry.categoryNames.addIfNotAlreadyThere (fields[i].trim());
    // The key is the name alone, so two makers' plug-ins of the same name share one row and the
    // later line wins.
    rows[entry.nameKey] = std::move (entry);
}
} // namespace

CategorizeTable::Rows CategorizeTable::readFromDataFolder()
{
    return read (DataFolder::get().getChildFile (fileName));
}

CategorizeTable::Rows CategorizeTable::read (const juce::File& file)
{
    // Read only when it is a regular file, without waiting on a pipe and never past the limit,
    // also when the file grows while it is read.
    juce::MemoryBlock bytes;
    switch (PlainFile::read (file, bytes, (size_t) maxFileBytes))
    {
        case PlainFile::Problem::none: return parse (bytes.getData(), bytes.getSize());
        case PlainFile::Problem::missing: return {};
        case PlainFile::Problem::notPlain:
            KORVEL_REJECTED ("plugins.categorize is not a plain file (a folder, a pipe or a device): ignored");
            return {};
        case PlainFile::Problem::tooLarge:
            KORVEL_REJECTED ("plugins.categorize is larger than its limit: ignored");
            return {};
        case PlainFile::Problem::cannotOpen:
            KORVEL_REJECTED ("plugins.categorize cannot be read: ignored");
            return {};
    }
    // Reached only for a value outside the enum.
    return {};
}

CategorizeTable::Rows CategorizeTable::parse (const void* data, size_t size)
{
    Rows rows;
    auto* p = static_cast<const char*> (data);
    auto* end = p + size;
    // The UTF-8 byte-order mark is skipped only at the very start.
    if (size >= 3 && (unsigned char) p[0] == 0xef && (unsigned char) p[1] == 0xbb && (unsigned char) p[2] == 0xbf)
        p += 3;

    int skipped = 0;
    while (p < end)
    {
        auto* lineEnd = p;
        // A zero byte also ends the line, so what follows it starts a new line.
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r' && *lineEnd != 0)
            ++lineEnd;

        const auto length = (size_t) (lineEnd - p);
        // Empty lines, such as the one between two CRs, are skipped and not counted as bad.
        if (length > 0)
        {
            if (isValidUtf8 (reinterpret_cast<const unsigned char*> (p), length))
                addRow (rows, p, length);
            else
                ++skipped;
        }

        p = lineEnd;
        // CR LF is stepped over as one ending; a lone CR or LF steps one byte.
        if (p < end && *p == '\r' && p + 1 < end && p[1] == '\n')
            ++p;
        if (p < end)
            ++p;
    }

    if (skipped > 0)
        KORVEL_REJECTED (("plugins.categorize: " + juce::String (skipped)
                          + (skipped == 1 ? " line that is" : " lines that are") + " not UTF-8 skipped").toRawUTF8());
    return rows;
}
