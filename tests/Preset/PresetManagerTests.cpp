/*
 * Tests the preset manager through a freshly built processor: listing the folder, saving and
 * loading, cleaning and cutting names, replacing a file by one rename, refusing bad files, and
 * restoring the current name from state. Each test gets a reset data folder, a new processor and a
 * listener that turns every callback into a string. A test then compares those strings, the
 * folder's files and the values read back with its expectations. The overwrite test reads Linux
 * inotify events on the preset folder, so it needs that platform.
 */
#include "TestSupport.h"

#include "PluginProcessor.h"
#include "Platform/BinaryXml.h"
#include "Platform/FileReplace.h"
#include "Preset/PresetManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// Turning each callback into a short string lets a test check the whole order of events with one
// array comparison.
struct RecordingListener : PresetManager::Listener
{
    void onPresetList (const std::vector<PresetManager::FileListEntry>&) override { events.add ("list"); }
    void onPresetLoaded (std::string name, int index) override { events.add ("loaded " + juce::String (name) + " " + juce::String (index)); }
    void onPresetSaved (std::string name) override { events.add ("saved " + juce::String (name)); }
    void onPresetRestored (std::string name) override { events.add ("restored " + juce::String (name)); }
    juce::StringArray events;
};

struct PresetFixture : ::testing::Test
{
    // The data folder is reset before the processor is built, so each test starts from the same
    // empty folder.
    PresetFixture()
    {
        KorvelTest::freshDataFolder();
        leader = std::make_unique<Leader::KorvelAudioProcessor>();
        presets = &leader->getPresetManager();
        folder = presets->getFolder();
        presets->addListener (&listener);
    }
    // This runs before any member is destroyed, so both the manager and the listener are still
    // alive when the listener is unregistered.
    ~PresetFixture() override { presets->removeListener (&listener); }

    // The path is joined by hand so that relative may name a subfolder, as in "Bass/x.preset". The
    // default content "x" is not a valid preset, so it only serves listing tests.
    void put (const juce::String& relative, const juce::String& content = "x")
    {
        auto f = juce::File (folder.getFullPathName() + "/" + relative);
        f.getParentDirectory().createDirectory();
        f.replaceWithText (content);
    }

    // Flattens the list to "name#index", where the name is the path below the folder with a
    // leading slash, so one array comparison checks both order and numbering.
    juce::StringArray names() const
    {
        juce::StringArray result;
        for (const auto& e : presets->getPresets())
            result.add (juce::String (e.name) + "#" + juce::String (e.index));
        return result;
    }

    std::unique_ptr<Leader::KorvelAudioProcessor> leader;
    // Points into the processor that leader owns, so it is valid only while leader lives.
    PresetManager* presets = nullptr;
    juce::File folder;
    RecordingListener listener;
};
} // namespace

// Code point order puts uppercase first, giving A, Bass, Z, b. Depth-first order puts
// Bass/x.preset between A and Z. Only names ending in lowercase "preset" are listed, even without
// a point, so "mypreset" appears while "Lead.PRESET", "notes.txt" and "xy" do not.
TEST_F (PresetFixture, listsDepthFirstInCodePointOrder)
{
    for (auto f : { "b.preset", "A.preset", "Z.preset", "Bass/x.preset", "notes.txt", "xy", "Lead.PRESET", "mypreset" })
        put (f);
    presets->rescan();
    EXPECT_EQ (names(), juce::StringArray ({ "/A.preset#0", "/Bass/x.preset#1", "/Z.preset#2", "/b.preset#3", "/mypreset#4" }));
    EXPECT_EQ (listener.events, juce::StringArray ({ "list" }));
}

// Saving "Pad: warm/soft" drops the colon and slash to give "Pad warmsoft". A save leaves the
// index at -1 and sends a list event before and after the saved event. Loading then finds the file
// at index 0, as it is the only preset.
TEST_F (PresetFixture, savesAndLoadsThroughTheProcessor)
{
    auto& pm = leader->getParameterManager();
    pm.setValue ("A_wet", -7.0f);
    pm.setValue ("Param5", 0.3f);
    ASSERT_TRUE (presets->savePreset ("Pad: warm/soft"));
    const auto file = folder.getChildFile ("Pad warmsoft.preset");
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (presets->getCurrentName(), "Pad warmsoft");
    EXPECT_EQ (presets->getCurrentIndex(), -1);
    EXPECT_EQ (listener.events, juce::StringArray ({ "list", "saved Pad warmsoft", "list" }));

    // The lambda loads the file into a block so decode gets raw bytes. The root must carry no
    // attributes and exactly these two children, in this order.
    auto root = BinaryXml::decode ([&] { juce::MemoryBlock b; file.loadFileAsData (b); return b; }());
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getTagName(), "Preset");
    EXPECT_EQ (root->getNumAttributes(), 0);
    ASSERT_EQ (root->getNumChildElements(), 2);
    EXPECT_EQ (root->getChildElement (0)->getTagName(), "ParamState");
    EXPECT_EQ (root->getChildElement (1)->getTagName(), "ModuleParamState");

    // Moving A_wet off -7 and clearing the events shows that the load alone restores the value and
    // sends only the loaded event.
    pm.setValue ("A_wet", 0.0f);
    listener.events.clear();
    ASSERT_TRUE (presets->loadPreset (file, true));
    EXPECT_NEAR (pm.getValue ("A_wet"), -7.0f, 1.0e-4f);
    EXPECT_NEAR (pm.getValue ("Param5"), 0.3f, 1.0e-6f);
    EXPECT_EQ (presets->getCurrentIndex(), 0);
    EXPECT_EQ (listener.events, juce::StringArray ({ "loaded Pad warmsoft 0" }));

    // The preset name travels in the saved state.
    juce::MemoryBlock state;
    leader->getStateInformation (state);
    EXPECT_EQ (BinaryXml::decode (state)->getChildByName ("P")->getStringAttribute ("currentPresetName"), "Pad warmsoft");
}

// "Lead 2.5" is cut at its point to "Lead 2". Cutting "Lead 2.7" would overwrite that file, so it
// is saved whole. In the listing "Lead 2.7" comes first because '7' sorts below 'p'.
TEST_F (PresetFixture, aDottedNameIsCutUnlessThatOverwritesAnotherPreset)
{
    ASSERT_TRUE (presets->savePreset ("Lead 2.5"));
    EXPECT_TRUE (folder.getChildFile ("Lead 2.preset").existsAsFile());
    EXPECT_EQ (presets->getCurrentName(), "Lead 2");

    ASSERT_TRUE (presets->savePreset ("Lead 2.7"));
    EXPECT_TRUE (folder.getChildFile ("Lead 2.7.preset").existsAsFile());
    EXPECT_EQ (presets->getCurrentName(), "Lead 2.7");
    EXPECT_EQ (names(), juce::StringArray ({ "/Lead 2.7.preset#0", "/Lead 2.preset#1" }));
}

TEST_F (PresetFixture, longNamesAreCutToWhatAFileNameHoldsAtACharacter)
{
    const auto repeat = [] (const char* utf8, int times)
    {
        juce::String s;
        for (int i = 0; i < times; ++i)
            s << juce::String::fromUTF8 (utf8);
        return s;
    };
    const char* const cjk = "\xe6\xbc\xa2";         // 3 bytes
    const char* const emoji = "\xf0\x9f\x8e\xb9";  // 4 bytes
    // With ".preset" at 7 bytes and "..4194304.tmp" at 13, a total of 255 leaves 235 bytes for the
    // name.
    const auto limit = (int) presets->getMaxNameBytes();
    ASSERT_EQ (limit + (int) std::strlen (".preset") + (int) std::strlen ("..4194304.tmp"), 255)
        << "a name at the limit fills a file name, the temporary one beside it included";

    struct Case
    {
        const char* what;
        juce::String name, saved;
    };
    // Cuts fall on whole characters. 78 CJK characters use 234 bytes, so 80 become 78. 58 emoji
    // use 232 bytes. "xx" plus 78 CJK is 236 bytes, so one character goes, leaving 233. "yyyy"
    // plus 58 emoji is also 236, so it falls to 232.
    const std::vector<Case> cases {
        { "ASCII at the limit", repeat ("a", limit), repeat ("a", limit) },
        { "ASCII beyond it", repeat ("b", limit + 40), repeat ("b", limit) },
        { "CJK at the limit", repeat (cjk, limit / 3), repeat (cjk, limit / 3) },
        { "80 CJK characters", repeat (cjk, 80), repeat (cjk, limit / 3) },
        { "emoji beyond the limit", repeat (emoji, 60), repeat (emoji, limit / 4) },
        { "a CJK character across the limit", "xx" + repeat (cjk, limit / 3), "xx" + repeat (cjk, limit / 3 - 1) },
        { "an emoji across the limit", "yyyy" + repeat (emoji, limit / 4), "yyyy" + repeat (emoji, limit / 4 - 1) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Checks the expected name itself, so a wrong case table fails here rather than as a save
        // mismatch.
        ASSERT_LE (c.saved.getNumBytesAsUTF8(), (size_t) limit);
        ASSERT_TRUE (presets->savePreset (c.name));
        const auto file = folder.getChildFile (c.saved + ".preset");
        EXPECT_TRUE (file.existsAsFile());
        EXPECT_EQ (presets->getCurrentName(), c.saved.toStdString());
        // Loading must give back the cut name, showing that the name read from the file name
        // matches the one the save reported.
        ASSERT_TRUE (presets->loadPreset (file, true));
        EXPECT_EQ (presets->getCurrentName(), c.saved.toStdString());
    }
    // Any name starting with a point is counted as a leftover temporary file.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, ".*").size(), 0) << "a temporary file was left";
}

TEST_F (PresetFixture, namesThatLeaveTheFolderAreRefused)
{
    // Empty, whitespace-only, point-only, separator-only and tilde names are all refused.
    for (auto name : { "", "..", ".", "/", "~", "~/evil", "  ", "..." })
    {
        EXPECT_FALSE (presets->savePreset (name)) << name;
    }
    // Separators are cleaned away: what remains is a plain name inside the folder.
    EXPECT_TRUE (presets->savePreset ("a/../b"));
    // "a/../b" loses its separators to become "a..b". The cut after its last point then leaves
    // "a.", which is saved as "a..preset".
    EXPECT_EQ (names(), juce::StringArray ({ "/a..preset#0" }));
    EXPECT_EQ (folder.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*.preset").size(), 0);
}

TEST_F (PresetFixture, aFailedWriteIsReportedAndLosesNothing)
{
    ASSERT_TRUE (presets->savePreset ("Keep"));
    juce::MemoryBlock before;
    folder.getChildFile ("Keep.preset").loadFileAsData (before);

    // A folder standing where the file must go makes the final rename fail.
    ASSERT_TRUE (folder.getChildFile ("Blocked.preset").getChildFile ("inside").create());
    listener.events.clear();
    // A failed save sends no event and keeps the current name. Keep.preset must match its earlier
    // bytes, and no ".part" or hidden file may remain.
    EXPECT_FALSE (presets->savePreset ("Blocked"));
    EXPECT_TRUE (listener.events.isEmpty());
    EXPECT_EQ (presets->getCurrentName(), "Keep");

    juce::MemoryBlock after;
    folder.getChildFile ("Keep.preset").loadFileAsData (after);
    EXPECT_EQ (before, after);
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, "*.part").size(), 0);
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, ".*").size(), 0) << "a temporary file was left";
}

TEST_F (PresetFixture, anOverwrittenPresetIsNeverMissing)
{
    auto& pm = leader->getParameterManager();
    pm.setValue ("A_wet", -3.0f);
    ASSERT_TRUE (presets->savePreset ("Keep"));
    const auto file = folder.getChildFile ("Keep.preset");
    // Returns 0 when stat fails, so a missing file also counts as a changed inode.
    const auto inodeOf = [] (const juce::File& f) { struct stat info {}; return ::stat (f.getFullPathName().toRawUTF8(), &info) == 0 ? info.st_ino : (ino_t) 0; };

    // What the folder sees during one overwrite: the new file comes in under the preset's name by
    // one rename; the old one is never deleted, nor written in place.
    const int watch = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE (watch, 0);
    ASSERT_GE (::inotify_add_watch (watch, folder.getFullPathName().toRawUTF8(), IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO), 0);
    const auto before = inodeOf (file);
    pm.setValue ("A_wet", -5.0f);
    ASSERT_TRUE (presets->savePreset ("Keep"));

    juce::StringArray onTarget;
    // The alignment lets each record be read in place as an inotify_event.
    alignas (inotify_event) char buffer[16384];
    for (ssize_t length; (length = ::read (watch, buffer, sizeof (buffer))) > 0;)
        for (ssize_t at = 0; at < length;)
        {
            const auto* event = reinterpret_cast<const inotify_event*> (buffer + at);
            // Only events carrying the preset's own file name count, so the temporary file's
            // events are left out. Each record is the header plus len name bytes, which is how at
            // moves to the next record.
            if (event->len > 0 && juce::String (event->name) == file.getFileName())
                onTarget.add ((event->mask & IN_MOVED_TO) ? "renamed in" : (event->mask & IN_DELETE) ? "deleted"
                              : (event->mask & IN_CREATE) ? "created" : (event->mask & IN_MOVED_FROM) ? "renamed away" : "written");
            at += (ssize_t) sizeof (inotify_event) + event->len;
        }
    ::close (watch);
    EXPECT_EQ (onTarget, juce::StringArray ({ "renamed in" }));
    // A new inode shows the content arrived as a different file, not written into the old one.
    EXPECT_NE (inodeOf (file), before);
    ASSERT_TRUE (presets->loadPreset (file, true));
    EXPECT_NEAR (pm.getValue ("A_wet"), -5.0f, 1.0e-4f);

    // And a reader in another thread finds a whole preset, old or new, all the time.
    std::atomic<bool> saving { true };
    std::atomic<int> reads { 0 }, missing { 0 };
    std::thread reader ([&]
    {
        // The reads == 0 condition forces at least one read, even if all 50 saves end before the
        // thread starts.
        while (saving || reads == 0)
        {
            juce::MemoryBlock data;
            // A failed read and a file that decodes to something other than a Preset both count as
            // missing.
            auto root = FileReplace::read (file, data) ? BinaryXml::decode (data) : nullptr;
            if (root == nullptr || root->getTagName() != "Preset")
                ++missing;
            ++reads;
        }
    });
    for (int i = 0; i < 50; ++i)
    {
        pm.setValue ("A_wet", (float) -i);
        EXPECT_TRUE (presets->savePreset ("Keep"));
    }
    saving = false;
    reader.join();
    EXPECT_EQ (missing.load(), 0) << "of " << reads.load() << " reads";
}

// The "S" root, plain text and a missing file each fail to load. Each failure drops the index from
// 0 to -1 but keeps the name "Good" and sends no event.
TEST_F (PresetFixture, badPresetsLoadNothing)
{
    ASSERT_TRUE (presets->savePreset ("Good"));
    ASSERT_TRUE (presets->loadPreset (folder.getChildFile ("Good.preset"), true));
    ASSERT_EQ (presets->getCurrentIndex(), 0);

    juce::XmlElement other ("S");
    const auto otherRoot = BinaryXml::encode (other);
    const auto wrongRoot = folder.getChildFile ("Other.preset");
    wrongRoot.replaceWithData (otherRoot.getData(), otherRoot.getSize());
    put ("Garbage.preset", "definitely not a preset");
    presets->rescan();

    for (auto name : { "Other.preset", "Garbage.preset", "Missing.preset" })
    {
        listener.events.clear();
        EXPECT_FALSE (presets->loadPreset (folder.getChildFile (name), false)) << name;
        EXPECT_EQ (presets->getCurrentIndex(), -1);
        EXPECT_EQ (presets->getCurrentName(), "Good");
        EXPECT_TRUE (listener.events.isEmpty());
    }
}

TEST_F (PresetFixture, restoringTheCurrentNameCallsNoListener)
{
    // Restoring "Default" or an element without the attribute sends nothing. Only the different
    // name "Bright" sends one restored event and becomes current.
    juce::XmlElement same ("P"), other ("P"), none ("P");
    same.setAttribute ("currentPresetName", "Default");
    other.setAttribute ("currentPresetName", "Bright");
    presets->restoreCurrentPresetName (same);
    presets->restoreCurrentPresetName (none);
    EXPECT_TRUE (listener.events.isEmpty());
    presets->restoreCurrentPresetName (other);
    EXPECT_EQ (listener.events, juce::StringArray ({ "restored Bright" }));
    EXPECT_EQ (presets->getCurrentName(), "Bright");
}

// The name is the file name minus its last seven characters, so "mypreset" becomes "m". It is
// listed second because 'S' sorts below 'm'.
TEST_F (PresetFixture, aFileWithoutAPointIsListedAndLosesItsLastSevenCharacters)
{
    ASSERT_TRUE (presets->savePreset ("Source"));
    ASSERT_TRUE (folder.getChildFile ("Source.preset").copyFileTo (folder.getChildFile ("mypreset")));
    presets->rescan();
    ASSERT_EQ (names(), juce::StringArray ({ "/Source.preset#0", "/mypreset#1" }));
    ASSERT_TRUE (presets->loadPreset (folder.getChildFile ("mypreset"), true));
    EXPECT_EQ (presets->getCurrentName(), "m");
    EXPECT_EQ (presets->getCurrentIndex(), 1);
}
