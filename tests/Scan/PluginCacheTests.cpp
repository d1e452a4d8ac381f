// The shared-file paths of the scanning client and the plug-in cache shared by every process.
#include "TestSupport.h"

#include "Scan/ProbeResult.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace
{
// handMade sets every field to a value other than its default, so a round trip that dropped or
// defaulted any field would fail expectSame. The manufacturer holds an ampersand and angle
// brackets that the XML text must escape.
juce::PluginDescription handMade (const juce::String& name, const juce::String& file)
{
    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name + " (stereo)";
    d.pluginFormatName = "VST3";
    d.category = "Fx|Reverb";
    d.manufacturerName = "Maker & Sons <Ltd>";
    d.version = "1.2.3";
    d.fileOrIdentifier = file;
    // 0xdeadbeef does not fit in an int, so the cast gives a negative value.
    // fileIsTheFrameworksDefaultXmlText checks that it is stored as the hex text "deadbeef", and
    // that the sign is not lost on the way back.
    d.uniqueId = (int) 0xdeadbeef;
    d.deprecatedUid = (int) 0x80000001;
    d.isInstrument = true;
    // Both times carry milliseconds, so a store that kept only whole seconds would fail the
    // comparison.
    d.lastFileModTime = juce::Time (1700000000123);
    d.lastInfoUpdateTime = juce::Time (1700000999456);
    d.numInputChannels = 2;
    d.numOutputChannels = 6;
    d.hasSharedContainer = true;
    d.hasARAExtension = true;
    return d;
}

// The three entries come in a fixed order. The first has a non-ASCII, quoted name and a path with
// a space. The second has a different format and its flags, ids and input count at zero. The third
// has a file path with spaces. Together they check escaping, zero values and order at once.
juce::Array<juce::PluginDescription> handMadeList()
{
    auto plain = handMade ("Plain", "/usr/lib/vst3/Plain.vst3");
    // fileIsTheFrameworksDefaultXmlText checks that this entry's element has no descriptiveName
    // attribute at all.
    plain.descriptiveName = plain.name; // not written, read back as the name
    plain.pluginFormatName = "VST";
    plain.isInstrument = plain.hasSharedContainer = plain.hasARAExtension = false;
    plain.uniqueId = plain.deprecatedUid = 0;
    plain.numInputChannels = 0;

    return { handMade (juce::CharPointer_UTF8 ("Kl\xc3\xa4ng \"quoted\" 'x'"), "/home/u/.vst3/K l\xc3\xa4ng.vst3"),
             plain,
             handMade ("Shell", "/usr/lib/vst/WaveShell-VST 9.3.so") };
}

// The whole descriptions are compared by isDuplicateOf and by identifier string first. Then each
// field is compared on its own, so a failure names the exact field that changed.
void expectSame (const juce::PluginDescription& a, const juce::PluginDescription& b)
{
    EXPECT_TRUE (a.isDuplicateOf (b));
    EXPECT_EQ (a.createIdentifierString(), b.createIdentifierString());
    EXPECT_EQ (a.name, b.name);
    EXPECT_EQ (a.descriptiveName, b.descriptiveName);
    EXPECT_EQ (a.pluginFormatName, b.pluginFormatName);
    EXPECT_EQ (a.category, b.category);
    EXPECT_EQ (a.manufacturerName, b.manufacturerName);
    EXPECT_EQ (a.version, b.version);
    EXPECT_EQ (a.fileOrIdentifier, b.fileOrIdentifier);
    EXPECT_EQ (a.uniqueId, b.uniqueId);
    EXPECT_EQ (a.deprecatedUid, b.deprecatedUid);
    EXPECT_EQ (a.isInstrument, b.isInstrument);
    EXPECT_EQ (a.lastFileModTime, b.lastFileModTime);
    EXPECT_EQ (a.lastInfoUpdateTime, b.lastInfoUpdateTime);
    EXPECT_EQ (a.numInputChannels, b.numInputChannels);
    EXPECT_EQ (a.numOutputChannels, b.numOutputChannels);
    EXPECT_EQ (a.hasSharedContainer, b.hasSharedContainer);
    EXPECT_EQ (a.hasARAExtension, b.hasARAExtension);
}

// ASSERT on the sizes stops before indexing past the shorter list. SCOPED_TRACE tags each field
// failure with the entry's index.
void expectSameList (const juce::Array<juce::PluginDescription>& expected, const juce::Array<juce::PluginDescription>& actual)
{
    ASSERT_EQ (actual.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE ("entry " + std::to_string (i));
        expectSame (expected[i], actual[i]);
    }
}

// The parent is created first because a fresh data folder may not exist yet. With both flags false
// and null line endings, the text is written exactly as given, with no byte-order mark and no
// line-ending conversion.
void writeCache (const juce::String& text)
{
    ASSERT_TRUE (Sondrak::getCacheFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (Sondrak::getCacheFile().replaceWithText (text, false, false, nullptr));
}

// Appends times copies of piece back to back; with times at 0 the result is empty.
juce::String repeated (const juce::String& piece, int times)
{
    juce::MemoryOutputStream out;
    for (int i = 0; i < times; ++i)
        out << piece;
    return out.toString();
}

// Gives one PLUGIN element's text with no XML header, ready to be spliced inside a hand-written
// root.
juce::String goodChild (const juce::String& name)
{
    return handMade (name, "/x/" + name + ".vst3").createXml()->toString (juce::XmlElement::TextFormat().withoutHeader());
}
} // namespace

// KORVEL_DATA_DIR is changed between the two passes, and every getter must follow it. So the paths
// are worked out from the environment at each call, not fixed at first use.
TEST (SondrakFiles, sharedFilesLiveInTheCurrentDataFolder)
{
    const struct { juce::File (*get)(); const char* name; } files[] = {
        { Sondrak::getIgnoreListFile, "plugins64.ignore" },
        { Sondrak::getCacheFile, "plugins64.cache" },
        { Sondrak::getProbeFile, "Pelvet64" },
        { ProbeResult::getFile, "probecon.con" },
    };

    const auto first = KorvelTest::freshDataFolder();
    const auto second = KorvelTest::freshDataFolder();
    for (const auto& folder : { first, second })
    {
        ::setenv ("KORVEL_DATA_DIR", folder.getFullPathName().toRawUTF8(), 1);
        for (const auto& f : files)
            EXPECT_EQ (f.get(), folder.getChildFile (f.name)) << f.name;
    }
    // Only paths were asked for, so none of the getters may create the data folder they point
    // into.
    EXPECT_FALSE (second.exists()) << "asking for a path must not create the folder";
}

// The key is the format name, a dot, then the path unchanged, even when the path itself holds dots
// or a query part.
TEST (SondrakFiles, ignoreKeyIsFormatPointFile)
{
    KorvelTest::freshDataFolder();
    EXPECT_EQ (Sondrak::makeIgnoreKey ("VST3", "/usr/lib/vst3/A.b.vst3"), "VST3./usr/lib/vst3/A.b.vst3");
    EXPECT_EQ (Sondrak::makeIgnoreKey ("VST", "/p/Shell.so?id=7"), "VST./p/Shell.so?id=7");
}

// loaded starts with a stale entry, so the test also shows that loading replaces the list's
// contents rather than appending to them.
TEST (PluginCache, roundTripKeepsEveryFieldAndTheOrder)
{
    KorvelTest::freshDataFolder();
    const auto list = handMadeList();
    ASSERT_TRUE (Sondrak::saveCachedPlugins (list));

    juce::Array<juce::PluginDescription> loaded { handMade ("stale", "/stale") };
    ASSERT_TRUE (Sondrak::loadCachedPlugins (loaded));
    expectSameList (list, loaded);
}

// The test is skipped when the real plug-in is absent. A description made by the framework itself
// may fill fields the hand-made ones leave alone. The entry after it checks that the order
// survives.
TEST (PluginCache, roundTripKeepsWhatTheFrameworkSaysOfARealPlugin)
{
    KorvelTest::freshDataFolder();
    const juce::File dragonfly ("/usr/lib/lxvst/DragonflyRoomReverb-vst.so");
    if (! dragonfly.existsAsFile())
        GTEST_SKIP() << "dragonfly-reverb-vst is not installed";

    juce::OwnedArray<juce::PluginDescription> found;
    juce::VSTPluginFormat().findAllTypesForFile (found, dragonfly.getFullPathName());
    ASSERT_EQ (found.size(), 1);

    const juce::Array<juce::PluginDescription> list { *found[0], handMade ("After", "/after.vst3") };
    ASSERT_TRUE (Sondrak::saveCachedPlugins (list));

    juce::Array<juce::PluginDescription> loaded;
    ASSERT_TRUE (Sondrak::loadCachedPlugins (loaded));
    expectSameList (list, loaded);
}

// The cache must equal, byte for byte, the default toString of a cachedPlugins root holding each
// description's createXml. So any reader using the framework's own parser sees the same text.
TEST (PluginCache, fileIsTheFrameworksDefaultXmlText)
{
    KorvelTest::freshDataFolder();
    const auto list = handMadeList();
    ASSERT_TRUE (Sondrak::saveCachedPlugins (list));

    juce::XmlElement expected ("cachedPlugins");
    for (const auto& d : list)
        expected.addChildElement (d.createXml().release());

    const auto text = KorvelTest::readText (Sondrak::getCacheFile());
    EXPECT_EQ (text, expected.toString());
    // The framework's default header is followed by a blank line, then the root, all with CR LF
    // line ends.
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<cachedPlugins>\r\n  <PLUGIN name="));
    EXPECT_TRUE (text.endsWith ("</cachedPlugins>\r\n"));
    // Once every CR LF pair is removed, a CR or LF left over would be a lone line break. Finding
    // none proves every line ends in CR LF.
    EXPECT_EQ (text.replace ("\r\n", "").indexOfAnyOf ("\r\n"), -1) << "every line ends in CR LF";

    const auto root = juce::parseXML (text);
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getNumAttributes(), 0);
    ASSERT_EQ (root->getNumChildElements(), list.size());
    for (int i = 0; i < list.size(); ++i)
    {
        EXPECT_EQ (root->getChildElement (i)->getTagName(), "PLUGIN");
        EXPECT_EQ (root->getChildElement (i)->getStringAttribute ("file"), list[i].fileOrIdentifier);
    }
    EXPECT_FALSE (root->getChildElement (1)->hasAttribute ("descriptiveName"));
    EXPECT_EQ (root->getChildElement (0)->getStringAttribute ("uniqueId"), "deadbeef");
}

// An empty list still saves, as a self-closed root. Loading that file returns false and clears the
// list, so an empty cache reads like no cache.
TEST (PluginCache, emptyListWritesAnEmptyRootThatLoadsAsFalse)
{
    KorvelTest::freshDataFolder();
    ASSERT_TRUE (Sondrak::saveCachedPlugins ({}));
    EXPECT_EQ (KorvelTest::readText (Sondrak::getCacheFile()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<cachedPlugins/>\r\n");

    juce::Array<juce::PluginDescription> loaded { handMade ("stale", "/stale") };
    EXPECT_FALSE (Sondrak::loadCachedPlugins (loaded));
    EXPECT_TRUE (loaded.isEmpty());
}

// Each case writes a damaged file, and loading must return false with the stale entry cleared. The
// DTD case expands an entity into a valid PLUGIN element; it still counts as broken. The nesting
// cases open up to a million elements, some behind "/>" or "</a>" inside attribute values, text or
// comments. Loading must still end with false.
TEST (PluginCache, brokenCachesLoadAsAnEmptyListAndFalse)
{
    const auto good = goodChild ("Good");
    const auto header = juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
    // valid is a well-formed cache with one good entry. "cut off" keeps its first half, which
    // stops mid-element.
    const auto valid = header + "<cachedPlugins>" + good + "</cachedPlugins>";

    const struct { const char* what; juce::String text; } cases[] = {
        { "empty file", "" },
        { "not XML", "plugins: Good, Better" },
        { "cut off", valid.substring (0, valid.length() / 2) },
        { "unclosed root", header + "<cachedPlugins>" + good },
        { "another root", header + "<plugins>" + good + "</plugins>" },
        { "root differs in case", header + "<CachedPlugins>" + good + "</CachedPlugins>" },
        { "empty root", header + "<cachedPlugins></cachedPlugins>" },
        { "only text in the root", header + "<cachedPlugins>Good</cachedPlugins>" },
        { "entities from a DTD", header + "<!DOCTYPE c [<!ENTITY e \"" + good.replace ("\"", "'") + "\">]><cachedPlugins>&e;</cachedPlugins>" },
        { "deep nesting", header + "<cachedPlugins>" + repeated ("<a>", 1000000) },
        { "deep nesting behind quoted closes", header + "<cachedPlugins>" + repeated ("<a b=\"/>\">", 300000) },
        { "deep nesting behind closes in text", header + "<cachedPlugins>" + repeated ("<a>/>", 300000) },
        { "deep nesting behind closes in comments", header + "<cachedPlugins>" + repeated ("<a><!-- > </a> -->", 200000) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case gets a fresh data folder, so no earlier case's file is left behind.
        KorvelTest::freshDataFolder();
        writeCache (c.text);

        juce::Array<juce::PluginDescription> loaded { handMade ("stale", "/stale") };
        EXPECT_FALSE (Sondrak::loadCachedPlugins (loaded));
        EXPECT_TRUE (loaded.isEmpty());
    }

    {
        SCOPED_TRACE ("not UTF-8");
        KorvelTest::freshDataFolder();
        ASSERT_TRUE (Sondrak::getCacheFile().getParentDirectory().createDirectory());
        juce::MemoryOutputStream bytes;
        bytes << valid.substring (0, 60);
        // This byte, inserted after the first 60 characters, starts a four-byte UTF-8 sequence
        // that the following ASCII cannot complete. The file is then not valid UTF-8, and loading
        // must refuse it.
        bytes.writeByte ((char) 0xf0);
        bytes << valid.substring (60);
        ASSERT_TRUE (Sondrak::getCacheFile().replaceWithData (bytes.getData(), bytes.getDataSize()));
        juce::Array<juce::PluginDescription> loaded;
        EXPECT_FALSE (Sondrak::loadCachedPlugins (loaded));
    }

    {
        // A missing cache loads as false and clears the stale entry. A directory standing at the
        // cache's path also loads as false.
        SCOPED_TRACE ("missing, and a folder in its place");
        KorvelTest::freshDataFolder();
        juce::Array<juce::PluginDescription> loaded { handMade ("stale", "/stale") };
        EXPECT_FALSE (Sondrak::loadCachedPlugins (loaded));
        EXPECT_TRUE (loaded.isEmpty());
        ASSERT_TRUE (Sondrak::getCacheFile().createDirectory());
        EXPECT_FALSE (Sondrak::loadCachedPlugins (loaded));
    }
}

// An empty root loads as false, but a root whose child elements all fail loads as true with an
// empty list. So the result tells whether the root had child elements, not whether any entry
// loaded.
TEST (PluginCache, aCacheWhoseEntriesAllFailLoadsAsAnEmptyListAndTrue)
{
    KorvelTest::freshDataFolder();
    writeCache ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                "<cachedPlugins><FOO name=\"x\" format=\"VST\" file=\"/x\"/><PLUGIN/></cachedPlugins>");
    juce::Array<juce::PluginDescription> loaded { handMade ("stale", "/stale") };
    EXPECT_TRUE (Sondrak::loadCachedPlugins (loaded));
    EXPECT_TRUE (loaded.isEmpty());
}

// The rejected children are a wrong tag, an empty PLUGIN, one missing its file, one missing its
// format, a negative input count and a huge output count. The stray text is ignored. Only First
// and Second survive, in their order.
TEST (PluginCache, entriesThatDoNotLoadAreSkippedAndTheRestKept)
{
    KorvelTest::freshDataFolder();
    const auto header = juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
    writeCache (header + "<cachedPlugins>"
                + goodChild ("First")
                + "<FOO name=\"x\" format=\"VST\" file=\"/x\"/>"
                + "<PLUGIN/>"
                + "stray text"
                + "<PLUGIN name=\"NoFile\" format=\"VST\"/>"
                + "<PLUGIN name=\"NoFormat\" file=\"/f\"/>"
                + "<PLUGIN name=\"Minus\" format=\"VST\" file=\"/m\" numInputs=\"-2\" numOutputs=\"2\"/>"
                + "<PLUGIN name=\"Huge\" format=\"VST\" file=\"/h\" numInputs=\"2\" numOutputs=\"2000000000\"/>"
                + goodChild ("Second")
                + "</cachedPlugins>");

    juce::Array<juce::PluginDescription> loaded;
    ASSERT_TRUE (Sondrak::loadCachedPlugins (loaded));
    expectSameList ({ handMade ("First", "/x/First.vst3"), handMade ("Second", "/x/Second.vst3") }, loaded);
}

// The size cap is inclusive. A file of exactly maxCacheFileSize bytes loads its one entry, and one
// byte more makes the whole file broken.
TEST (PluginCache, fileLargerThanTheCapIsBroken)
{
    const auto header = juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<cachedPlugins>") + goodChild ("Big");
    const juce::String footer ("</cachedPlugins>\r\n");

    for (const auto extra : { 0, 1 })
    {
        SCOPED_TRACE ("bytes over the cap: " + std::to_string (extra));
        KorvelTest::freshDataFolder();
        ASSERT_TRUE (Sondrak::getCacheFile().getParentDirectory().createDirectory());
        {
            juce::FileOutputStream out (Sondrak::getCacheFile());
            ASSERT_TRUE (out.openedOk());
            out << header;
            // Spaces between the entry and the closing tag keep the XML valid, so the two runs
            // differ only in size. With extra at 1, the file is maxCacheFileSize + 1 bytes.
            const auto padding = Sondrak::maxCacheFileSize + extra - header.getNumBytesAsUTF8() - footer.getNumBytesAsUTF8();
            ASSERT_TRUE (out.writeRepeatedByte (' ', (size_t) padding));
            out << footer;
        }
        ASSERT_EQ (Sondrak::getCacheFile().getSize(), Sondrak::maxCacheFileSize + extra);

        juce::Array<juce::PluginDescription> loaded;
        EXPECT_EQ (Sondrak::loadCachedPlugins (loaded), extra == 0);
        EXPECT_EQ (loaded.size(), extra == 0 ? 1 : 0);
    }
}

// Saving a shorter list over a longer one must leave only the new entries. It must also leave no
// other file, temporary or hidden, in the data folder.
TEST (PluginCache, saveReplacesTheOldCacheAndLeavesNothingElse)
{
    const auto folder = KorvelTest::freshDataFolder();
    ASSERT_TRUE (Sondrak::saveCachedPlugins (handMadeList()));
    const juce::Array<juce::PluginDescription> shorter { handMade ("Only", "/only.vst3") };
    ASSERT_TRUE (Sondrak::saveCachedPlugins (shorter));

    juce::Array<juce::PluginDescription> loaded;
    ASSERT_TRUE (Sondrak::loadCachedPlugins (loaded));
    expectSameList (shorter, loaded);

    const auto all = folder.findChildFiles (juce::File::findFilesAndDirectories, false); // hidden ones too
    ASSERT_EQ (all.size(), 1);
    EXPECT_EQ (all[0], Sondrak::getCacheFile());
}

// One thread parses the file over and over while this one saves it 100 times. Every parse must
// find all 200 entries. A save that truncated and rewrote the file in place could show a reader an
// empty or half-written cache.
TEST (PluginCache, readersInAnotherThreadNeverSeeAPartialCache)
{
    KorvelTest::freshDataFolder();
    juce::Array<juce::PluginDescription> list;
    for (int i = 0; i < 200; ++i)
        list.add (handMade ("P" + juce::String (i), "/p/" + juce::String (i) + ".vst3"));
    ASSERT_TRUE (Sondrak::saveCachedPlugins (list));

    // A reader of its own, as another process would read: raw file, framework parser.
    const auto cache = Sondrak::getCacheFile();
    std::atomic<bool> done { false };
    std::atomic<int> reads { 0 }, bad { 0 };
    std::thread reader ([&] {
        while (! done)
        {
            const auto root = juce::parseXML (cache);
            // A missing file also counts as bad, so there must be no moment at which the cache is
            // absent.
            if (root == nullptr || root->getNumChildElements() != list.size())
                ++bad;
            ++reads;
        }
    });

    bool allSaved = true;
    for (int i = 0; i < 100; ++i)
        allSaved = Sondrak::saveCachedPlugins (list) && allSaved;

    done = true;
    reader.join();
    EXPECT_TRUE (allSaved);
    // A read count above zero proves the reader actually ran.
    EXPECT_GT (reads.load(), 0);
    EXPECT_EQ (bad.load(), 0) << "of " << reads.load() << " reads";
}

TEST (PluginCache, failedWriteReportsFalseAndKeepsTheOldCache)
{
    enum class Blocker { folderAtTemporary, folderAtCache, dataFolderUnderAFile };
    const struct { const char* what; Blocker blocker; } cases[] = {
        { "a folder where the temporary file goes", Blocker::folderAtTemporary },
        { "a folder where the cache goes", Blocker::folderAtCache },
        { "the data folder cannot be made", Blocker::dataFolderUnderAFile },
    };

    const juce::Array<juce::PluginDescription> older { handMade ("Old", "/old.vst3") };
    const auto newer = handMadeList();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto folder = KorvelTest::freshDataFolder();
        const auto cache = Sondrak::getCacheFile();
        // The temporary file is expected to be a hidden sibling named after the cache, with the
        // process id and ".tmp" added. A folder at that path makes writing it fail.
        const auto temporary = cache.getSiblingFile ("." + cache.getFileName() + "." + juce::String ((int) ::getpid()) + ".tmp");

        juce::File blocker;
        if (c.blocker == Blocker::folderAtTemporary)
        {
            // Only this case saves an older cache first, so its survival can be checked by loading
            // it below.
            ASSERT_TRUE (Sondrak::saveCachedPlugins (older));
            blocker = temporary;
        }
        else if (c.blocker == Blocker::folderAtCache)
        {
            blocker = cache;
        }
        else
        {
            // A plain file stands where the data folder's parent should be, so the data folder
            // cannot be created.
            ASSERT_TRUE (folder.getParentDirectory().getChildFile ("plain-file").replaceWithText ("x"));
            ::setenv ("KORVEL_DATA_DIR", folder.getParentDirectory().getChildFile ("plain-file/data").getFullPathName().toRawUTF8(), 1);
        }
        // The file inside keeps the blocking folder non-empty. The check below then shows whether
        // its contents were removed.
        if (blocker != juce::File())
            ASSERT_TRUE (blocker.getChildFile ("inside").create());

        const auto before = KorvelTest::readText (Sondrak::getCacheFile());
        EXPECT_FALSE (Sondrak::saveCachedPlugins (newer));

        EXPECT_EQ (KorvelTest::readText (Sondrak::getCacheFile()), before);
        if (blocker != juce::File())
            EXPECT_TRUE (blocker.getChildFile ("inside").existsAsFile()) << "the blocking folder is not the cache's to remove";
        if (c.blocker == Blocker::folderAtTemporary)
        {
            juce::Array<juce::PluginDescription> loaded;
            ASSERT_TRUE (Sondrak::loadCachedPlugins (loaded));
            expectSameList (older, loaded);
        }
        // With a folder at the cache's path, the temporary file may have been written. It must
        // still be gone once the save fails.
        if (c.blocker == Blocker::folderAtCache)
            EXPECT_FALSE (temporary.exists()) << "no temporary file left behind";
    }
}
