/*
 * Tests Preferences, the settings store in preferences.vrel inside the folder KORVEL_DATA_DIR
 * names. The tests cover its exact bytes on disk, writing nothing when a complete file is loaded,
 * setting aside unreadable or hostile files, and merging changes from several instances and
 * processes under the Korvel.Preferences named lock. Several tests re-run this same executable
 * with one disabled test as the child, passing the shared folder and a key through environment
 * variables. Files named held, release and go in the data folder are the handshake between the two
 * processes. A flock wrapper defined here, together with LockWaits, measures how long a host's
 * message thread polls the busy lock.
 */
#include "TestSupport.h"

#include "PluginHost.h"
#include "PluginProcessor.h"
#include "Platform/DataFolder.h"
#include "Platform/FileReplace.h"
#include "Platform/NamedLock.h"
#include "Platform/Invariant.h"
#include "Platform/OddFiles.h"
#include "Platform/SafeXml.h"
#include "Platform/SpawnedProcess.h"
#include "Preferences/Preferences.h"
#include "Preferences/SearchPaths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <csignal>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// Reads the variable on every call, so it follows whatever folder the test or child has set at
// that moment.
juce::File settingsFile() { return juce::File (juce::String::fromUTF8 (std::getenv ("KORVEL_DATA_DIR"))).getChildFile ("preferences.vrel"); }

/** What changes whenever the file is written: in place (the change time, in nanoseconds) or
    replaced by a renamed temporary file (the inode). */
struct WriteStamp
{
    // 0 when stat failed, which the tests use to tell that the file exists at all.
    ino_t inode = 0;
    // Compared to the nanosecond, so a rewrite with the same bytes within the same second still
    // gives a different stamp.
    timespec changed {};

    static WriteStamp of (const juce::File& file)
    {
        struct stat info {};
        WriteStamp stamp;
        if (::stat (file.getFullPathName().toRawUTF8(), &info) == 0)
            stamp = { info.st_ino, info.st_ctim };
        return stamp;
    }

    bool operator== (const WriteStamp& other) const
    {
        return inode == other.inode && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

/** The settings as the file holds them now. */
juce::ValueTree settingsAsWritten()
{
    // Read through SafeXml with the same size limit and root as Preferences. A missing or refused
    // file gives an invalid tree, whose hasProperty is false and whose properties read as empty.
    const auto result = SafeXml::readFile (settingsFile(), Preferences::maxFileBytes, "preferences");
    return result.root != nullptr ? juce::ValueTree::fromXml (*result.root) : juce::ValueTree();
}

juce::Array<juce::File> keptAside (const juce::File& folder)
{
    // The trailing wildcard matches the copy whatever follows its .unreadable suffix.
    return folder.findChildFiles (juce::File::findFiles, false, "preferences.vrel.unreadable*");
}

/** Builds a Preferences on a thread of its own, so that a file the parser would loop on fails
    the test instead of hanging it. Null when the construction did not return. */
std::unique_ptr<Preferences> constructGuarded()
{
    // Same pattern as a guarded parse: shared ownership lets a detached, stuck worker still write
    // somewhere valid. The Preferences is built on the worker thread and handed to the test
    // thread.
    auto made = std::make_shared<std::unique_ptr<Preferences>>();
    auto done = std::make_shared<std::atomic<bool>> (false);
    std::thread worker ([=] { *made = std::make_unique<Preferences> ("preferences.vrel"); *done = true; });
    if (! KorvelTest::PluginHost::waitUntil ([&] { return done->load(); }, 30000))
    {
        worker.detach(); // stuck for good: the process ends with it
        return {};
    }
    worker.join();
    return std::move (*made);
}

/** Counts what is written to the settings file in its folder: each write in place, and each
    file renamed over it. */
class SettingsWrites
{
public:
    // The watch is on the folder, not the file, because a file renamed over the settings file
    // replaces the inode that a watch on the file would follow. IN_NONBLOCK lets count() return
    // when nothing is queued.
    explicit SettingsWrites (const juce::File& folder) : watch (::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC))
    {
        if (watch >= 0)
            ::inotify_add_watch (watch, folder.getFullPathName().toRawUTF8(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~SettingsWrites() { ::close (watch); }

    bool isWatching() const { return watch >= 0; }

    // Returns the total since construction. Each call drains what is queued until read finds
    // nothing and fails.
    int count()
    {
        // Aligned for inotify_event, so the cast of each event is valid.
        alignas (inotify_event) char buffer[16384];
        for (ssize_t length; (length = ::read (watch, buffer, sizeof (buffer))) > 0;)
            for (ssize_t at = 0; at < length;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + at);
                // Events for temporary or pending files in the same folder are ignored. A write in
                // place shows as IN_CLOSE_WRITE and a rename over the file as IN_MOVED_TO, each
                // counted once.
                if (event->len > 0 && juce::String (event->name) == "preferences.vrel")
                    ++writes;
                // Each record is the fixed header followed by len bytes of name, so the next
                // record starts after both.
                at += (ssize_t) sizeof (inotify_event) + event->len;
            }
        return writes;
    }

private:
    const int watch;
    int writes = 0;
};

const char* const childKeyVariable = "KORVEL_TEST_PREFERENCES_KEY";
const char* const sharedFolderVariable = "KORVEL_TEST_SHARED_DATA";
} // namespace

// A Leader in a folder that does not exist yet creates it and writes the three search paths in the
// order 2, 0, 1. The file's whole text must equal JUCE's own rendering of those attributes.
TEST (Preferences, firstLeaderWritesTheSearchPathsInReadOrder)
{
    const auto folder = KorvelTest::freshDataFolder();
    ASSERT_FALSE (folder.exists());
    {
        Leader::KorvelAudioProcessor leader;
    }

    const auto text = KorvelTest::readText (settingsFile());
    ASSERT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<preferences "));
    // Once every CR LF pair is removed, any LF left would be a bare line end.
    EXPECT_EQ (text.replace ("\r\n", "").indexOfChar ('\n'), -1) << "every line ends in CR LF";
    EXPECT_TRUE (text.endsWith ("/>\r\n"));

    const auto p2 = text.indexOf ("pluginSearchPath-2="), p0 = text.indexOf ("pluginSearchPath-0="), p1 = text.indexOf ("pluginSearchPath-1=");
    ASSERT_GE (p2, 0);
    EXPECT_LT (p2, p0);
    EXPECT_LT (p0, p1);

    // Exactly the framework's XML text of those three attributes.
    juce::XmlElement expected ("preferences");
    expected.setAttribute ("pluginSearchPath-2", "");
    expected.setAttribute ("pluginSearchPath-0", "~/.vst;/usr/lib/vst;/usr/local/lib/vst;~/.lxvst;/usr/lib/lxvst;/usr/local/lib/lxvst");
    expected.setAttribute ("pluginSearchPath-1", "~/.vst3;/usr/lib/vst3;/usr/local/lib/vst3");
    EXPECT_EQ (text, expected.toString());
}

// A second Leader reading a complete file must change neither its bytes nor its stamp. The third
// instance's save shows the stamp does notice a write.
TEST (Preferences, aCompleteFileIsLeftByteIdentical)
{
    KorvelTest::freshDataFolder();
    {
        Leader::KorvelAudioProcessor first;
        first.getPreferences().tree.setProperty ("pluginSearchPath-0", "/opt/my vst", nullptr);
    }
    juce::MemoryBlock before, after;
    settingsFile().loadFileAsData (before);
    const auto written = WriteStamp::of (settingsFile());
    ASSERT_NE (written.inode, (ino_t) 0);
    {
        Leader::KorvelAudioProcessor second;
        EXPECT_EQ (second.getModuleManager().getSearchPath (0).toString(), "/opt/my vst");
    }
    settingsFile().loadFileAsData (after);
    EXPECT_EQ (before, after);
    EXPECT_TRUE (WriteStamp::of (settingsFile()) == written) << "loading a complete file wrote it";

    // The stamp does see a write, even one that leaves the same bytes within the same second.
    Preferences third ("preferences.vrel");
    // save writes even though nothing changed, so the bytes stay the same while the stamp must
    // differ.
    ASSERT_TRUE (third.save());
    EXPECT_FALSE (WriteStamp::of (settingsFile()) == written);
}

TEST (Preferences, unreadableOrForeignFilesAreKeptAsideThenReplaced)
{
    // Text that is not XML, and well-formed XML with another root, must both give an empty tree
    // and one copy aside holding exactly the old content.
    for (auto content : { "this is not XML <<<", "<?xml version=\"1.0\"?>\n<other pluginSearchPath-0=\"/x\"/>" })
    {
        const auto folder = KorvelTest::freshDataFolder();
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (settingsFile().replaceWithText (content, false, false, nullptr));

        Preferences preferences ("preferences.vrel");
        EXPECT_EQ (preferences.tree.getNumProperties(), 0) << content;
        const auto aside = folder.findChildFiles (juce::File::findFiles, false, "preferences.vrel.unreadable*");
        ASSERT_EQ (aside.size(), 1) << content;
        EXPECT_EQ (aside[0].loadFileAsString(), content);

        // Reading a key writes the default back, replacing the unreadable file with one holding
        // only that key.
        EXPECT_EQ (preferences.getOrCreate ("defaultPluginTypeFilter", 0).toString(), "0");
        EXPECT_TRUE (KorvelTest::readText (settingsFile()).contains ("<preferences defaultPluginTypeFilter=\"0\"/>"));
    }
}

TEST (Preferences, aFileThatCannotBeWrittenKeepsTheSettingInMemory)
{
    const auto folder = KorvelTest::freshDataFolder();
    // A folder at the file's path makes every write fail. The value is still served from memory,
    // and the folder is left in place rather than moved aside.
    ASSERT_TRUE (settingsFile().createDirectory()); // a folder where the file should be
    Preferences preferences ("preferences.vrel");
    EXPECT_FALSE (preferences.save());
    EXPECT_EQ ((int) preferences.getOrCreate ("defaultPluginTypeFilter", 2), 2);
    EXPECT_TRUE (settingsFile().isDirectory());
}

TEST (SearchPaths, expandsTheHomeFolderAndDropsRelativeEntries)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    // The relative entry and the empty entry are dropped, and a bare ~ becomes the home folder,
    // leaving 3 paths.
    const auto path = SearchPaths::expand ("~/.vst;/usr/lib/vst; relative/dir ;;~");
    ASSERT_EQ (path.getNumPaths(), 3);
    EXPECT_EQ (path[0].getFullPathName(), home + "/.vst");
    EXPECT_EQ (path[1].getFullPathName(), "/usr/lib/vst");
    EXPECT_EQ (path[2].getFullPathName(), home);
    EXPECT_EQ (SearchPaths::defaultFor (2), "");
}

TEST (Preferences, hostileFilesGiveTheDefaultsAndAreKeptAside)
{
    const juce::String declaration ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n");
    const auto bytesOf = [] (const juce::String& text) { return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()); };
    juce::MemoryBlock huge = bytesOf (declaration + "<preferences pluginSearchPath-0=\"/x\"/>");
    // One byte past maxFileBytes. From byte 60 on, the block is filled with spaces instead of the
    // zeros setSize leaves.
    huge.setSize ((size_t) Preferences::maxFileBytes + 1, true);
    std::memset (static_cast<char*> (huge.getData()) + 60, ' ', huge.getSize() - 60);

    const struct
    {
        const char* what;
        juce::MemoryBlock bytes;
    } cases[] = {
        { "instruction then text in the root", bytesOf ("<preferences a=\"1\"><?x?>t</preferences>") },
        { "instruction before the root", bytesOf (declaration + "<?x?><preferences pluginSearchPath-0=\"/x\"/>") },
        { "larger than any settings file", huge },
        { "nested a million levels", bytesOf (declaration + "<preferences>" + juce::String::repeatedString ("<a>", 1000000)) },
        { "DOCTYPE and ENTITY", bytesOf ("<!DOCTYPE preferences [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
                                         "<preferences pluginSearchPath-0=\"&b;\"/>") },
        { "not UTF-8", [&] { auto b = bytesOf (declaration + "<preferences pluginSearchPath-0=\"/x\"/>"); static_cast<char*> (b.getData())[70] = (char) 0xff; return b; }() },
        { "UTF-16 with its byte-order mark", [] { juce::MemoryOutputStream out; out.writeShort ((short) 0xfeff);
                                                  // Each character goes out as one 16-bit unit after
                                                  // the mark, so the bytes hold NULs and are not UTF-8
                                                  // text.
                                                  for (auto c : juce::String ("<preferences a=\"1\"/>")) out.writeShort ((short) c);
                                                  return out.getMemoryBlock(); }() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto folder = KorvelTest::freshDataFolder();
        ASSERT_TRUE (folder.createDirectory());
        // Each case starts from a fresh folder, so exactly one copy aside can be counted.
        ASSERT_TRUE (settingsFile().replaceWithData (c.bytes.getData(), c.bytes.getSize()));

        auto preferences = constructGuarded();
        ASSERT_NE (preferences, nullptr) << "reading the file never returned";
        EXPECT_EQ (preferences->tree.getNumProperties(), 0);
        EXPECT_EQ (preferences->tree.getNumChildren(), 0);

        const auto aside = keptAside (folder);
        ASSERT_EQ (aside.size(), 1);
        juce::MemoryBlock copy;
        ASSERT_TRUE (aside[0].loadFileAsData (copy));
        // The copy must be the file's bytes unchanged, even for a file larger than the limit.
        EXPECT_TRUE (copy == c.bytes) << "the copy aside differs from the file";

        // The defaults are written back as keys are read, and the copy stays alone.
        EXPECT_EQ (preferences->getOrCreate ("pluginSearchPath-1", SearchPaths::defaultFor (1)).toString(), SearchPaths::defaultFor (1));
        EXPECT_EQ (settingsAsWritten()["pluginSearchPath-1"].toString(), SearchPaths::defaultFor (1));
        // The broken file was already replaced, so writing the default does not set a second copy
        // aside.
        EXPECT_EQ (keptAside (folder).size(), 1);
    }

    // The Leader's construction reads the same file without hanging (it ran forever before).
    const auto folder = KorvelTest::freshDataFolder();
    ASSERT_TRUE (folder.createDirectory());
    // The markup from the first case is given to a full Leader. Its search path 1 must come out as
    // the expanded default.
    ASSERT_TRUE (settingsFile().replaceWithText ("<preferences a=\"1\"><?x?>t</preferences>", false, false, nullptr));
    {
        Leader::KorvelAudioProcessor leader;
        EXPECT_EQ (leader.getModuleManager().getSearchPath (1).toString(), SearchPaths::expand (SearchPaths::defaultFor (1)).toString());
    }
}

TEST (Preferences, aByteOrderMarkIsReadAndTheFileLeftAlone)
{
    const auto folder = KorvelTest::freshDataFolder();
    ASSERT_TRUE (folder.createDirectory());
    juce::MemoryOutputStream bytes;
    bytes.write ("\xef\xbb\xbf", 3);
    bytes << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<preferences pluginSearchPath-0=\"/opt/my vst\"/>\r\n";
    ASSERT_TRUE (settingsFile().replaceWithData (bytes.getData(), bytes.getDataSize()));
    // The stamp taken here must survive the load: a byte-order mark alone is no reason to rewrite
    // or set aside the file.
    const auto written = WriteStamp::of (settingsFile());

    Preferences preferences ("preferences.vrel");
    EXPECT_EQ (preferences.getOrCreate ("pluginSearchPath-0", "").toString(), "/opt/my vst");
    EXPECT_TRUE (WriteStamp::of (settingsFile()) == written);
    EXPECT_TRUE (keptAside (folder).isEmpty());
}

TEST (Preferences, twoInstancesKeepEachOthersChanges)
{
    KorvelTest::freshDataFolder();
    // Two owners of the same file in one process. Each setProperty is written at once, as the
    // reads straight after show.
    Preferences first ("preferences.vrel"), second ("preferences.vrel");

    first.tree.setProperty ("pluginSearchPath-0", "/first", nullptr);
    second.tree.setProperty ("defaultPluginTypeFilter", 2, nullptr);
    EXPECT_EQ (settingsAsWritten()["pluginSearchPath-0"].toString(), "/first");
    EXPECT_EQ (settingsAsWritten()["defaultPluginTypeFilter"].toString(), "2");

    // Each sees the other's change when it next reads.
    EXPECT_EQ (first.getOrCreate ("defaultPluginTypeFilter", 0).toString(), "2");
    EXPECT_EQ (second.getOrCreate ("pluginSearchPath-0", "").toString(), "/first");

    // A removal by one and a category table added by the other.
    second.tree.removeProperty ("pluginSearchPath-0", nullptr);
    juce::ValueTree category ("category");
    category.setProperty ("name", "Mine", nullptr);
    first.tree.getOrCreateChildWithName ("categories", nullptr).appendChild (category, nullptr);

    const auto written = settingsAsWritten();
    EXPECT_FALSE (written.hasProperty ("pluginSearchPath-0"));
    EXPECT_EQ (written["defaultPluginTypeFilter"].toString(), "2");
    ASSERT_EQ (written.getChildWithName ("categories").getNumChildren(), 1);
    EXPECT_EQ (written.getChildWithName ("categories").getChild (0)["name"].toString(), "Mine");

    // The one that saved last took in the other's removal as it merged; the other reads it all.
    EXPECT_TRUE (first.tree.isEquivalentTo (written));
    EXPECT_FALSE (first.refresh()) << "nothing new to take in";
    EXPECT_TRUE (second.refresh());
    EXPECT_TRUE (second.tree.isEquivalentTo (written));
}

TEST (Preferences, aBusyLockDelaysAChangeAndLosesNothing)
{
    KorvelTest::freshDataFolder();
    Preferences preferences ("preferences.vrel");
    // Another lock object of the same name stands in for another writer. enter (0) only tries and
    // does not wait.
    NamedLock other ("Korvel.Preferences");
    ASSERT_TRUE (other.enter (0));

    // Not waited for: the change stays in memory and the writer thread writes it later.
    preferences.tree.setProperty ("pluginSearchPath-0", "/held", nullptr);
    // The change stays pending in memory, and the file does not have it yet.
    EXPECT_TRUE (preferences.hasUnwrittenChanges());
    EXPECT_FALSE (settingsAsWritten().hasProperty ("pluginSearchPath-0"));
    EXPECT_EQ (preferences.tree["pluginSearchPath-0"].toString(), "/held");

    // A later change joins it, whether the lock is free by then or not.
    other.exit();
    preferences.tree.setProperty ("defaultPluginTypeFilter", 1, nullptr);
    // Once the lock is free, the pending key and the new one reach the file together.
    EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([] { return settingsAsWritten()["defaultPluginTypeFilter"].toString() == "1"; }, 30000));
    EXPECT_EQ (settingsAsWritten()["pluginSearchPath-0"].toString(), "/held");
    EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return ! preferences.hasUnwrittenChanges(); }, 30000));

    // A change still waiting when the owner goes is written once the lock is free.
    {
        Preferences last ("preferences.vrel");
        // The lock is taken again before the change, so the change is still pending when last is
        // destroyed at the closing brace.
        ASSERT_TRUE (other.enter (0));
        last.tree.setProperty ("pluginSearchPath-2", "/last", nullptr);
    }
    EXPECT_FALSE (settingsAsWritten().hasProperty ("pluginSearchPath-2"));
    other.exit();
    // The write happens after the owner is gone and the lock is released.
    EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([] { return settingsAsWritten()["pluginSearchPath-2"].toString() == "/last"; }, 30000));
    EXPECT_EQ (settingsAsWritten()["pluginSearchPath-0"].toString(), "/held");
}

namespace
{
const char* const holdVariable = "KORVEL_TEST_PREFERENCES_HOLD";

/** Another process that holds the settings lock from start until release(). Given a key, it
    writes that key into the file just before it lets go, as a writer that held the lock does. */
class LockHolder
{
public:
    // The environment variables are set only around start, so the child inherits them and this
    // process does not keep them. The held file appears once the child owns the lock.
    bool start (const char* keyWrittenBeforeRelease = nullptr)
    {
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
        DataFolder::get().getChildFile ("held").deleteFile();
        DataFolder::get().getChildFile ("release").deleteFile();
        ::setenv (sharedFolderVariable, DataFolder::get().getFullPathName().toRawUTF8(), 1);
        ::setenv (holdVariable, keyWrittenBeforeRelease != nullptr ? keyWrittenBeforeRelease : "", 1);
        const bool started = child.start ({ self, "--gtest_also_run_disabled_tests", "--gtest_filter=PreferencesLockHolder.DISABLED_holdsTheSettingsLock" });
        ::unsetenv (holdVariable);
        ::unsetenv (sharedFolderVariable);
        return started && KorvelTest::PluginHost::waitUntil ([] { return DataFolder::get().getChildFile ("held").exists(); }, 30000);
    }

    /** Returns once the holder has ended, and with it its lock. */
    bool release()
    {
        // Creating release ends the holder's wait. Success needs it to exit within 30 seconds with
        // code 0, so a failed assertion in the holder shows up here.
        return DataFolder::get().getChildFile ("release").create().wasOk() && child.waitForExit (30000) && child.exitedNormally()
            && child.getExitCode() == 0;
    }

    /** The value the holder writes for its key. */
    static constexpr const char* value = "from the holder";

private:
    SpawnedProcess child;
};
} // namespace

// The other process of the tests below.
TEST (PreferencesLockHolder, DISABLED_holdsTheSettingsLock)
{
    const char* shared = std::getenv (sharedFolderVariable);
    const char* key = std::getenv (holdVariable);
    // Run directly, without a parent setting the variables, this test does nothing.
    if (shared == nullptr || key == nullptr)
        GTEST_SKIP();
    ::setenv ("KORVEL_DATA_DIR", shared, 1);
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);

    NamedLock lock ("Korvel.Preferences");
    ASSERT_TRUE (lock.enter (30000));
    ASSERT_TRUE (DataFolder::get().getChildFile ("held").create().wasOk());
    const auto release = DataFolder::get().getChildFile ("release");
    // A guard against a test that hangs, not a time the test waits for.
    const auto start = juce::Time::getMillisecondCounter();
    // Polls every 5 ms for release, for at most 120 s.
    while (! release.exists() && juce::Time::getMillisecondCounter() - start < 120000)
        juce::Thread::sleep (5);

    // The key is written with FileReplace while the lock is still held, as a real writer would.
    // The waiting instance must then merge into this file rather than overwrite it.
    if (*key != 0)
    {
        auto settings = settingsAsWritten();
        if (! settings.isValid())
            settings = juce::ValueTree ("preferences");
        settings.setProperty (key, LockHolder::value, nullptr);
        const auto text = settings.toXmlString();
        ASSERT_EQ (FileReplace::write (settingsFile(), text.toRawUTF8(), text.getNumBytesAsUTF8()), FileReplace::Outcome::done);
    }
    lock.exit();
}

TEST (Preferences, aChangeMadeWhileAnotherProcessHoldsTheLockIsWrittenOnceItIsFree)
{
    KorvelTest::freshDataFolder();
    {
        // Destroyed at once, leaving the file as an earlier instance wrote it.
        Preferences earlier ("preferences.vrel"); // the file, as an earlier instance left it
    }

    // Freed while the instance lives: its change is written then, not with some later one, and
    // merged into the file as the holder left it.
    {
        LockHolder holder;
        ASSERT_TRUE (holder.start ("holdersKey"));
        Preferences preferences ("preferences.vrel");
        preferences.tree.setProperty ("pluginSearchPath-0", "/while held", nullptr);
        EXPECT_TRUE (preferences.hasUnwrittenChanges());
        preferences.tree.setProperty ("defaultPluginTypeFilter", 2, nullptr);
        // Both changes wait behind the holder's lock.
        EXPECT_FALSE (settingsAsWritten().hasProperty ("pluginSearchPath-0"));
        ASSERT_TRUE (holder.release());

        EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return ! preferences.hasUnwrittenChanges(); }, 30000))
            << "not written once the lock was free";
        EXPECT_EQ (settingsAsWritten()["pluginSearchPath-0"].toString(), "/while held");
        // The holder's key survives, so the pending write merged into the file instead of
        // replacing it.
        EXPECT_EQ (settingsAsWritten()["holdersKey"].toString(), LockHolder::value);
        EXPECT_EQ (preferences.tree["pluginSearchPath-0"].toString(), "/while held");
        EXPECT_TRUE (preferences.refresh());
        EXPECT_EQ (preferences.tree["holdersKey"].toString(), LockHolder::value);
    }
    EXPECT_EQ (settingsAsWritten()["pluginSearchPath-0"].toString(), "/while held") << "after the instance was destroyed";
    EXPECT_EQ (settingsAsWritten()["defaultPluginTypeFilter"].toString(), "2");

    // Destroyed on a host's thread while the lock is held: it returns at once (this thread runs no
    // message loop meanwhile), and the change is written once the lock is free.
    {
        LockHolder holder;
        ASSERT_TRUE (holder.start());
        auto preferences = std::make_unique<Preferences> ("preferences.vrel");
        preferences->tree.setProperty ("pluginSearchPath-1", "/held at the end", nullptr);
        EXPECT_TRUE (preferences->hasUnwrittenChanges());
        // The holder is released only after this join. A destructor that waited for the lock would
        // therefore block until the holder's own 120-second guard ran out.
        std::thread host ([&] { preferences.reset(); });
        host.join();

        // Another owner made meanwhile sees what waits, before it is written.
        EXPECT_EQ (Preferences ("preferences.vrel").tree["pluginSearchPath-1"].toString(), "/held at the end");
        EXPECT_FALSE (settingsAsWritten().hasProperty ("pluginSearchPath-1"));
        EXPECT_TRUE (holder.release());
    }
    EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([] { return settingsAsWritten()["pluginSearchPath-1"].toString() == "/held at the end"; }, 30000));
    EXPECT_EQ (settingsAsWritten()["pluginSearchPath-0"].toString(), "/while held");
    EXPECT_EQ (settingsAsWritten()["holdersKey"].toString(), LockHolder::value);
}

namespace
{
const char* const endingVariable = "KORVEL_TEST_PREFERENCES_ENDING";

/** How long the message thread polled the settings lock while it stayed busy: the time between
    one refused attempt and the next on the same descriptor, as a wait for the lock makes them
    (an attempt that is refused once and given up waits for nothing). */
struct LockWaits
{
    // Only attempts made on the thread that called start are counted.
    static std::atomic<pthread_t> watched;
    static std::atomic<bool> watching;
    static std::mutex mutex;
    static double waitedMs;
    static int lastFd;
    // Time of the last attempt on lastFd, taken with a monotonic clock.
    static std::chrono::steady_clock::time_point lastRefused;

    static void start()
    {
        const std::lock_guard<std::mutex> guard (mutex);
        watched = ::pthread_self();
        waitedMs = 0;
        lastFd = -1;
        watching = true;
    }

    static double stop()
    {
        // Cleared before taking the mutex, so attempts from here on return early while the total
        // is read.
        watching = false;
        const std::lock_guard<std::mutex> guard (mutex);
        return waitedMs;
    }

    static bool isSettingsLock (int fd)
    {
        char path[4096];
        // readlink writes no terminating NUL, so only length bytes are used. The link names the
        // file behind the descriptor, which picks out the settings lock among all flock calls.
        const auto length = ::readlink (("/proc/self/fd/" + std::to_string (fd)).c_str(), path, sizeof (path) - 1);
        return length > 0 && juce::String::fromUTF8 (path, (int) length).endsWith ("/Korvel.Preferences.lock");
    }

    static void noteAttempt (int fd, bool refused)
    {
        // The cheap checks come first, so the /proc lookup runs only for the watched thread.
        if (! watching || ! ::pthread_equal (::pthread_self(), watched.load()) || ! isSettingsLock (fd))
            return;
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard<std::mutex> guard (mutex);
        // A poll comes a few milliseconds after the last; a new attempt of its own much later.
        if (fd == lastFd && now - lastRefused < std::chrono::milliseconds (50))
            waitedMs += std::chrono::duration<double, std::milli> (now - lastRefused).count();
        // A successful attempt resets lastFd, so the next refusal begins a new series.
        lastFd = refused ? fd : -1;
        lastRefused = now;
    }
};

std::atomic<pthread_t> LockWaits::watched {};
std::atomic<bool> LockWaits::watching { false };
std::mutex LockWaits::mutex;
double LockWaits::waitedMs = 0;
int LockWaits::lastFd = -1;
std::chrono::steady_clock::time_point LockWaits::lastRefused;

/** The settings files of pending changes beside the file. */
juce::Array<juce::File> pendingFiles()
{
    return settingsFile().getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false, "preferences.vrel.pending-*");
}

const juce::StringArray leaderKeys { "pluginSearchPath-2", "pluginSearchPath-0", "pluginSearchPath-1" };

bool holdsTheLeadersKeys (const juce::ValueTree& settings)
{
    for (const auto& key : leaderKeys)
        if (! settings.hasProperty (juce::Identifier (key)))
            return false;
    return true;
}
} // namespace

// The locks of the plug-in libraries the tests load as well: the executable's symbol comes first.
extern "C" int flock (int fd, int operation)
{
    // RTLD_NEXT finds the next flock in lookup order, the C library's, so every call still takes
    // the real lock.
    static const auto real = reinterpret_cast<int (*) (int, int)> (::dlsym (RTLD_NEXT, "flock"));
    const int result = real (fd, operation);
    // noteAttempt runs readlink and takes a mutex, either of which may change errno. flock's own
    // error is kept and restored before returning.
    const int error = errno;
    // Only non-blocking exclusive attempts are noted, which is how a poll for the lock shows up.
    if ((operation & LOCK_EX) != 0 && (operation & LOCK_NB) != 0)
        LockWaits::noteAttempt (fd, result != 0 && error == EWOULDBLOCK);
    errno = error;
    return result;
}

TEST (Preferences, projectsOpenAndCloseWithoutWaitingForTheBusyLock)
{
    for (const auto& plugin : { KorvelTest::leaderVst3(), KorvelTest::leaderVst2(), KorvelTest::followerVst3(), KorvelTest::followerVst2() })
    {
        SCOPED_TRACE (plugin.getFileName().toStdString());
        // No settings yet: the first instance makes the file, a Leader its search paths too.
        KorvelTest::freshDataFolder();
        // The holder creates its held file in the data folder, so the folder must exist before it
        // starts.
        ASSERT_TRUE (DataFolder::ensure());
        LockHolder holder;
        ASSERT_TRUE (holder.start ("holdersKey"));

        LockWaits::start();
        {
            // Five instances stand for a project opened and then closed while another process
            // holds the lock.
            std::vector<std::unique_ptr<KorvelTest::PluginHost>> project;
            for (int i = 0; i < 5; ++i)
            {
                juce::String error;
                project.push_back (KorvelTest::PluginHost::load (plugin, error));
                ASSERT_NE (project.back(), nullptr) << error;
            }
            // Instances are unloaded in reverse order of loading.
            while (! project.empty())
                project.pop_back();
        }
        const auto waited = LockWaits::stop();
        // Up to 250 ms of polling in total across loading and unloading all five is allowed.
        EXPECT_LE (waited, 250.0) << "ms the host's message thread waited for the settings lock";
        // No instance could take the lock, so none created the file.
        EXPECT_FALSE (settingsFile().exists());

        ASSERT_TRUE (holder.release());
        // Written once the lock is free, into the file as the holder left it: by the library's
        // writer thread while it stays loaded (a VST3 here), else from the file of pending
        // changes that its unloading left (a VST2), by the next instance.
        juce::String error;
        const auto next = KorvelTest::PluginHost::load (plugin, error);
        ASSERT_NE (next, nullptr) << error;
        const bool leader = plugin.getFileName().contains ("Leader");
        // Done means no pending file is left and, for a Leader, all three search paths are in the
        // file. The holder's key must survive the merge as well.
        EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return pendingFiles().isEmpty() && (! leader || holdsTheLeadersKeys (settingsAsWritten())); }, 30000))
            << KorvelTest::readText (settingsFile());
        EXPECT_EQ (settingsAsWritten()["holdersKey"].toString(), LockHolder::value);
    }
}

// The process that ends while the lock is busy: a Leader loaded into a project and removed.
TEST (PreferencesEnding, DISABLED_loadsAndRemovesALeaderThenEnds)
{
    const char* shared = std::getenv (endingVariable);
    if (shared == nullptr)
        GTEST_SKIP();
    ::setenv ("KORVEL_DATA_DIR", shared, 1);
    // What it says, up to its very end, goes where the test reads it.
    const int output = ::open (juce::File (shared).getSiblingFile ("ending.log").getFullPathName().toRawUTF8(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE (output, 0);
    ::dup2 (output, STDERR_FILENO);
    juce::String error;
    auto leader = KorvelTest::PluginHost::load (KorvelTest::leaderVst3(), error);
    ASSERT_NE (leader, nullptr) << error;
    // Unloading the Leader while the lock is busy is what leaves its change for the next process.
    leader.reset();
}

TEST (Preferences, aChangeLeftByAProcessThatEndedWhileTheLockWasBusyIsWrittenByTheNext)
{
    KorvelTest::freshDataFolder();
    ASSERT_TRUE (DataFolder::ensure());
    juce::XmlElement earlier ("preferences");
    earlier.setAttribute ("earlierKey", "from an earlier process");
    earlier.setAttribute ("pluginSearchPath-0", "/opt/my vst");
    ASSERT_TRUE (settingsFile().replaceWithText (earlier.toString(), false, false, "\r\n"));

    LockHolder holder;
    ASSERT_TRUE (holder.start ("holdersKey"));
    {
        const auto log = DataFolder::get().getSiblingFile ("ending.log");
        SpawnedProcess child;
        ::setenv (endingVariable, DataFolder::get().getFullPathName().toRawUTF8(), 1);
        const bool started = child.start ({ juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                            "--gtest_also_run_disabled_tests", "--gtest_filter=PreferencesEnding.DISABLED_loadsAndRemovesALeaderThenEnds" });
        ::unsetenv (endingVariable);
        ASSERT_TRUE (started) << child.getStartError();
        ASSERT_TRUE (child.waitForExit (120000));
        EXPECT_TRUE (child.exitedNormally());
        EXPECT_EQ (child.getExitCode(), 0);
        const auto said = KorvelTest::readText (log);
        // The log must name the kept change and the key it holds, in that order.
        EXPECT_TRUE (said.contains ("kept for the next process")) << said;
        EXPECT_TRUE (said.fromFirstOccurrenceOf ("kept for the next process", false, false).contains ("pluginSearchPath-1")) << said;
    }
    // Exactly one pending file is left, and its key is not yet in the file.
    ASSERT_EQ (pendingFiles().size(), 1);
    EXPECT_FALSE (settingsAsWritten().hasProperty ("pluginSearchPath-1"));
    ASSERT_TRUE (holder.release());

    // The next process merges it when its first instance comes, a Follower that sets no key.
    juce::String error;
    // The Follower sets no key itself, so any Leader key in the file can only come from the
    // pending file.
    auto follower = KorvelTest::PluginHost::load (KorvelTest::followerVst3(), error);
    ASSERT_NE (follower, nullptr) << error;
    EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([] { return pendingFiles().isEmpty(); }, 30000));
    const auto written = settingsAsWritten();
    EXPECT_TRUE (holdsTheLeadersKeys (written)) << KorvelTest::readText (settingsFile());
    EXPECT_EQ (written["pluginSearchPath-0"].toString(), "/opt/my vst");
    // The merge adds to the file as the earlier process and the holder left it, dropping neither
    // of their keys.
    EXPECT_EQ (written["earlierKey"].toString(), "from an earlier process");
    EXPECT_EQ (written["holdersKey"].toString(), LockHolder::value);
}

TEST (Preferences, pendingChangesAreCheckedAsOutsideInputAndNothingElseIsLost)
{
    const auto bytesOf = [] (const juce::String& text) { return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()); };
    juce::MemoryBlock huge = bytesOf ("<pendingSettings><key name=\"a\" value=\"");
    huge.setSize ((size_t) Preferences::maxFileBytes + 1, true);
    const struct
    {
        const char* what;
        juce::MemoryBlock bytes;
    } cases[] = {
        { "not XML", bytesOf ("<<<not xml") },
        { "another root", bytesOf ("<preferences defaultPluginTypeFilter=\"1\"/>") },
        { "a key that is no name", bytesOf ("<pendingSettings><key name=\"a b\" value=\"1\"/></pendingSettings>") },
        { "a key without a name", bytesOf ("<pendingSettings><key value=\"1\"/></pendingSettings>") },
        { "an element of another kind", bytesOf ("<pendingSettings><script/></pendingSettings>") },
        { "children of another type", bytesOf ("<pendingSettings><children type=\"categories\"><x/></children></pendingSettings>") },
        { "larger than any settings file", huge },
        { "a DOCTYPE", bytesOf ("<!DOCTYPE p [<!ENTITY a \"aaaa\">]><pendingSettings><key name=\"a\" value=\"&a;\"/></pendingSettings>") },
    };

    const auto prepare = [] (const juce::MemoryBlock* hostile, int oddKind) -> juce::File
    {
        const auto folder = KorvelTest::freshDataFolder();
        if (! folder.createDirectory())
            return {};
        juce::XmlElement earlier ("preferences");
        earlier.setAttribute ("earlierKey", "kept");
        earlier.setAttribute ("defaultPluginTypeFilter", 2);
        settingsFile().replaceWithText (earlier.toString(), false, false, "\r\n");
        // A good one beside it, left by another ended process.
        Preferences::Changes left;
        // A std::nullopt value marks a key to remove. A correct merge therefore sets
        // pluginSearchPath-0 and removes defaultPluginTypeFilter.
        left.keys["pluginSearchPath-0"] = std::string ("/left by an ended process");
        left.keys["defaultPluginTypeFilter"] = std::nullopt;
        const auto text = left.toText();
        folder.getChildFile ("preferences.vrel.pending-12-ab").replaceWithData (text.data(), text.size());
        // One whose name is no writer's: never read nor touched.
        folder.getChildFile ("preferences.vrel.pending-mine").replaceWithText ("<<<");
        const auto bad = folder.getChildFile ("preferences.vrel.pending-13-cd");
        if (hostile != nullptr)
            bad.replaceWithData (hostile->getData(), hostile->getSize());
        else
            KorvelTest::placeOdd (bad, KorvelTest::oddKinds[oddKind]);
        return bad;
    };
    const auto check = [] (const juce::File& bad)
    {
        // Merging happens while the Preferences is built, guarded against a loop on the bad file.
        auto preferences = constructGuarded();
        ASSERT_NE (preferences, nullptr) << "merging never returned";
        const auto written = settingsAsWritten();
        EXPECT_EQ (written["earlierKey"].toString(), "kept");
        EXPECT_EQ (written["pluginSearchPath-0"].toString(), "/left by an ended process");
        EXPECT_FALSE (written.hasProperty ("defaultPluginTypeFilter"));
        // Exactly two properties: earlierKey and the good file's path. The bad file added nothing
        // and the removal took effect.
        EXPECT_EQ (written.getNumProperties(), 2);
        EXPECT_TRUE (preferences->tree.isEquivalentTo (written));
        EXPECT_FALSE (bad.getParentDirectory().getChildFile ("preferences.vrel.pending-12-ab").exists());
        // A symbolic link counts too, since some odd kinds are placed as links that exists() would
        // not follow.
        EXPECT_FALSE (bad.exists() || bad.isSymbolicLink()) << "the refused one is still where the next merge reads it";
        EXPECT_TRUE (bad.getSiblingFile (bad.getFileName() + ".unreadable").exists()
                     || bad.getSiblingFile (bad.getFileName() + ".unreadable").isSymbolicLink())
            << "the refused one is not kept for the user";
        EXPECT_TRUE (bad.getSiblingFile ("preferences.vrel.pending-mine").existsAsFile());
    };

    const auto refusedBefore = Rejected::reportCount();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        check (prepare (&c.bytes, 0));
    }
    for (int kind = 0; kind < (int) std::size (KorvelTest::oddKinds); ++kind)
    {
        SCOPED_TRACE (KorvelTest::nameOf (KorvelTest::oddKinds[kind]));
        check (prepare (nullptr, kind));
    }
    // At least one rejection report is expected for each bad pending file.
    EXPECT_GE (Rejected::reportCount() - refusedBefore, (int) std::size (cases) + (int) std::size (KorvelTest::oddKinds));
}

// Run in eight processes at once by eightProcessesStartingAtOnceNeverLoseAKey: reads the search
// paths as a Leader does, then sets a key of its own.
TEST (PreferencesChild, DISABLED_readsThePathsAndSetsItsOwnKey)
{
    const char* shared = std::getenv (sharedFolderVariable);
    const char* key = std::getenv (childKeyVariable);
    if (shared == nullptr || key == nullptr)
        GTEST_SKIP();
    ::setenv ("KORVEL_DATA_DIR", shared, 1);

    const auto go = DataFolder::get().getChildFile ("go");
    // All eight children wait for go, so they reach the file at nearly the same moment instead of
    // one after another as they start.
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return go.exists(); }, 30000));

    Preferences preferences ("preferences.vrel");
    // Same order as a Leader: format 2, then 0, then 1.
    for (int formatIndex : { 2, 0, 1 })
        preferences.getOrCreate ("pluginSearchPath-" + juce::String (formatIndex), SearchPaths::defaultFor (formatIndex));
    preferences.tree.setProperty (key, key, nullptr);
    EXPECT_EQ (preferences.getOrCreate (key, "").toString(), key);
}

TEST (Preferences, eightProcessesStartingAtOnceNeverLoseAKey)
{
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    constexpr int processes = 8;

    for (int round = 0; round < 25; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        const auto folder = KorvelTest::freshDataFolder();
        ASSERT_TRUE (folder.createDirectory());
        // Every other round starts from a user's own VST folder, the others from no file at all.
        const bool userFolder = round % 2 == 0;
        if (userFolder)
        {
            juce::XmlElement saved ("preferences");
            saved.setAttribute ("pluginSearchPath-0", "/opt/my vst");
            ASSERT_TRUE (settingsFile().replaceWithText (saved.toString(), false, false, "\r\n"));
        }

        std::vector<std::unique_ptr<SpawnedProcess>> children;
        ::setenv (sharedFolderVariable, folder.getFullPathName().toRawUTF8(), 1);
        for (int i = 0; i < processes; ++i)
        {
            ::setenv (childKeyVariable, ("child" + std::to_string (i)).c_str(), 1);
            children.push_back (std::make_unique<SpawnedProcess>());
            ASSERT_TRUE (children.back()->start ({ self, "--gtest_also_run_disabled_tests",
                                                   "--gtest_filter=PreferencesChild.DISABLED_readsThePathsAndSetsItsOwnKey" }))
                << children.back()->getStartError();
        }
        ::unsetenv (childKeyVariable);
        ::unsetenv (sharedFolderVariable);
        // Created only after all eight are running.
        ASSERT_TRUE (folder.getChildFile ("go").create().wasOk());

        for (auto& child : children)
        {
            ASSERT_TRUE (child->waitForExit (120000));
            EXPECT_TRUE (child->exitedNormally());
            EXPECT_EQ (child->getExitCode(), 0);
        }

        // What a child could not write before it ended waits beside the file for the next.
        Preferences next ("preferences.vrel");
        EXPECT_TRUE (pendingFiles().isEmpty());
        const auto written = settingsAsWritten();
        ASSERT_TRUE (written.isValid()) << KorvelTest::readText (settingsFile());
        for (int i = 0; i < processes; ++i)
            EXPECT_EQ (written["child" + juce::String (i)].toString(), "child" + juce::String (i)) << KorvelTest::readText (settingsFile());
        EXPECT_EQ (written["pluginSearchPath-0"].toString(), userFolder ? juce::String ("/opt/my vst") : SearchPaths::defaultFor (0));
        EXPECT_EQ (written["pluginSearchPath-1"].toString(), SearchPaths::defaultFor (1));
        EXPECT_TRUE (written.hasProperty ("pluginSearchPath-2"));
        // One key from each child plus the three search paths, and nothing else.
        EXPECT_EQ (written.getNumProperties(), processes + 3);
        // A copy aside would mean some process took a file in the middle of being written for
        // unreadable.
        EXPECT_TRUE (keptAside (folder).isEmpty()) << "a process read a partial file";
        // Names starting with a dot and the file's name must all be gone once the processes end.
        EXPECT_TRUE (folder.findChildFiles (juce::File::findFiles, false, ".preferences.vrel.*").isEmpty());
    }
}

// A file holding every key a Leader would write needs no write at all. After that, one change must
// cause exactly one write of the whole file.
TEST (Preferences, loadingACompleteFileWritesNothingAndAChangeWritesOnce)
{
    const auto folder = KorvelTest::freshDataFolder();
    ASSERT_TRUE (folder.createDirectory());
    juce::XmlElement complete ("preferences");
    complete.setAttribute ("pluginSearchPath-2", "");
    complete.setAttribute ("pluginSearchPath-0", "/opt/my vst");
    complete.setAttribute ("pluginSearchPath-1", SearchPaths::defaultFor (1));
    complete.setAttribute ("defaultPluginTypeFilter", 2);
    complete.createNewChildElement ("categories")->createNewChildElement ("category")->setAttribute ("name", "Mine");
    ASSERT_TRUE (settingsFile().replaceWithText (complete.toString(), false, false, "\r\n"));

    // Watching starts only after the file is in place, so the setup write is not counted.
    SettingsWrites writes (folder);
    ASSERT_TRUE (writes.isWatching());
    {
        Leader::KorvelAudioProcessor first, second;
        EXPECT_EQ (first.getModuleManager().getSearchPath (0).toString(), "/opt/my vst");
        EXPECT_EQ (second.getPreferences().getOrCreate ("defaultPluginTypeFilter", 0).toString(), "2");
    }
    // Two Leaders loading and reading the complete file left no write or rename of it.
    EXPECT_EQ (writes.count(), 0);

    // One change, one write of the whole file (not one per key).
    Preferences preferences ("preferences.vrel");
    preferences.tree.setProperty ("defaultPluginTypeFilter", 1, nullptr);
    EXPECT_EQ (writes.count(), 1);
    EXPECT_EQ (settingsAsWritten()["defaultPluginTypeFilter"].toString(), "1");
    // The rewrite keeps the categories child that the change did not touch.
    EXPECT_EQ (settingsAsWritten().getChildWithName ("categories").getNumChildren(), 1);
}
