// The one reader of the data folder's files, and each user of it, against files that are not
// plain files (a named pipe, a link to /dev/zero, a folder) and against one too large to read.
// Each case runs under a watchdog that lets a blocked open return, so a hang fails the case.
#include "Platform/OddFiles.h"
#include "TestSupport.h"

#include "PluginProcessor.h"
#include "Browser/CategorizeTable.h"
#include "Platform/DataFolder.h"
#include "Platform/FileReplace.h"
#include "Platform/Invariant.h"
#include "Platform/NamedLock.h"
#include "Platform/PlainFile.h"
#include "Platform/SafeXml.h"
#include "Preferences/Preferences.h"
#include "Preset/PresetManager.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using KorvelTest::OddKind;

namespace
{
constexpr int guardMs = 30000;

juce::File freshFolder()
{
    const auto folder = KorvelTest::freshDataFolder();
    folder.createDirectory();
    return folder;
}

bool isCharacterDevice (const char* path)
{
    struct stat info {};
    return ::stat (path, &info) == 0 && S_ISCHR (info.st_mode);
}
} // namespace

TEST (PlainFile, readsAppendsAndCopiesOnlyRegularFiles)
{
    for (const auto kind : KorvelTest::oddKinds)
    {
        SCOPED_TRACE (KorvelTest::nameOf (kind));
        const auto folder = freshFolder();
        const auto odd = folder.getChildFile ("f");
        ASSERT_TRUE (KorvelTest::placeOdd (odd, kind));
        const KorvelTest::PipeWatchdog guard (folder, guardMs);

        EXPECT_FALSE (PlainFile::isPlain (odd));
        EXPECT_TRUE (PlainFile::existsInAnyForm (odd));

        juce::MemoryBlock bytes ("left over", 9);
        EXPECT_EQ (PlainFile::read (odd, bytes, 1 << 20), PlainFile::Problem::notPlain);
        EXPECT_EQ (bytes.getSize(), 0u);

        PlainFile::Problem problem = PlainFile::Problem::none;
        EXPECT_EQ (PlainFile::openForReading (odd, problem), -1);
        EXPECT_EQ (problem, PlainFile::Problem::notPlain);
        EXPECT_EQ (PlainFile::openForAppend (odd, &problem), -1);
        EXPECT_EQ (problem, PlainFile::Problem::notPlain);

        EXPECT_FALSE (PlainFile::copy (odd, folder.getChildFile ("copy"), 1 << 20));
        EXPECT_FALSE (PlainFile::existsInAnyForm (folder.getChildFile ("copy")));

        // Its users: the XML guard and the read of one whole version.
        EXPECT_EQ (SafeXml::readFile (odd, 1 << 20, nullptr).problem, SafeXml::Problem::notAFile);
        EXPECT_FALSE (FileReplace::read (odd, bytes));

        EXPECT_FALSE (guard.tripped()) << "an open or a read waited on the " << KorvelTest::nameOf (kind);
    }

    // A regular file, and a link to one, are read whole; nothing at all is missing.
    const auto folder = freshFolder();
    const auto plain = folder.getChildFile ("plain");
    ASSERT_TRUE (plain.replaceWithText ("<p/>"));
    ::symlink (plain.getFullPathName().toRawUTF8(), folder.getChildFile ("link").getFullPathName().toRawUTF8());
    for (const auto* name : { "plain", "link" })
    {
        juce::MemoryBlock bytes;
        EXPECT_EQ (PlainFile::read (folder.getChildFile (name), bytes, 4), PlainFile::Problem::none) << name;
        EXPECT_EQ (bytes.toString(), "<p/>") << name;
    }
    juce::MemoryBlock bytes;
    EXPECT_EQ (PlainFile::read (folder.getChildFile ("missing"), bytes, 4), PlainFile::Problem::missing);

    // A link is never appended through: one that leads nowhere does not make its target a file,
    // and the scan log's lines do not either.
    const auto nowhere = folder.getSiblingFile (folder.getFileName() + "-nowhere");
    for (const auto& at : { folder.getChildFile ("dangling.log"), Sondrak::getLogFile() })
    {
        Sondrak::getLogFile().deleteFile();
        ASSERT_EQ (::symlink (nowhere.getFullPathName().toRawUTF8(), at.getFullPathName().toRawUTF8()), 0);
        PlainFile::Problem problem = PlainFile::Problem::none;
        EXPECT_EQ (PlainFile::openForAppend (at, &problem), -1);
        EXPECT_EQ (problem, PlainFile::Problem::notPlain);
        {
            juce::AudioPluginFormatManager formats;
            Sondrak scanner (formats);
            scanner.log ("a line");
        }
        EXPECT_FALSE (PlainFile::existsInAnyForm (nowhere)) << at.getFullPathName();
        ::unlink (at.getFullPathName().toRawUTF8());
    }

    // An append creates the file private to the user.
    const int fd = PlainFile::openForAppend (folder.getChildFile ("new.log"));
    ASSERT_GE (fd, 0);
    ::close (fd);
    struct stat info {};
    ASSERT_EQ (::stat (folder.getChildFile ("new.log").getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
}

// A regular file of gigabytes (sparse: it costs the disk nothing) is refused by its size, never
// read, and never copied; one that holds more than its size says is never read past the limit.
TEST (PlainFile, neverReadsOrCopiesPastTheLimit)
{
    const auto folder = freshFolder();
    const auto huge = folder.getChildFile ("huge");
    ASSERT_TRUE (huge.create().wasOk());
    ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), (off_t) 4 << 30), 0);

    juce::MemoryBlock bytes;
    EXPECT_EQ (PlainFile::read (huge, bytes, 1 << 20), PlainFile::Problem::tooLarge);
    EXPECT_EQ (bytes.getSize(), 0u);
    EXPECT_EQ (SafeXml::readFile (huge, 1 << 20, nullptr).problem, SafeXml::Problem::tooLarge);
    EXPECT_FALSE (PlainFile::copy (huge, folder.getChildFile ("copy"), 1 << 20));
    EXPECT_FALSE (folder.getChildFile ("copy").exists());

    // A regular file whose size says 0 but that holds more (as one that grows while it is read):
    // refused as soon as the bytes pass the limit, read whole within one.
    const juce::File saysNothing ("/proc/self/maps");
    ASSERT_TRUE (PlainFile::isPlain (saysNothing));
    ASSERT_EQ (saysNothing.getSize(), 0);
    EXPECT_EQ (PlainFile::read (saysNothing, bytes, 16), PlainFile::Problem::tooLarge);
    EXPECT_EQ (bytes.getSize(), 0u);
    EXPECT_EQ (PlainFile::read (saysNothing, bytes, 16 << 20), PlainFile::Problem::none);
    EXPECT_GT (bytes.getSize(), 16u);

    // Exactly the limit is read; one byte more is not.
    const auto edge = folder.getChildFile ("edge");
    ASSERT_TRUE (edge.replaceWithText (juce::String::repeatedString ("a", 1000)));
    EXPECT_EQ (PlainFile::read (edge, bytes, 1000), PlainFile::Problem::none);
    EXPECT_EQ (bytes.getSize(), 1000u);
    EXPECT_EQ (PlainFile::read (edge, bytes, 999), PlainFile::Problem::tooLarge);
    ASSERT_TRUE (PlainFile::copy (edge, folder.getChildFile ("copy"), 1000));
    EXPECT_EQ (folder.getChildFile ("copy").getSize(), 1000);
    EXPECT_FALSE (PlainFile::copy (edge, folder.getChildFile ("copy"), 1000)) << "a copy never replaces what is there";
}

// The one way we replace a file: a pipe or a link in the way is replaced by the new file (never
// written through), a folder is left as it is, and nothing of the attempt stays behind.
TEST (FileReplace, replacesAPipeOrALinkAndLeavesAFolder)
{
    for (const auto kind : KorvelTest::oddKinds)
    {
        SCOPED_TRACE (KorvelTest::nameOf (kind));
        const auto folder = freshFolder();
        const auto target = folder.getChildFile ("f");
        ASSERT_TRUE (KorvelTest::placeOdd (target, kind));
        // The temporary name itself taken by the same kind of thing.
        ASSERT_TRUE (KorvelTest::placeOdd (folder.getChildFile (".f." + juce::String ((int) ::getpid()) + ".tmp"),
                                           kind == OddKind::folder ? OddKind::pipe : kind));
        const KorvelTest::PipeWatchdog guard (folder, guardMs);

        const auto outcome = FileReplace::write (target, "new", 3);
        if (kind == OddKind::folder)
        {
            EXPECT_EQ (outcome, FileReplace::Outcome::notRenamed);
            EXPECT_TRUE (target.getChildFile ("inside").existsAsFile());
        }
        else
        {
            EXPECT_EQ (outcome, FileReplace::Outcome::done);
            EXPECT_TRUE (PlainFile::isPlain (target) && ! target.isSymbolicLink());
            EXPECT_EQ (KorvelTest::readText (target), "new");
        }
        EXPECT_TRUE (isCharacterDevice ("/dev/zero"));
        EXPECT_TRUE (folder.findChildFiles (juce::File::findFilesAndDirectories, false, ".*.tmp").isEmpty()
                     || kind == OddKind::folder);
        EXPECT_FALSE (guard.tripped());
    }
}

// A lock file that is not a plain file is a lock never taken, reported once: a pipe's open must
// not wait, and a device would be shared with every user of the machine.
TEST (NamedLock, aLockFileThatIsNotAPlainFileIsNeverTaken)
{
    for (const auto kind : KorvelTest::oddKinds)
    {
        SCOPED_TRACE (KorvelTest::nameOf (kind));
        const auto folder = freshFolder();
        ASSERT_TRUE (KorvelTest::placeOdd (folder.getChildFile ("Odd.lock"), kind));
        const KorvelTest::PipeWatchdog guard (folder, guardMs);

        NamedLock lock ("Odd");
        const auto before = Rejected::reportCount();
        EXPECT_FALSE (lock.enter (0));
        EXPECT_FALSE (lock.enter (50));
        EXPECT_FALSE (lock.isHeld());
        EXPECT_EQ (Rejected::reportCount(), before + 1);
        EXPECT_FALSE (guard.tripped());
    }
}

// The browser's category table: ignored and reported, the browser goes on without it.
TEST (CategorizeTable, aTableThatIsNotAPlainFileIsIgnoredAndReported)
{
    for (const auto kind : KorvelTest::oddKinds)
    {
        SCOPED_TRACE (KorvelTest::nameOf (kind));
        const auto folder = freshFolder();
        ASSERT_TRUE (KorvelTest::placeOdd (folder.getChildFile (CategorizeTable::fileName), kind));
        const KorvelTest::PipeWatchdog guard (folder, guardMs);

        const auto before = Rejected::reportCount();
        EXPECT_TRUE (CategorizeTable::readFromDataFolder().empty());
        EXPECT_EQ (Rejected::reportCount(), before + 1);
        EXPECT_FALSE (guard.tripped());
    }
}

// A preset file that is not a plain file is no preset: not listed, and not loaded when named.
TEST (PresetManager, aPresetThatIsNotAPlainFileIsNeitherListedNorLoaded)
{
    for (const auto kind : KorvelTest::oddKinds)
    {
        SCOPED_TRACE (KorvelTest::nameOf (kind));
        const auto folder = freshFolder();
        const auto odd = folder.getChildFile ("presets/Odd.preset");
        ASSERT_TRUE (KorvelTest::placeOdd (odd, kind));
        const KorvelTest::PipeWatchdog guard (folder, guardMs);

        Leader::KorvelAudioProcessor leader;
        auto& presets = leader.getPresetManager();
        ASSERT_TRUE (presets.savePreset ("Good"));
        ASSERT_EQ (presets.getPresets().size(), 1u);
        EXPECT_EQ (presets.getPresets()[0].file.getFileName(), "Good.preset");
        EXPECT_FALSE (presets.loadPreset (odd, false));
        EXPECT_FALSE (guard.tripped());
    }
}

// The scan log, its earlier copy and the ignore list as the scanning client meets them: lines
// are never written through a pipe or a link, a full log moves aside over whatever is in the
// earlier copy's place (a folder there: the log starts afresh), and the client ends.
TEST (Sondrak, aLogOrAnEarlierCopyThatIsNotAPlainFileNeitherBlocksNorGrows)
{
    for (const auto kind : KorvelTest::oddKinds)
    {
        SCOPED_TRACE (KorvelTest::nameOf (kind));
        {
            const auto folder = freshFolder();
            ASSERT_TRUE (KorvelTest::placeOdd (Sondrak::getLogFile(), kind));
            const KorvelTest::PipeWatchdog guard (folder, guardMs);
            juce::AudioPluginFormatManager formats;
            {
                Sondrak scanner (formats);
                scanner.log ("a line");
            }
            EXPECT_FALSE (PlainFile::isPlain (Sondrak::getLogFile()));
            EXPECT_FALSE (guard.tripped());
        }
        {
            const auto folder = freshFolder();
            ASSERT_TRUE (KorvelTest::placeOdd (Sondrak::getEarlierLogFile(), kind));
            const KorvelTest::PipeWatchdog guard (folder, guardMs);
            juce::AudioPluginFormatManager formats;
            {
                Sondrak scanner (formats);
                // Full after the client's start, which trims a long log.
                ASSERT_TRUE (Sondrak::getLogFile().replaceWithText (juce::String::repeatedString ("x", (int) Sondrak::logRestartSize)));
                for (int i = 0; i < 3; ++i)
                    scanner.log ("a line");
            }
            EXPECT_LT (Sondrak::getLogFile().getSize(), Sondrak::logTrimSize);
            EXPECT_TRUE (KorvelTest::readText (Sondrak::getLogFile()).contains ("a line"));
            if (kind == OddKind::folder)
                EXPECT_TRUE (Sondrak::getEarlierLogFile().getChildFile ("inside").existsAsFile());
            else
                EXPECT_GE (Sondrak::getEarlierLogFile().getSize(), Sondrak::logTrimSize);
            EXPECT_FALSE (guard.tripped());
        }
    }
}

// A settings file too large to copy aside (sparse: gigabytes that cost the disk nothing) is moved
// aside whole by the first save, under the settings lock, never copied: nothing large is written.
TEST (Preferences, aFileTooLargeToCopyIsMovedAsideByTheSaveNeverCopied)
{
    const auto folder = freshFolder();
    const auto file = folder.getChildFile ("preferences.vrel");
    ASSERT_TRUE (file.create().wasOk());
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) 4 << 30), 0);
    struct stat original {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &original), 0);
    const auto aside = [&] { return folder.findChildFiles (juce::File::findFiles, false, "preferences.vrel.unreadable*"); };

    {
        Preferences preferences ("preferences.vrel");
        EXPECT_EQ (preferences.tree.getNumProperties(), 0);
        EXPECT_TRUE (aside().isEmpty()) << "moved without the lock";
        EXPECT_EQ ((int) preferences.getOrCreate ("defaultPluginTypeFilter", 1), 1);
    }

    ASSERT_EQ (aside().size(), 1);
    struct stat moved {};
    ASSERT_EQ (::stat (aside()[0].getFullPathName().toRawUTF8(), &moved), 0);
    EXPECT_EQ (moved.st_ino, original.st_ino) << "copied instead of moved";
    EXPECT_LT (file.getSize(), 4096);
    EXPECT_TRUE (KorvelTest::readText (file).contains ("defaultPluginTypeFilter=\"1\""));
}
