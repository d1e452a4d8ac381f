#include "TestSupport.h"

#include <cstdlib>

namespace KorvelTest
{
juce::File freshDataFolder()
{
    static int counter = 0;
    const auto root = juce::File (juce::String::fromUTF8 (std::getenv ("KORVEL_TEST_ROOT")));
    auto folder = root.getChildFile ("data-" + juce::String (++counter));
    folder.deleteRecursively();
    ::setenv ("KORVEL_DATA_DIR", folder.getFullPathName().toRawUTF8(), 1);
    return folder;
}

juce::File leaderVst3() { return juce::File (KORVEL_LEADER_VST3); }
juce::File leaderVst2() { return juce::File (KORVEL_LEADER_VST2); }

juce::String readText (const juce::File& file)
{
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    return juce::String::fromUTF8 (static_cast<const char*> (data.getData()), (int) data.getSize());
}
} // namespace KorvelTest
