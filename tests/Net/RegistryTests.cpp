// The group registry file "broadcast" as every process on the machine sees it: its exact bytes,
// what the next access of anyone drops, how groups are handed out and who may overwrite what.
#include "TestSupport.h"

#include "Net/Broadcast.h"
#include "Net/NetTestSupport.h"
#include "Net/Socket.h"
#include "Net/SocketTable.h"
#include "Platform/DataFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

using Net::Broadcast;

namespace
{
struct RegistryFixture : ::testing::Test
{
    // gtest builds a new fixture for each TEST_F, so freshDataFolder runs once before every test
    // case.
    RegistryFixture() { KorvelTest::freshDataFolder(); }

    // Tests read and write this path directly, around Broadcast, to play the part of another
    // process sharing the same file.
    static juce::File file() { return DataFolder::get().getChildFile ("broadcast"); }

    // Writes the registry file raw, with any text at all, including text Broadcast itself would
    // never produce.
    static void write (const juce::String& text)
    {
        DataFolder::ensure();
        // ASSERT_TRUE inside a void helper returns only from the helper, so a test whose setup
        // write fails carries on and fails later on its own expectations.
        ASSERT_TRUE (file().replaceWithText (text, false, false, "\r\n"));
    }

    // Time-based cases need a whole second of margin: start them just after the second turns.
    static juce::int64 startOfASecond()
    {
        // Polls every 5 ms until the clock is within the first 100 ms of a second. For example,
        // called at x.850 s it returns at about (x+1).000 s with x+1, leaving at least 900 ms
        // before nowSeconds moves on.
        while (juce::Time::currentTimeMillis() % 1000 > 100)
            juce::Thread::sleep (5);
        return Broadcast::nowSeconds();
    }

    // Builds one entry line in the exact form the registry writes: a two-space indent, the
    // attributes id, name, port and lastUpdateTime in that order, a self-closing tag and CRLF.
    static juce::String entryLine (int id, const juce::String& name, int port, juce::int64 time)
    {
        return "  <entry id=\"" + juce::String (id) + "\" name=\"" + name + "\" port=\"" + juce::String (port)
               + "\" lastUpdateTime=\"" + juce::String (time) + "\"/>\r\n";
    }

    // The XML declaration followed by one empty line, both ending in CRLF; every file the registry
    // writes is expected to begin with it.
    static const juce::String header;
};

const juce::String RegistryFixture::header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n";

// Reduces entries to their names in the same order, so one comparison checks both which entries
// survive and their order.
juce::StringArray namesOf (const juce::Array<Broadcast::Entry>& entries)
{
    juce::StringArray names;
    for (const auto& e : entries)
        names.add (e.name);
    return names;
}
} // namespace

TEST_F (RegistryFixture, theFileIsTheFrameworksXmlTextWithCrLfAndWrappedAttributes)
{
    // Taken before the registry exists, so the written timestamp must lie between this value and
    // the time read after the write.
    const auto before = Broadcast::nowSeconds();
    Broadcast registry;
    // In an empty registry the first group is 1, named "Korvel 1", with the port the caller gave.
    const auto first = registry.allocateGroup (40000);
    EXPECT_EQ (first, (Broadcast::Entry { 1, "Korvel 1", 40000 }));

    const auto text = KorvelTest::registryText();
    // The exact second written cannot be known beforehand, so it is cut out of the text and then
    // used to build the expected bytes.
    const auto written = text.fromFirstOccurrenceOf ("lastUpdateTime=\"", false, false).upToFirstOccurrenceOf ("\"", false, false);
    const auto time = written.getLargeIntValue();
    EXPECT_GE (time, before);
    EXPECT_LE (time, Broadcast::nowSeconds());
    EXPECT_EQ (text, header + "<broadcast>\r\n" + entryLine (1, "Korvel 1", 40000, time) + "</broadcast>\r\n");

    // Past 60 characters of attributes the next one goes on a line of its own, under the first.
    ASSERT_TRUE (registry.registerEntry ({ 2, "A rather long list name for a Leader", 40001 }, true));
    const auto wrapped = KorvelTest::registryText();
    // The continuation is indented by 9 spaces, the width of "  <entry ", so lastUpdateTime lines
    // up under id.
    EXPECT_TRUE (wrapped.contains ("  <entry id=\"2\" name=\"A rather long list name for a Leader\" port=\"40001\"\r\n"
                                   "         lastUpdateTime=\""))
        << wrapped;
    EXPECT_TRUE (wrapped.endsWith ("\"/>\r\n</broadcast>\r\n"));

    // What another process reads back.
    const auto entries = KorvelTest::registryEntriesAsWritten();
    // Another reader sees both entries in file order, the wrapped one last.
    ASSERT_EQ (entries.size(), 2);
    EXPECT_EQ (entries[1], (Broadcast::Entry { 2, "A rather long list name for a Leader", 40001 }));
}

TEST_F (RegistryFixture, theNextAccessOfAnyoneDropsInvalidAndStaleEntries)
{
    // element is a raw XML element placed in the file verbatim; stays says whether its entry
    // should survive the purge.
    struct Case
    {
        const char* what;
        juce::String element;
        bool stays;
    };

    // The ages count whole seconds from the second the cases are built in.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        const auto now = startOfASecond();
        // t turns an age into an absolute time; a negative age lies in the future, so t (-3600) is
        // an hour ahead.
        const auto t = [now] (juce::int64 ago) { return juce::String (now - ago); };
        // The cases set the edges the test expects: 4 s old stays and 5 s old goes, one second
        // ahead stays and an hour ahead goes, id 0 stays and -1 goes, and an element with a tag
        // other than entry is kept.
        const std::vector<Case> cases {
            { "5 s old", "<entry id=\"1\" name=\"Five\" port=\"1001\" lastUpdateTime=\"" + t (5) + "\"/>", false },
            { "4 s old", "<entry id=\"2\" name=\"Four\" port=\"1002\" lastUpdateTime=\"" + t (4) + "\"/>", true },
            { "no name", "<entry id=\"3\" port=\"1003\" lastUpdateTime=\"" + t (0) + "\"/>", false },
            { "empty name", "<entry id=\"4\" name=\"\" port=\"1004\" lastUpdateTime=\"" + t (0) + "\"/>", false },
            { "port 0", "<entry id=\"5\" name=\"Zero\" port=\"0\" lastUpdateTime=\"" + t (0) + "\"/>", false },
            { "no id", "<entry name=\"NoId\" port=\"1006\" lastUpdateTime=\"" + t (0) + "\"/>", false },
            { "id -1", "<entry id=\"-1\" name=\"None\" port=\"1007\" lastUpdateTime=\"" + t (0) + "\"/>", false },
            { "another tag", "<leader id=\"8\" name=\"Other tag\" port=\"1008\" lastUpdateTime=\"" + t (1) + "\"/>", true },
            { "no time", "<entry id=\"9\" name=\"Timeless\" port=\"1009\"/>", false },
            { "time not a number", "<entry id=\"10\" name=\"Soon\" port=\"1010\" lastUpdateTime=\"soon\"/>", false },
            { "port not a number", "<entry id=\"11\" name=\"Portless\" port=\"12ab\" lastUpdateTime=\"" + t (0) + "\"/>", false },
            { "port above 65535", "<entry id=\"12\" name=\"Huge\" port=\"70000\" lastUpdateTime=\"" + t (0) + "\"/>", false },
            { "an hour ahead", "<entry id=\"13\" name=\"Future\" port=\"1013\" lastUpdateTime=\"" + t (-3600) + "\"/>", false },
            { "a second ahead", "<entry id=\"14\" name=\"Skewed\" port=\"1014\" lastUpdateTime=\"" + t (-1) + "\"/>", true },
            { "id 0 counts as valid", "<entry id=\"0\" name=\"Nought\" port=\"1015\" lastUpdateTime=\"" + t (0) + "\"/>", true },
        };

        // Each element gets its own indented line, and the names expected to stay are collected in
        // file order.
        juce::String text = header + "<broadcast>\r\n";
        juce::StringArray expected;
        for (const auto& c : cases)
        {
            text << "  " << c.element << "\r\n";
            if (c.stays)
                expected.add (juce::parseXML (c.element)->getStringAttribute ("name"));
        }
        write (text + "</broadcast>\r\n");

        // Any operation purges; getEntries is the one a Follower makes.
        Broadcast registry;
        const auto entries = registry.getEntries();
        // If the second turned during the read, every age is one larger than planned (the 4 s case
        // would be 5 s), so the whole file is rebuilt and tried again, up to 20 times.
        if (Broadcast::nowSeconds() != now)
            continue; // held past the second (a loaded machine): the ages are off by one, build anew
        EXPECT_EQ (namesOf (entries), expected);
        // ...and the purge reaches the file, whoever reads it next.
        EXPECT_EQ (namesOf (KorvelTest::registryEntriesAsWritten()), expected);
        // Each case has its own port value, so whether " port=\"…\"" is still in the raw text
        // shows whether that element, of any tag, was kept.
        for (const auto& c : cases)
            EXPECT_EQ (KorvelTest::registryText().contains (" port=\"" + juce::parseXML (c.element)->getStringAttribute ("port") + "\""), c.stays)
                << c.what;
        // The first attempt that stayed inside its second settles the test.
        return;
    }
    FAIL() << "every attempt was held past its second";
}

TEST_F (RegistryFixture, aReadThatDropsNothingLeavesTheFileAsItIs)
{
    // A Follower reads twice a second while it waits for its Leader, every process waiting for
    // the lock meanwhile: a read must not replace (and sync to the disk) a file it did not change.
    struct Case
    {
        const char* what;
        juce::String text;
        bool replaced;
    };
    const auto now = Broadcast::nowSeconds();
    // Fresh entries and a zero-length file must be left alone; a 60 s old entry or text that is
    // not XML must lead to the file being replaced.
    const std::vector<Case> cases {
        { "fresh entries", header + "<broadcast>\r\n" + entryLine (1, "One", 1001, now) + entryLine (2, "Two", 1002, now) + "</broadcast>\r\n", false },
        { "an empty file", "", false },
        { "a stale entry", header + "<broadcast>\r\n" + entryLine (1, "One", 1001, now) + entryLine (2, "Gone", 1002, now - 60) + "</broadcast>\r\n", true },
        { "not XML", "this is not a registry <<<", true },
    };

    // Returns the file's inode number, or 0 when stat fails. The test treats a changed inode as
    // the file having been replaced rather than left in place.
    const auto inode = []
    {
        struct stat st {};
        return ::stat (file().getFullPathName().toRawUTF8(), &st) == 0 ? (juce::uint64) st.st_ino : 0;
    };
    for (const auto& c : cases)
    {
        // A zero-length file is made by deleting and creating it, rather than through write.
        if (c.text.isEmpty())
        {
            DataFolder::ensure();
            file().deleteFile();
            ASSERT_TRUE (file().create());
        }
        else
            write (c.text);
        const auto before = inode();
        // A non-zero inode shows the file exists before the read.
        ASSERT_NE (before, 0u) << c.what;

        Broadcast registry;
        const auto entries = registry.getEntries();

        // A changed inode after a read that dropped nothing would mean a needless rewrite.
        EXPECT_EQ (inode() != before, c.replaced) << c.what;
        if (! c.replaced)
            EXPECT_EQ (file().loadFileAsString(), c.text) << c.what;
        // What was read is what the file now holds, replaced or not.
        EXPECT_EQ (entries, KorvelTest::registryEntriesAsWritten()) << c.what;
    }
}

TEST_F (RegistryFixture, theLowestFreeGroupIsTakenAndASixteenthGetsNone)
{
    // Groups 1, 2 and 4 are held, on ports 2001, 2002 and 2004, leaving a gap at 3.
    Broadcast registry;
    for (int id : { 1, 2, 4 })
        ASSERT_TRUE (registry.registerEntry ({ id, "Held " + juce::String (id), 2000 + id }, true));

    // The gap at 3 is filled first, then 5, the next above the held 4.
    EXPECT_EQ (registry.allocateGroup (3003), (Broadcast::Entry { 3, "Korvel 3", 3003 }));
    EXPECT_EQ (registry.allocateGroup (3005), (Broadcast::Entry { 5, "Korvel 5", 3005 }));
    // Every remaining group up to numGroups goes out in ascending order.
    for (int i = 6; i <= Broadcast::numGroups; ++i)
        ASSERT_EQ (registry.allocateGroup (3000 + i).id, i);

    // A snapshot of the full file, so the failed allocation can be shown to leave it byte for byte
    // the same.
    const auto full = KorvelTest::registryText();
    // Preset to done, so the check below proves allocateGroup itself reports full.
    auto outcome = Broadcast::Outcome::done;
    EXPECT_EQ (registry.allocateGroup (4000, &outcome), Broadcast::Entry());
    EXPECT_EQ (outcome, Broadcast::Outcome::full);
    EXPECT_EQ (KorvelTest::registryText(), full) << "nothing is stored when no group is free";

    // Once an entry is gone its group is the lowest free one again.
    ASSERT_TRUE (registry.removeEntry (7, 3007));
    // With 7 removed it is the only free group, so the next allocation gets it.
    EXPECT_EQ (registry.allocateGroup (4001).id, 7);
}

TEST_F (RegistryFixture, aLeaderNeverOverwritesOrRemovesAnotherLeadersEntry)
{
    // Two instances over the same file stand for two Leaders.
    Broadcast mine, theirs;
    ASSERT_TRUE (mine.registerEntry ({ 5, "Mine", 2000 }, true));

    auto outcome = Broadcast::Outcome::done;
    // Group 5 is held by port 2000, so a claim from port 3000 is refused as taken.
    EXPECT_FALSE (theirs.registerEntry ({ 5, "Theirs", 3000 }, true, &outcome));
    EXPECT_EQ (outcome, Broadcast::Outcome::taken);
    // A refresh (no uniqueness check) of the same group from another port is refused as well.
    EXPECT_FALSE (theirs.registerEntry ({ 5, "Theirs", 3000 }, false, &outcome));
    EXPECT_EQ (outcome, Broadcast::Outcome::taken);
    // A remove from a port other than the owner's returns true, yet the entry stays, as the check
    // below shows.
    EXPECT_TRUE (theirs.removeEntry (5, 3000));

    auto entries = KorvelTest::registryEntriesAsWritten();
    ASSERT_EQ (entries.size(), 1);
    EXPECT_EQ (entries[0], (Broadcast::Entry { 5, "Mine", 2000 }));

    // The owner's own refresh and rename go through, in place.
    EXPECT_TRUE (mine.registerEntry ({ 5, "Mine renamed", 2000 }, false));
    entries = KorvelTest::registryEntriesAsWritten();
    ASSERT_EQ (entries.size(), 1);
    EXPECT_EQ (entries[0].name, "Mine renamed");
    EXPECT_TRUE (mine.removeEntry (5, 2000));
    EXPECT_TRUE (KorvelTest::registryEntriesAsWritten().isEmpty());
}

TEST_F (RegistryFixture, brokenOrHostileContentIsAnEmptyRegistry)
{
    struct Case
    {
        const char* what;
        juce::String text;
    };
    // Filler entries carry the current time and would be valid on their own; only the file's
    // length, pushed past maxFileBytes by at least 10, makes this case unusable.
    juce::String huge = header + "<broadcast>";
    while (huge.length() < (int) Broadcast::maxFileBytes + 10)
        huge << "<entry id=\"1\" name=\"Filler\" port=\"1\" lastUpdateTime=\"" << Broadcast::nowSeconds() << "\"/>";
    huge << "</broadcast>";

    const std::vector<Case> cases {
        { "empty", "" },
        { "not XML", "this is not a registry <<<" },
        { "cut off", header + "<broadcast>\r\n  <entry id=\"1\" name=\"Cut" },
        { "entities", "<?xml version=\"1.0\"?><!DOCTYPE b [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                      "<broadcast><entry id=\"1\" name=\"&b;\" port=\"5\" lastUpdateTime=\"" + juce::String (Broadcast::nowSeconds()) + "\"/></broadcast>" },
        { "too big", huge },
    };

    // In every case the allocation gets group 1 and the file ends up with that entry alone, so the
    // content was discarded rather than merged. Otherwise the filler entries in "too big" would
    // already have held group 1.
    for (const auto& c : cases)
    {
        write (c.text);
        Broadcast registry;
        EXPECT_EQ (registry.allocateGroup (5555), (Broadcast::Entry { 1, "Korvel 1", 5555 })) << c.what;
        const auto entries = KorvelTest::registryEntriesAsWritten();
        ASSERT_EQ (entries.size(), 1) << c.what;
        EXPECT_EQ (entries[0].port, 5555) << c.what;
    }
}

TEST_F (RegistryFixture, aFileThatCannotBeWrittenFailsEveryOperation)
{
    // A folder where the file should be: neither readable as a registry nor replaceable.
    ASSERT_TRUE (file().createDirectory());

    Broadcast registry;
    // Preset to done, so unavailable below has to be set by the calls themselves.
    auto outcome = Broadcast::Outcome::done;
    EXPECT_FALSE (registry.registerEntry ({ 2, "Two", 2222 }, true, &outcome));
    EXPECT_EQ (outcome, Broadcast::Outcome::unavailable);
    EXPECT_EQ (registry.allocateGroup (2222, &outcome), Broadcast::Entry());
    EXPECT_EQ (outcome, Broadcast::Outcome::unavailable);
    EXPECT_FALSE (registry.removeEntry (2));
    EXPECT_TRUE (registry.getEntries().isEmpty());
    // The failed operations leave the directory in place.
    EXPECT_TRUE (file().isDirectory());
}

TEST_F (RegistryFixture, concurrentLeadersAllGetDifferentGroups)
{
    // Each with its own lock object, as separate instances and processes have.
    std::atomic<bool> go { false };
    // One slot per thread, so no two threads write the same element.
    std::vector<int> ids (Broadcast::numGroups, 0);
    std::vector<std::thread> leaders;
    for (int i = 0; i < Broadcast::numGroups; ++i)
        leaders.emplace_back ([&, i]
        {
            // Each thread builds its own Broadcast before spinning on go, so construction is not
            // part of the race.
            Broadcast registry;
            while (! go.load())
                std::this_thread::yield();
            ids[(size_t) i] = registry.allocateGroup (6000 + i).id;
        });
    // Releases every waiting thread at once.
    go = true;
    for (auto& t : leaders)
        t.join();

    // Sorted, the ids must be exactly 1 to numGroups: no duplicates and no 0, the id of an empty
    // Entry.
    std::sort (ids.begin(), ids.end());
    for (int i = 0; i < Broadcast::numGroups; ++i)
        EXPECT_EQ (ids[(size_t) i], i + 1);
    EXPECT_EQ (KorvelTest::registryEntriesAsWritten().size(), Broadcast::numGroups);
}

TEST_F (RegistryFixture, anEntryWhoseLeaderNoLongerListensHoldsNoGroup)
{
    using Net::Socket;
    using Net::SocketTable;
    auto live = Socket::listenOnLoopback (4), gone = Socket::listenOnLoopback (4), goneToo = Socket::listenOnLoopback (4),
         replacement = Socket::listenOnLoopback (4);
    ASSERT_TRUE (live.isOpen() && gone.isOpen() && goneToo.isOpen() && replacement.isOpen());
    // Builds an entry from the socket's port and the listener value given, which may belong to a
    // different socket.
    const auto named = [] (int id, const char* name, const Socket& s, juce::uint64 listener)
    { return Broadcast::Entry { id, name, s.getLocalPort(), listener }; };

    struct Case
    {
        const char* what;
        Broadcast::Entry entry;
        bool holds;
    };
    // Case 3 pairs the replacement socket's port with the inode of the socket closed below, and
    // case 4 names no listener at all.
    const std::vector<Case> cases {
        { "its socket listens", named (1, "Live", live, SocketTable::inodeOf (live.descriptor())), true },
        { "its socket is closed", named (2, "Gone", gone, SocketTable::inodeOf (gone.descriptor())), false },
        { "another socket listens on its port", named (3, "Replaced", replacement, SocketTable::inodeOf (gone.descriptor())), false },
        { "it names no socket (an older instance's entry)", named (4, "Unnamed", goneToo, 0), true },
    };

    Broadcast leaders;
    for (const auto& c : cases)
        ASSERT_TRUE (leaders.registerEntry (c.entry, true)) << c.what;
    // The listener is written as a signed 64-bit decimal attribute.
    ASSERT_TRUE (KorvelTest::registryText().contains (" listener=\"" + juce::String ((juce::int64) cases[0].entry.listener) + "\""));
    gone.close();
    goneToo.close();

    // A Follower's read lists them all, as this version's other instances read the file.
    Broadcast follower;
    juce::Array<Broadcast::Entry> all;
    for (const auto& c : cases)
        all.add (c.entry);
    // A Follower's read keeps all four entries, dead ones included; only claims are checked
    // against the listening sockets.
    EXPECT_EQ (follower.getEntries(), all);

    // A Leader that claims their group gets it only where the entry's Leader has gone.
    Broadcast claimer;
    for (const auto& c : cases)
    {
        auto outcome = Broadcast::Outcome::done;
        // A claim succeeds exactly where the entry does not hold, and the outcome is then done
        // rather than taken.
        EXPECT_EQ (claimer.registerEntry ({ c.entry.id, "Claim", 50000 + c.entry.id }, true, &outcome), ! c.holds) << c.what;
        EXPECT_EQ (outcome, c.holds ? Broadcast::Outcome::taken : Broadcast::Outcome::done) << c.what;
    }
    juce::StringArray names;
    for (const auto& e : KorvelTest::registryEntriesAsWritten())
        names.add (juce::String (e.id) + " " + e.name);
    // Entries that held keep their places, and successful claims are appended at the end.
    EXPECT_EQ (names, juce::StringArray ({ "1 Live", "4 Unnamed", "2 Claim", "3 Claim" }));

    // The lowest free group counts a departed Leader's as free; a refresh goes over one as well.
    auto spare = Socket::listenOnLoopback (4);
    // Entry 6 is on the replacement socket's port but names spare's inode, so once spare closes,
    // both 5 and 6 count as gone.
    ASSERT_TRUE (leaders.registerEntry (named (5, "Gone too", spare, SocketTable::inodeOf (spare.descriptor())), true));
    ASSERT_TRUE (leaders.registerEntry (named (6, "Gone as well", replacement, SocketTable::inodeOf (spare.descriptor())), true));
    spare.close();
    // Groups 1 to 4 are held, so the lowest free group is 5, whose Leader has gone.
    EXPECT_EQ (claimer.allocateGroup (40005), (Broadcast::Entry { 5, "Korvel 5", 40005 }));
    // A refresh from another port is allowed over an entry whose Leader has gone, and the new
    // entry goes to the end of the file.
    EXPECT_TRUE (claimer.registerEntry ({ 6, "Refreshed", 40006 }, false));
    EXPECT_EQ (KorvelTest::registryEntriesAsWritten().getLast(), (Broadcast::Entry { 6, "Refreshed", 40006 }));
}

TEST_F (RegistryFixture, anEntryWhoseLeaderStillListensIsNeverDroppedForItsAge)
{
    using Net::Socket;
    using Net::SocketTable;
    auto live = Socket::listenOnLoopback (4), gone = Socket::listenOnLoopback (4), other = Socket::listenOnLoopback (4);
    ASSERT_TRUE (live.isOpen() && gone.isOpen() && other.isOpen());
    const auto liveInode = SocketTable::inodeOf (live.descriptor()), goneInode = SocketTable::inodeOf (gone.descriptor());
    // Adds a listener attribute before the closing "/>" only when the listener is non-zero.
    const auto line = [] (int id, const char* name, int port, juce::int64 time, juce::uint64 listener)
    {
        auto text = entryLine (id, name, port, time);
        return listener == 0 ? text : text.replace ("\"/>", "\" listener=\"" + juce::String ((juce::int64) listener) + "\"/>");
    };

    // Every one a minute old, or an hour ahead (a clock set back meanwhile).
    const auto now = Broadcast::nowSeconds();
    // Every entry is a minute old, which is past the age limit, or an hour ahead.
    write (header + "<broadcast>\r\n"
           + line (1, "Held up", live.getLocalPort(), now - 60, liveInode)
           + line (2, "Gone", gone.getLocalPort(), now - 60, goneInode)
           + line (3, "Unnamed", live.getLocalPort(), now - 60, 0)
           + line (4, "Another socket", other.getLocalPort(), now - 60, liveInode)
           + line (5, "Clock set back", live.getLocalPort(), now + 3600, liveInode)
           + "</broadcast>\r\n");
    gone.close();

    Broadcast follower;
    // Only entries on the live socket's port that name its inode survive: 1 and 5. Entry 2's
    // socket is closed, 3 names no listener so its age counts, and 4's port belongs to another
    // socket.
    EXPECT_EQ (namesOf (follower.getEntries()), juce::StringArray ({ "Held up", "Clock set back" }));
    EXPECT_EQ (namesOf (KorvelTest::registryEntriesAsWritten()), juce::StringArray ({ "Held up", "Clock set back" }));

    // Its group is not free: neither asked for nor handed out.
    Broadcast claimer;
    auto outcome = Broadcast::Outcome::done;
    EXPECT_FALSE (claimer.registerEntry ({ 1, "Claim", 50001 }, true, &outcome));
    EXPECT_EQ (outcome, Broadcast::Outcome::taken);
    // Group 1 is still held, so the lowest free group is 2.
    EXPECT_EQ (claimer.allocateGroup (50002).id, 2);

    // Once its socket is closed, the age counts again.
    live.close();
    // With live closed, entries 1 and 5 fall to their age, leaving only the group the claimer was
    // just given.
    EXPECT_EQ (namesOf (follower.getEntries()), juce::StringArray ({ "Korvel 2" }));
    // Group 1 is free again and is handed out as the lowest.
    EXPECT_EQ (claimer.allocateGroup (50003).id, 1);
}
