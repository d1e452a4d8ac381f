// The probe's result file: written by the probe program, read by the scanning client.
#include "TestSupport.h"

#include "Scan/ProbeResult.h"

#include <gtest/gtest.h>

namespace
{
// The uniqueId depends on the name's length: "Room" gives 0x1234 + 4 = 0x1238, and "Hall Reverb"
// gives 0x1234 + 11 = 0x123f. So the entries below differ in id as well as in file.
juce::PluginDescription described (const juce::String& name, const juce::String& format)
{
    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name + " (stereo)";
    d.pluginFormatName = format;
    d.manufacturerName = "Maker";
    d.fileOrIdentifier = "/usr/lib/vst/" + name + ".so";
    d.uniqueId = 0x1234 + name.length();
    d.numInputChannels = 2;
    d.numOutputChannels = 2;
    return d;
}
} // namespace

// Two entries of different formats must come back in the order written. They are compared by the
// duplicate check and by the fields that identify them.
TEST (ProbeResult, whatIsWrittenIsReadBackInOrder)
{
    KorvelTest::freshDataFolder();
    const juce::Array<juce::PluginDescription> written { described ("Room", "VST"), described ("Hall Reverb", "VST3") };
    ASSERT_TRUE (ProbeResult::write (written));

    juce::OwnedArray<juce::PluginDescription> found;
    ASSERT_TRUE (ProbeResult::read (&found));
    ASSERT_EQ (found.size(), 2);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_TRUE (found[i]->isDuplicateOf (written[i]));
        EXPECT_EQ (found[i]->name, written[i].name);
        EXPECT_EQ (found[i]->pluginFormatName, written[i].pluginFormatName);
        EXPECT_EQ (found[i]->fileOrIdentifier, written[i].fileOrIdentifier);
    }
}

// Finding nothing still writes a file with an empty probe root, and read accepts it as a result.
// Read also accepts a null array, and then only checks the file.
TEST (ProbeResult, nothingFoundIsAnEmptyProbeRootThatStillReads)
{
    const auto folder = KorvelTest::freshDataFolder();
    ASSERT_TRUE (ProbeResult::write ({}));
    EXPECT_EQ (ProbeResult::getFile(), folder.getChildFile ("probecon.con"));
    EXPECT_EQ (KorvelTest::readText (ProbeResult::getFile()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<probe/>\r\n");

    juce::OwnedArray<juce::PluginDescription> found;
    EXPECT_TRUE (ProbeResult::read (&found));
    EXPECT_TRUE (found.isEmpty());
    EXPECT_TRUE (ProbeResult::read (nullptr));
}

// Without the file, read returns false. A root other than exactly "probe", letter case included,
// also makes read return false and add nothing.
TEST (ProbeResult, aMissingFileOrAnotherRootIsNoResult)
{
    KorvelTest::freshDataFolder();
    juce::OwnedArray<juce::PluginDescription> found;
    EXPECT_FALSE (ProbeResult::read (&found));

    ASSERT_TRUE (ProbeResult::getFile().getParentDirectory().createDirectory());
    const auto child = described ("Room", "VST").createXml()->toString (juce::XmlElement::TextFormat().withoutHeader());
    for (const juce::String root : { "cachedPlugins", "Probe", "probes" })
    {
        ASSERT_TRUE (ProbeResult::getFile().replaceWithText ("<" + root + ">" + child + "</" + root + ">"));
        EXPECT_FALSE (ProbeResult::read (&found)) << root;
        EXPECT_TRUE (found.isEmpty()) << root;
    }
}

// A child with an empty name is dropped and the valid one after it is kept. Read still returns
// true for the file as a whole.
TEST (ProbeResult, entriesThatDoNotLoadAreLeftOut)
{
    KorvelTest::freshDataFolder();
    auto nameless = described ("Room", "VST");
    nameless.name = {};
    ASSERT_TRUE (ProbeResult::getFile().getParentDirectory().createDirectory());
    const auto text = [] (const juce::PluginDescription& d) { return d.createXml()->toString (juce::XmlElement::TextFormat().withoutHeader()); };
    ASSERT_TRUE (ProbeResult::getFile().replaceWithText ("<probe>" + text (nameless) + text (described ("Hall", "VST3")) + "</probe>"));

    juce::OwnedArray<juce::PluginDescription> found;
    ASSERT_TRUE (ProbeResult::read (&found));
    ASSERT_EQ (found.size(), 1);
    EXPECT_EQ (found[0]->name, "Hall");
}
