// Our built plug-ins created and deleted by a host again and again, as a DAW does while a user
// adds and removes them: nothing they allocated may stay behind. The leak checker of an
// AddressSanitizer build looks at a child process that does only that.
#include "TestSupport.h"

#include "host/PluginHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using KorvelTest::PluginHost;

TEST (PluginLifetime, DISABLED_loadsAndUnloadsOurPlugins)
{
    if (std::getenv ("KORVEL_TEST_LIFETIME_CHILD") == nullptr)
        GTEST_SKIP();
    KorvelTest::freshDataFolder();
    const auto* display = std::getenv ("DISPLAY");
    const bool withDisplay = display != nullptr && *display != 0;

    for (const auto* path : { KORVEL_LEADER_VST3, KORVEL_LEADER_VST2, KORVEL_FOLLOWER_VST3, KORVEL_FOLLOWER_VST2 })
        for (int round = 0; round < 3; ++round)
        {
            juce::String error;
            auto host = PluginHost::load (juce::File (path), error);
            ASSERT_NE (host, nullptr) << path << ": " << error;
            // With a display, its editor opens on the desktop and closes again: the theme's
            // typefaces are made then, and must go with the plug-in's JUCE.
            if (withDisplay)
            {
                std::unique_ptr<juce::AudioProcessorEditor> editor (host->plugin().createEditorIfNeeded());
                ASSERT_NE (editor, nullptr) << path;
                editor->addToDesktop (0);
                editor->setVisible (true);
                PluginHost::pumpMessages (50);
            }
            // Deleted before its own start-up jobs are due, as a host that only scans it.
            PluginHost::pumpMessages (20);
        }
    std::puts ("lifetime rounds done");
}

TEST (PluginLifetime, createdAndDeletedTheyLeaveNothingAllocated)
{
#if ! defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the leak checker of an AddressSanitizer build";
#else
    juce::ChildProcess child;
    const juce::String options (std::getenv ("ASAN_OPTIONS") != nullptr ? std::getenv ("ASAN_OPTIONS") : "");
    ::setenv ("KORVEL_TEST_LIFETIME_CHILD", "1", 1);
    ::setenv ("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0", 1);
    const bool started = child.start ({ juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                        "--gtest_also_run_disabled_tests", "--gtest_filter=PluginLifetime.DISABLED_loadsAndUnloadsOurPlugins" },
                                      juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
    ::unsetenv ("KORVEL_TEST_LIFETIME_CHILD");
    ::setenv ("ASAN_OPTIONS", options.toRawUTF8(), 1);
    ASSERT_TRUE (started);

    const auto output = child.readAllProcessOutput();
    ASSERT_TRUE (output.contains ("lifetime rounds done")) << output;
    EXPECT_FALSE (output.contains ("LeakSanitizer")) << output.fromFirstOccurrenceOf ("LeakSanitizer", true, false).substring (0, 6000);
#endif
}
