#include "TestSupport.h"

#include "PluginProcessor.h"
#include "Preferences/Preferences.h"
#include "Preferences/SearchPaths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
