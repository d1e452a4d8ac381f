// Test runner: JUCE's message loop on the main thread, and a temporary root for the data folders
// so that tests never touch the user's own files and can run in parallel.
#include <gtest/gtest.h>

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    char pattern[] = "/tmp/korvel-tests-XXXXXX";
    const char* root = ::mkdtemp (pattern);
    if (root == nullptr)
        return 2;
    ::setenv ("KORVEL_TEST_ROOT", root, 1);
    ::setenv ("KORVEL_DATA_DIR", (std::string (root) + "/data").c_str(), 1);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        ::testing::InitGoogleTest (&argc, argv);
        result = RUN_ALL_TESTS();
    }

    juce::File (root).deleteRecursively();
    return result;
}
