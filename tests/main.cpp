// Test runner: JUCE's message loop on the main thread, and a temporary root for the data folders
// so that tests never touch the user's own files and can run in parallel.
#include "TestSupport.h"

#include "Platform/Invariant.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// A test in which one of our own invariants broke fails, whatever it asserted itself (listeners
// cannot fail a test: the process's result does, and CTest runs one test per process).
struct InvariantWatch : ::testing::EmptyTestEventListener
{
    void OnTestStart (const ::testing::TestInfo&) override
    {
        before = Invariant::reportCount();
        KorvelTest::invariantReportsExpected() = false;
    }

    void OnTestEnd (const ::testing::TestInfo& info) override
    {
        const auto reported = Invariant::reportCount() - before;
        if (reported > 0 && ! KorvelTest::invariantReportsExpected())
        {
            std::fprintf (stderr, "FAILED: %d of our invariants broke in %s.%s (see \"Invariant failed\" above)\n", reported,
                          info.test_suite_name(), info.name());
            broken = true;
        }
    }

    int before = 0;
    bool broken = false;
};
} // namespace

int main (int argc, char** argv)
{
    // A test that shows windows gets one of the run's displays from CTest ("id:d1,slots:1"), so
    // that two such tests, each alone on its display, can run at once.
    if (const char* group = std::getenv ("CTEST_RESOURCE_GROUP_0_DISPLAY"))
    {
        const std::string given (group);
        const auto from = given.find ("id:");
        if (from != std::string::npos)
        {
            const auto id = given.substr (from + 3, given.find (',', from) - from - 3);
            if (const char* name = std::getenv (("KORVEL_DISPLAY_" + id).c_str()))
                ::setenv ("DISPLAY", name, 1);
        }
    }

    char pattern[] = "/tmp/korvel-tests-XXXXXX";
    const char* root = ::mkdtemp (pattern);
    if (root == nullptr)
        return 2;
    ::setenv ("KORVEL_TEST_ROOT", root, 1);
    ::setenv ("KORVEL_DATA_DIR", (std::string (root) + "/data").c_str(), 1);

    // Every test shares one X display: a window of another test's process can go while this one
    // asks about it (the framework asks about the focused window), and Xlib's default handler
    // then ends the process. The framework installs a handler that ignores such errors only in
    // an application of its own, as a host does for its plug-ins.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        ::testing::InitGoogleTest (&argc, argv);
        auto* watch = new InvariantWatch;
        ::testing::UnitTest::GetInstance()->listeners().Append (watch); // owned by the framework
        result = RUN_ALL_TESTS();
        if (watch->broken)
            result = 1;
    }

    juce::File (root).deleteRecursively();
    return result;
}
