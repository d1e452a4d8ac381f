// Our built plug-ins created and deleted by a host again and again, as a DAW does while a user
// adds and removes them: nothing they allocated may stay behind. The leak checker of an
// AddressSanitizer build looks at a child process that does only that.
#include "TestSupport.h"

#include "host/PluginHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <memory>

using KorvelTest::PluginHost;

namespace
{
// The X libraries JUCE's windows load.
const char* const xLibraries[] = { "libX11.so.6", "libxcb.so.1", "libXext.so.6", "libXrandr.so.2", "libXinerama.so.1",
                                   "libXcursor.so.1", "libXrender.so.1", "libXfixes.so.3" };
} // namespace

TEST (PluginLifetime, DISABLED_loadsAndUnloadsOurPlugins)
{
    if (std::getenv ("KORVEL_TEST_LIFETIME_CHILD") == nullptr)
        GTEST_SKIP();
    KorvelTest::freshDataFolder();
    // KORVEL_TEST_LIFETIME_EDITORS=1 (with a display) opens each editor too. Not by default: now
    // and then the plug-in's own message thread repaints into the window that the host has just
    // destroyed, and Xlib ends the process for that X error, which no test of ours can prevent.
    const auto* display = std::getenv ("DISPLAY");
    const bool withDisplay = display != nullptr && *display != 0 && std::getenv ("KORVEL_TEST_LIFETIME_EDITORS") != nullptr;
    // The X libraries keep allocations of their own to the end: kept mapped, the leak checker
    // can name them and leave them out (see the suppressions below).
    if (withDisplay)
        for (const auto* library : xLibraries)
            ::dlopen (library, RTLD_NOW | RTLD_NODELETE);

    namespace Built = KorvelTest::Built;
    for (const auto* path : { Built::leaderVst3, Built::leaderVst2, Built::followerVst3, Built::followerVst2 })
        for (int round = 0; round < 3; ++round)
        {
            juce::String error;
            auto host = PluginHost::load (juce::File (path), error);
            ASSERT_NE (host, nullptr) << path << ": " << error;
            // Its editor opens on the desktop and closes again: the theme's typefaces are made
            // then, and must go with the plug-in's JUCE.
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
    // What the X libraries themselves keep (opened for the editors when there is a display).
    const auto suppressions = juce::File (std::getenv ("KORVEL_TEST_ROOT")).getChildFile ("lifetime-leaks.supp");
    juce::StringArray lines;
    for (const auto* library : xLibraries)
        lines.add (juce::String ("leak:") + library);
    ASSERT_TRUE (suppressions.replaceWithText (lines.joinIntoString ("\n") + "\n"));
    const juce::String leakOptions (std::getenv ("LSAN_OPTIONS") != nullptr ? std::getenv ("LSAN_OPTIONS") : "");
    ::setenv ("LSAN_OPTIONS", ("suppressions=" + suppressions.getFullPathName() + ":print_suppressions=0").toRawUTF8(), 1);
    const bool started = child.start ({ juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                        "--gtest_also_run_disabled_tests", "--gtest_filter=PluginLifetime.DISABLED_loadsAndUnloadsOurPlugins" },
                                      juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
    ::unsetenv ("KORVEL_TEST_LIFETIME_CHILD");
    ::setenv ("ASAN_OPTIONS", options.toRawUTF8(), 1);
    ::setenv ("LSAN_OPTIONS", leakOptions.toRawUTF8(), 1);
    ASSERT_TRUE (started);

    const auto output = child.readAllProcessOutput();
    ASSERT_TRUE (output.contains ("lifetime rounds done")) << output;
    EXPECT_FALSE (output.contains ("LeakSanitizer")) << output.fromFirstOccurrenceOf ("LeakSanitizer", true, false).substring (0, 6000);
#endif
}
