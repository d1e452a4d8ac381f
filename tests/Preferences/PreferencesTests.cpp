#include "TestSupport.h"

#include "PluginHost.h"
#include "PluginProcessor.h"
#include "Platform/DataFolder.h"
#include "Platform/NamedLock.h"
#include "Platform/SafeXml.h"
#include "Platform/SpawnedProcess.h"
#include "Preferences/Preferences.h"
#include "Preferences/SearchPaths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
juce::File settingsFile() { return juce::File (juce::String::fromUTF8 (std::getenv ("KORVEL_DATA_DIR"))).getChildFile ("preferences.vrel"); }

/** What changes whenever the file is written: in place (the change time, in nanoseconds) or
    replaced by a renamed temporary file (the inode). */
struct WriteStamp
{
    ino_t inode = 0;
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
    const auto result = SafeXml::readFile (settingsFile(), Preferences::maxFileBytes, "preferences");
    return result.root != nullptr ? juce::ValueTree::fromXml (*result.root) : juce::ValueTree();
}

juce::Array<juce::File> keptAside (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, false, "preferences.vrel.unreadable*");
}

/** Builds a Preferences on a thread of its own, so that a file the parser would loop on fails
    the test instead of hanging it. Null when the construction did not return. */
std::unique_ptr<Preferences> constructGuarded()
{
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
    explicit SettingsWrites (const juce::File& folder) : watch (::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC))
    {
        if (watch >= 0)
            ::inotify_add_watch (watch, folder.getFullPathName().toRawUTF8(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~SettingsWrites() { ::close (watch); }

    bool isWatching() const { return watch >= 0; }

    int count()
    {
        alignas (inotify_event) char buffer[16384];
        for (ssize_t length; (length = ::read (watch, buffer, sizeof (buffer))) > 0;)
            for (ssize_t at = 0; at < length;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + at);
                if (event->len > 0 && juce::String (event->name) == "preferences.vrel")
                    ++writes;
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

TEST (Preferences, firstLeaderWritesTheSearchPathsInReadOrder)
{
    const auto folder = KorvelTest::freshDataFolder();
    ASSERT_FALSE (folder.exists());
    {
        Leader::KorvelAudioProcessor leader;
    }

    const auto text = KorvelTest::readText (settingsFile());
    ASSERT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<preferences "));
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
    ASSERT_TRUE (third.save());
    EXPECT_FALSE (WriteStamp::of (settingsFile()) == written);
}

TEST (Preferences, unreadableOrForeignFilesAreKeptAsideThenReplaced)
{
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

        EXPECT_EQ (preferences.getOrCreate ("defaultPluginTypeFilter", 0).toString(), "0");
        EXPECT_TRUE (KorvelTest::readText (settingsFile()).contains ("<preferences defaultPluginTypeFilter=\"0\"/>"));
    }
}

TEST (Preferences, aFileThatCannotBeWrittenKeepsTheSettingInMemory)
{
    const auto folder = KorvelTest::freshDataFolder();
    ASSERT_TRUE (settingsFile().createDirectory()); // a folder where the file should be
    Preferences preferences ("preferences.vrel");
    EXPECT_FALSE (preferences.save());
    EXPECT_EQ ((int) preferences.getOrCreate ("defaultPluginTypeFilter", 2), 2);
    EXPECT_TRUE (settingsFile().isDirectory());
}

TEST (SearchPaths, expandsTheHomeFolderAndDropsRelativeEntries)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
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
                                                  for (auto c : juce::String ("<preferences a=\"1\"/>")) out.writeShort ((short) c);
                                                  return out.getMemoryBlock(); }() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto folder = KorvelTest::freshDataFolder();
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (settingsFile().replaceWithData (c.bytes.getData(), c.bytes.getSize()));

        auto preferences = constructGuarded();
        ASSERT_NE (preferences, nullptr) << "reading the file never returned";
        EXPECT_EQ (preferences->tree.getNumProperties(), 0);
        EXPECT_EQ (preferences->tree.getNumChildren(), 0);

        const auto aside = keptAside (folder);
        ASSERT_EQ (aside.size(), 1);
        juce::MemoryBlock copy;
        ASSERT_TRUE (aside[0].loadFileAsData (copy));
        EXPECT_TRUE (copy == c.bytes) << "the copy aside differs from the file";

        // The defaults are written back as keys are read, and the copy stays alone.
        EXPECT_EQ (preferences->getOrCreate ("pluginSearchPath-1", SearchPaths::defaultFor (1)).toString(), SearchPaths::defaultFor (1));
        EXPECT_EQ (settingsAsWritten()["pluginSearchPath-1"].toString(), SearchPaths::defaultFor (1));
        EXPECT_EQ (keptAside (folder).size(), 1);
    }

    // The Leader's construction reads the same file without hanging (it ran forever before).
    const auto folder = KorvelTest::freshDataFolder();
    ASSERT_TRUE (folder.createDirectory());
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
    const auto written = WriteStamp::of (settingsFile());

    Preferences preferences ("preferences.vrel");
    EXPECT_EQ (preferences.getOrCreate ("pluginSearchPath-0", "").toString(), "/opt/my vst");
    EXPECT_TRUE (WriteStamp::of (settingsFile()) == written);
    EXPECT_TRUE (keptAside (folder).isEmpty());
}

TEST (Preferences, twoInstancesKeepEachOthersChanges)
{
    KorvelTest::freshDataFolder();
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
    NamedLock other ("Korvel.Preferences");
    ASSERT_TRUE (other.enter (0));

    // The wait for the lock is bounded: the change stays in memory and is written later.
    preferences.tree.setProperty ("pluginSearchPath-0", "/held", nullptr);
    EXPECT_FALSE (settingsAsWritten().hasProperty ("pluginSearchPath-0"));
    EXPECT_EQ (preferences.tree["pluginSearchPath-0"].toString(), "/held");

    other.exit();
    preferences.tree.setProperty ("defaultPluginTypeFilter", 1, nullptr);
    EXPECT_EQ (settingsAsWritten()["pluginSearchPath-0"].toString(), "/held");
    EXPECT_EQ (settingsAsWritten()["defaultPluginTypeFilter"].toString(), "1");

    // A change still waiting when the owner goes is written then.
    {
        Preferences last ("preferences.vrel");
        ASSERT_TRUE (other.enter (0));
        last.tree.setProperty ("pluginSearchPath-2", "/last", nullptr);
        other.exit();
    }
    EXPECT_EQ (settingsAsWritten()["pluginSearchPath-2"].toString(), "/last");
    EXPECT_EQ (settingsAsWritten()["pluginSearchPath-0"].toString(), "/held");
}

namespace
{
const char* const holdVariable = "KORVEL_TEST_PREFERENCES_HOLD";

/** Another process that holds the settings lock from start until release(). */
class LockHolder
{
public:
    bool start()
    {
        const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
        ::setenv (sharedFolderVariable, DataFolder::get().getFullPathName().toRawUTF8(), 1);
        ::setenv (holdVariable, "1", 1);
        const bool started = child.start ({ self, "--gtest_also_run_disabled_tests", "--gtest_filter=PreferencesLockHolder.DISABLED_holdsTheSettingsLock" });
        ::unsetenv (holdVariable);
        ::unsetenv (sharedFolderVariable);
        return started && KorvelTest::PluginHost::waitUntil ([] { return DataFolder::get().getChildFile ("held").exists(); }, 30000);
    }

    /** Returns once the holder has ended, and with it its lock. */
    bool release()
    {
        return DataFolder::get().getChildFile ("release").create().wasOk() && child.waitForExit (30000) && child.exitedNormally()
            && child.getExitCode() == 0;
    }

private:
    SpawnedProcess child;
};
} // namespace

// The other process of the tests below.
TEST (PreferencesLockHolder, DISABLED_holdsTheSettingsLock)
{
    const char* shared = std::getenv (sharedFolderVariable);
    if (shared == nullptr || std::getenv (holdVariable) == nullptr)
        GTEST_SKIP();
    ::setenv ("KORVEL_DATA_DIR", shared, 1);
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);

    NamedLock lock ("Korvel.Preferences");
    ASSERT_TRUE (lock.enter (30000));
    ASSERT_TRUE (DataFolder::get().getChildFile ("held").create().wasOk());
    const auto release = DataFolder::get().getChildFile ("release");
    // A guard against a test that hangs, not a time the test waits for.
    const auto start = juce::Time::getMillisecondCounter();
    while (! release.exists() && juce::Time::getMillisecondCounter() - start < 120000)
        juce::Thread::sleep (5);
    lock.exit();
}

TEST (Preferences, aChangeMadeWhileAnotherProcessHoldsTheLockIsWrittenOnceItIsFree)
{
    KorvelTest::freshDataFolder();
    {
        Preferences earlier ("preferences.vrel"); // the file, as an earlier instance left it
    }

    // Freed while the instance lives: its change is written then, not with some later one.
    {
        LockHolder holder;
        ASSERT_TRUE (holder.start());
        Preferences preferences ("preferences.vrel");
        preferences.tree.setProperty ("pluginSearchPath-0", "/while held", nullptr);
        EXPECT_TRUE (preferences.hasUnwrittenChanges());
        preferences.tree.setProperty ("defaultPluginTypeFilter", 2, nullptr);
        // The other process keeps the lock for about 4 s in all.
        juce::Thread::sleep (3000);
        EXPECT_FALSE (settingsAsWritten().hasProperty ("pluginSearchPath-0"));
        ASSERT_TRUE (holder.release());

        EXPECT_TRUE (KorvelTest::PluginHost::waitUntil ([] { return settingsAsWritten().hasProperty ("pluginSearchPath-0"); }, 10000))
            << "not written once the lock was free";
        EXPECT_FALSE (preferences.hasUnwrittenChanges());
        EXPECT_EQ (preferences.tree["pluginSearchPath-0"].toString(), "/while held");
    }
    EXPECT_EQ (settingsAsWritten()["pluginSearchPath-0"].toString(), "/while held") << "after the instance was destroyed";
    EXPECT_EQ (settingsAsWritten()["defaultPluginTypeFilter"].toString(), "2");

    // Freed while the instance is being destroyed: the destructor waits for it and writes.
    ASSERT_TRUE (DataFolder::get().getChildFile ("held").deleteFile() && DataFolder::get().getChildFile ("release").deleteFile());
    {
        LockHolder holder;
        ASSERT_TRUE (holder.start());
        auto preferences = std::make_unique<Preferences> ("preferences.vrel");
        preferences->tree.setProperty ("pluginSearchPath-1", "/held at the end", nullptr);
        EXPECT_TRUE (preferences->hasUnwrittenChanges());

        // Destroyed on a host's thread; this one runs no message loop meanwhile.
        std::atomic<bool> destroying { false }, destroyed { false };
        std::thread host ([&]
        {
            destroying = true;
            preferences.reset();
            destroyed = true;
        });
        while (! destroying.load())
            std::this_thread::yield();
        // Past the single second an instance used to wait when it went.
        juce::Thread::sleep (2000);
        EXPECT_FALSE (destroyed.load());
        EXPECT_TRUE (holder.release());
        host.join();
    }
    EXPECT_EQ (settingsAsWritten()["pluginSearchPath-1"].toString(), "/held at the end");
    EXPECT_EQ (settingsAsWritten()["pluginSearchPath-0"].toString(), "/while held");
}

TEST (Preferences, anInstanceThatCannotGetTheLockWhenItGoesSaysWhatWasNotWritten)
{
    KorvelTest::freshDataFolder();
    {
        Preferences earlier ("preferences.vrel");
    }
    LockHolder holder;
    ASSERT_TRUE (holder.start());
    {
        KorvelTest::DebugOutputCapture output;
        {
            Preferences preferences ("preferences.vrel");
            preferences.tree.setProperty ("pluginSearchPath-2", "/never", nullptr);
        }
        const auto text = output.text();
        EXPECT_TRUE (text.contains ("could not be written")) << text;
        EXPECT_TRUE (text.fromFirstOccurrenceOf ("could not be written", false, false).contains ("pluginSearchPath-2")) << text;
    }
    ASSERT_TRUE (holder.release());
    EXPECT_FALSE (settingsAsWritten().hasProperty ("pluginSearchPath-2"));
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
    ASSERT_TRUE (KorvelTest::PluginHost::waitUntil ([&] { return go.exists(); }, 30000));

    Preferences preferences ("preferences.vrel");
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
        ASSERT_TRUE (folder.getChildFile ("go").create().wasOk());

        for (auto& child : children)
        {
            ASSERT_TRUE (child->waitForExit (120000));
            EXPECT_TRUE (child->exitedNormally());
            EXPECT_EQ (child->getExitCode(), 0);
        }

        const auto written = settingsAsWritten();
        ASSERT_TRUE (written.isValid()) << KorvelTest::readText (settingsFile());
        for (int i = 0; i < processes; ++i)
            EXPECT_EQ (written["child" + juce::String (i)].toString(), "child" + juce::String (i)) << KorvelTest::readText (settingsFile());
        EXPECT_EQ (written["pluginSearchPath-0"].toString(), userFolder ? juce::String ("/opt/my vst") : SearchPaths::defaultFor (0));
        EXPECT_EQ (written["pluginSearchPath-1"].toString(), SearchPaths::defaultFor (1));
        EXPECT_TRUE (written.hasProperty ("pluginSearchPath-2"));
        EXPECT_EQ (written.getNumProperties(), processes + 3);
        EXPECT_TRUE (keptAside (folder).isEmpty()) << "a process read a partial file";
        EXPECT_TRUE (folder.findChildFiles (juce::File::findFiles, false, ".preferences.vrel.*").isEmpty());
    }
}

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

    SettingsWrites writes (folder);
    ASSERT_TRUE (writes.isWatching());
    {
        Leader::KorvelAudioProcessor first, second;
        EXPECT_EQ (first.getModuleManager().getSearchPath (0).toString(), "/opt/my vst");
        EXPECT_EQ (second.getPreferences().getOrCreate ("defaultPluginTypeFilter", 0).toString(), "2");
    }
    EXPECT_EQ (writes.count(), 0);

    // One change, one write of the whole file (not one per key).
    Preferences preferences ("preferences.vrel");
    preferences.tree.setProperty ("defaultPluginTypeFilter", 1, nullptr);
    EXPECT_EQ (writes.count(), 1);
    EXPECT_EQ (settingsAsWritten()["defaultPluginTypeFilter"].toString(), "1");
    EXPECT_EQ (settingsAsWritten().getChildWithName ("categories").getNumChildren(), 1);
}
