/*
 * Tests the platform layer: how the data folder is found and created, the named lock across
 * objects, threads and processes, the binary XML wrapper's exact bytes and its refusal of
 * malformed or unwanted input, the coalesced change queue's order and its race between collecting
 * and marking, the invariant reporter, and the VST2 layout JUCE sizes its buffers by. ScopedEnv
 * changes one environment variable for a scope and puts it back afterwards, so each DataFolder
 * case sees only the variables it sets. The process test passes one byte through a pipe so that
 * the parent lets go of its lock only after the child has found it taken.
 */
#include "TestSupport.h"

#include "Platform/BinaryXml.h"
#include "Platform/CoalescedChanges.h"
#include "Platform/DataFolder.h"
#include "Platform/Invariant.h"
#include "Platform/NamedLock.h"

#include <gtest/gtest.h>

#include <pluginterfaces/vst2.x/aeffectx.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
// Sets or removes one environment variable for a scope and restores it on destruction. Only the
// name pointer is kept, so the string it points to must outlive the object; string literals do.
struct ScopedEnv
{
    ScopedEnv (const char* n, const char* value) : name (n)
    {
        // The old value is copied before the change, because the pointer getenv returned may no
        // longer be valid once setenv or unsetenv runs.
        if (const char* old = std::getenv (n))
            previous = old, hadPrevious = true;
        // nullptr removes the variable, while an empty string sets it to empty; the two are
        // different cases for DataFolder.
        if (value != nullptr)
            ::setenv (n, value, 1);
        else
            ::unsetenv (n);
    }
    // Nested ScopedEnvs are destroyed in reverse order, so each one restores the value that was
    // there before it.
    ~ScopedEnv()
    {
        if (hadPrevious)
            ::setenv (name, previous.c_str(), 1);
        else
            ::unsetenv (name);
    }
    const char* name;
    std::string previous;
    bool hadPrevious = false;
};
} // namespace

TEST (DataFolder, ownFolderThenXdgThenHome)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    {
        ScopedEnv own ("KORVEL_DATA_DIR", "/tmp/korvel-own");
        EXPECT_EQ (DataFolder::get().getFullPathName(), "/tmp/korvel-own");
    }
    {
        // An empty own folder is passed over as if it were unset, so the XDG folder decides.
        ScopedEnv own ("KORVEL_DATA_DIR", "");
        ScopedEnv xdg ("XDG_DATA_HOME", "/tmp/xdg-here");
        EXPECT_EQ (DataFolder::get().getFullPathName(), "/tmp/xdg-here/Ombrel Audio/Korvel");
    }
    {
        ScopedEnv own ("KORVEL_DATA_DIR", nullptr);
        ScopedEnv xdg ("XDG_DATA_HOME", nullptr);
        // With neither variable set, the folder falls back to .local/share under the home
        // directory.
        EXPECT_EQ (DataFolder::get().getFullPathName(), home.getFullPathName() + "/.local/share/Ombrel Audio/Korvel");
    }
}

TEST (DataFolder, createdPrivate)
{
    // The variable is set without ScopedEnv, so it stays set for the rest of this process.
    const auto folder = KorvelTest::freshDataFolder().getChildFile ("deeper");
    ::setenv ("KORVEL_DATA_DIR", folder.getFullPathName().toRawUTF8(), 1);
    ASSERT_TRUE (DataFolder::ensure());
    struct stat info {};
    ASSERT_EQ (::stat (folder.getFullPathName().toRawUTF8(), &info), 0);
    // Only the owner may read, write or enter the folder: 0700.
    EXPECT_EQ (info.st_mode & 0777, 0700u);
}

TEST (NamedLock, excludesHoldersInTheSameProcess)
{
    KorvelTest::freshDataFolder();
    NamedLock first ("TravoKorvel"), second ("TravoKorvel");
    ASSERT_TRUE (first.enter (0));
    // Entering again through the same object succeeds, but a second object with the same name is
    // refused, so exclusion holds between objects even inside one process.
    EXPECT_TRUE (first.enter (0)) << "entering again while held";
    EXPECT_FALSE (second.enter (0));
    EXPECT_FALSE (second.enter (50));

    // Released on another thread than the one that took it.
    std::thread ([&first] { first.exit(); }).join();
    EXPECT_TRUE (second.enter (0));
    second.exit();
    // Releasing the lock leaves its file in place.
    EXPECT_TRUE (first.getLockFile().existsAsFile());
}

TEST (NamedLock, excludesOtherProcessesAndWaits)
{
    KorvelTest::freshDataFolder();
    NamedLock lock ("Tarvo.Pelvet");
    ASSERT_TRUE (lock.enter (0));

    // The child says when it has found the lock taken; only then does the parent let go.
    int tried[2];
    ASSERT_EQ (::pipe (tried), 0);
    const auto child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        ::close (tried[0]);
        NamedLock other ("Tarvo.Pelvet");
        // This try must fail while the parent holds the lock; the later one, with its 60 s guard,
        // must succeed once the parent exits.
        const bool immediately = other.enter (0);
        const char byte = 1;
        const bool told = ::write (tried[1], &byte, 1) == 1;
        const bool later = other.enter (60000); // a hang guard: the parent lets go once told
        ::_exit (told && ! immediately && later ? 0 : 1);
    }

    ::close (tried[1]);
    char byte = 0;
    // This read blocks until the child has tried the lock, which orders the child's failed try
    // before lock.exit.
    EXPECT_EQ (::read (tried[0], &byte, 1), 1);
    ::close (tried[0]);
    lock.exit();
    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0);
}

TEST (NamedLock, failsClosedWhenTheLockFileCannotBeOpened)
{
    const auto folder = KorvelTest::freshDataFolder();
    ASSERT_TRUE (folder.getParentDirectory().createDirectory());
    // A file takes the place of the data folder, so the lock file cannot be opened; enter then
    // refuses instead of acting as if the lock were held.
    ASSERT_TRUE (folder.replaceWithText ("a file where the folder should be"));
    NamedLock lock ("TravoKorvel");
    EXPECT_FALSE (lock.enter (0));
    EXPECT_FALSE (lock.isHeld());
}

TEST (BinaryXml, encodesTheWrapperByteForByte)
{
    juce::XmlElement element ("S");
    element.setAttribute ("id", -1);
    element.setAttribute ("name", "");
    const auto block = BinaryXml::encode (element);

    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <S id=\"-1\" name=\"\"/>";
    // The block is an 8-byte header, then the text, then one terminating NUL.
    ASSERT_EQ (block.getSize(), 8 + text.size() + 1);
    const auto* bytes = static_cast<const unsigned char*> (block.getData());
    // The header is four fixed bytes followed by the text length in little-endian order; this text
    // is short enough that only the low byte is nonzero.
    EXPECT_EQ (std::vector<unsigned char> (bytes, bytes + 8),
               (std::vector<unsigned char> { 0x56, 0x43, 0x32, 0x21, (unsigned char) text.size(), 0, 0, 0 }));
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (bytes + 8), text.size()), text);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    auto decoded = BinaryXml::decode (block);
    ASSERT_NE (decoded, nullptr);
    EXPECT_TRUE (decoded->isEquivalentTo (&element, false));
}

TEST (BinaryXml, refusesEveryMalformedWrapper)
{
    juce::XmlElement element ("Preset");
    element.setAttribute ("text", juce::CharPointer_UTF8 ("caf\xc3\xa9"));
    const auto good = BinaryXml::encode (element);
    const auto* g = static_cast<const char*> (good.getData());

    // Overwrites the length field at bytes 4 to 7, stored little-endian on any host.
    auto withLength = [&] (juce::uint32 length)
    {
        juce::MemoryBlock b (good);
        const auto le = juce::ByteOrder::swapIfBigEndian (length);
        std::memcpy (static_cast<char*> (b.getData()) + 4, &le, 4);
        return b;
    };
    auto withByte = [&] (size_t index, char value)
    {
        juce::MemoryBlock b (good);
        static_cast<char*> (b.getData())[index] = value;
        return b;
    };
    // The text length is the total size minus the 8 header bytes and the final NUL.
    const auto textLength = (juce::uint32) (good.getSize() - 9);

    struct Case
    {
        const char* what;
        juce::MemoryBlock data;
    };
    std::vector<Case> cases {
        { "empty", {} },
        { "header only", juce::MemoryBlock (g, 8) },
        { "truncated", juce::MemoryBlock (g, good.getSize() - 5) },
        { "missing NUL", juce::MemoryBlock (g, good.getSize() - 1) },
        { "trailing bytes", [&] { juce::MemoryBlock b (good); b.append ("xyz", 3); return b; }() },
        { "length too large", withLength (textLength + 1) },
        { "length 2 GiB", withLength (0x80000000u) },
        { "length too small", withLength (textLength - 1) },
        { "wrong magic", withByte (0, 0x57) },
        { "NUL replaced", withByte (good.getSize() - 1, 'x') },
        { "invalid UTF-8", withByte (good.getSize() - 8, (char) 0xff) },
        { "not XML", [] { const unsigned char bytes[] { 0x56, 0x43, 0x32, 0x21, 3, 0, 0, 0, 'a', 'b', 'c', 0 };
                          return juce::MemoryBlock (bytes, sizeof (bytes)); }() },
    };
    // Markup we never write: JUCE's parser loops forever on some of it, or expands entities.
    auto wrapped = [] (const char* text)
    {
        const auto length = (juce::uint32) std::strlen (text);
        juce::MemoryBlock b;
        const auto m = juce::ByteOrder::swapIfBigEndian (BinaryXml::magic);
        const auto l = juce::ByteOrder::swapIfBigEndian (length);
        b.append (&m, 4);
        b.append (&l, 4);
        b.append (text, length + 1);
        return b;
    };
    cases.push_back ({ "processing instruction inside", wrapped ("<?xml version=\"1.0\"?><state><P><?P x?></P></state>") });
    cases.push_back ({ "doctype", wrapped ("<!DOCTYPE s [<!ENTITY a \"aaaa\">]><s v=\"&a;\"/>") });
    cases.push_back ({ "comment", wrapped ("<s><!-- x --></s>") });
    // A plain declaration with an attribute is accepted, which shows the refusals below come from
    // the markup alone.
    ASSERT_NE (BinaryXml::decode (wrapped ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><s v=\"1\"/>")), nullptr);

    for (const auto& c : cases)
        EXPECT_EQ (BinaryXml::decode (c.data), nullptr) << c.what;

    EXPECT_NE (BinaryXml::decode (good), nullptr);
}

TEST (CoalescedChanges, eachItemOnceInMarkingOrderAndNoneLost)
{
    CoalescedChanges changes;
    // Passing true starts with every item marked, so the first collect returns all five in index
    // order.
    changes.allocate (5, true);
    std::vector<int> got (5);
    ASSERT_EQ (changes.collect (got.data(), 5), 5);
    EXPECT_EQ (got, (std::vector<int> { 0, 1, 2, 3, 4 }));
    EXPECT_FALSE (changes.hasMarked());

    // However often marked, once; in the order first marked; out-of-range ignored.
    EXPECT_TRUE (changes.mark (3));
    EXPECT_FALSE (changes.mark (3));
    EXPECT_TRUE (changes.mark (1));
    EXPECT_FALSE (changes.mark (5));
    EXPECT_FALSE (changes.mark (-1));
    EXPECT_TRUE (changes.hasMarked());
    ASSERT_EQ (changes.collect (got.data(), 5), 2);
    EXPECT_EQ (got[0], 3);
    EXPECT_EQ (got[1], 1);

    // A change while the collected values are read is collected next time.
    EXPECT_TRUE (changes.mark (2));
    ASSERT_EQ (changes.collect (got.data(), 5), 1);
    EXPECT_TRUE (changes.mark (2));
    ASSERT_EQ (changes.collect (got.data(), 5), 1);
    EXPECT_EQ (got[0], 2);

    // A collection smaller than what waits leaves the rest for the next.
    for (int i : { 4, 0, 2 })
        changes.mark (i);
    // Items 4 and 0 are collected first; 2 is left waiting for the next call.
    ASSERT_EQ (changes.collect (got.data(), 2), 2);
    ASSERT_EQ (changes.collect (got.data(), 5), 1);
    EXPECT_EQ (got[0], 2);

    // Before allocate there are no items: mark refuses and collect returns nothing.
    CoalescedChanges unallocated;
    EXPECT_FALSE (unallocated.mark (0));
    EXPECT_EQ (unallocated.collect (got.data(), 5), 0);
}

// The collector clears an item's mark and then reads its value, while another thread writes a
// new value and marks it. Either the collector reads the new value, or the mark is found clear
// and the item queued again: never neither, which would leave the change unsent until the
// item's next move. Each round starts both threads together, the way the window is met.
TEST (CoalescedChanges, aChangeMadeWhileItsMarkIsClearedIsNeverLeftWaiting)
{
    CoalescedChanges changes;
    // Passing false starts with the item unmarked, so round 1's first mark queues it.
    changes.allocate (1, false);
    std::atomic<int> value { 0 };
    std::atomic<int> start { 0 }, finished { 0 };
    std::atomic<int> seen { -1 };
    constexpr int rounds = 20000;

    std::thread collector ([&]
    {
        int out = 0;
        for (int round = 1; round <= rounds; ++round)
        {
            // Spins until the main thread opens this round, so both threads enter the race at
            // nearly the same moment.
            while (start.load() < round) {}
            if (changes.collect (&out, 1) == 1)
                seen.store (value.load (std::memory_order_relaxed), std::memory_order_relaxed);
            finished.fetch_add (1);
        }
    });

    int lost = 0, unready = 0;
    for (int round = 1; round <= rounds; ++round)
    {
        // The item waits, marked, with the previous round's value.
        if (! changes.mark (0))
            ++unready;
        start.store (round);
        // The new value is stored before the mark, in the order a writer uses.
        value.store (round, std::memory_order_relaxed);
        const bool queued = changes.mark (0);
        while (finished.load() < round) {}

        int out = 0;
        const bool waiting = changes.collect (&out, 1) == 1;
        // A change is lost only if the writer's mark found the item already marked, nothing waits
        // now, and the collector read an older value.
        if (! queued && ! waiting && seen.load (std::memory_order_relaxed) != round)
            ++lost;
    }
    collector.join();
    EXPECT_EQ (lost, 0) << "changes left waiting, of " << rounds;
    EXPECT_EQ (unready, 0) << "rounds that began with the mark still set";
}

TEST (Invariant, reportsAndGoesOn)
{
    KorvelTest::expectInvariantReports();
    const auto before = Invariant::reportCount();
    // A false condition is reported once and execution continues; a true one reports nothing.
    KORVEL_INVARIANT (1 + 1 == 3);
    KORVEL_INVARIANT (1 + 1 == 2);
    EXPECT_EQ (Invariant::reportCount(), before + 1);
}

// JUCE sizes its VST2 speaker and event buffers for fixed tails; the adapter must give them.
TEST (Vst2Interface, layoutAndOpcodesJuceRelies)
{
    // An 8-byte header followed by a fixed tail of eight speaker entries.
    EXPECT_EQ (sizeof (VstSpeakerArrangement), 8 + 8 * sizeof (VstSpeakerProperties));
    EXPECT_EQ (offsetof (VstSpeakerArrangement, speakers), 8u);
    // A 16-byte header followed by room for two event pointers.
    EXPECT_EQ (sizeof (VstEvents), 16 + 2 * sizeof (VstEvent*));
    EXPECT_EQ (sizeof (VstPinProperties), 128u);
    EXPECT_EQ (offsetof (VstPinProperties, shortLabel), 72u);
    EXPECT_EQ ((int) audioMasterIOChanged, 13);
    EXPECT_EQ ((int) audioMasterUpdateDisplay, 42);
    EXPECT_EQ ((int) effSetBypass, 44);
    EXPECT_EQ ((int) effGetTailSize, 52);
    // The three pin flags are distinct bits whose union is 7.
    EXPECT_EQ (kVstPinIsActive | kVstPinIsStereo | kVstPinUseSpeaker, 7);
}
