// Test runner: JUCE's message loop on the main thread, and a temporary root for the data folders
// so that tests never touch the user's own files and can run in parallel.
#include "TestSupport.h"

#include "GUI/XErrorGuard.h"
#include "Platform/Invariant.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <atomic>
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

std::atomic<int> xErrorsReachingUs { 0 };

// The process's handler, as a host's is: an error that comes here, of a connection no guard
// covers, is a fault of the test that caused it.
int countXError (Display* display, XErrorEvent* error)
{
    if (KorvelTest::toleratesXErrorsOf (display))
        return 0;
    ++xErrorsReachingUs;
    char text[128] = {};
    XGetErrorText (display, error->error_code, text, (int) sizeof (text));
    std::fprintf (stderr, "X error reached the test process's handler: %s, request %d.%d, resource 0x%lx\n", text,
                  (int) error->request_code, (int) error->minor_code, (unsigned long) error->resourceid);
    return 0;
}

// A test in which an X error reached the process's handler, or one that our guard handled in this
// process, fails unless it expects them.
struct XErrorWatch : ::testing::EmptyTestEventListener
{
    void OnTestStart (const ::testing::TestInfo&) override
    {
        reachedBefore = xErrorsReachingUs.load();
        handledBefore = XErrorGuard::handledCount();
        KorvelTest::xErrorsExpected() = false;
    }

    void OnTestEnd (const ::testing::TestInfo& info) override
    {
        const auto reached = xErrorsReachingUs.load() - reachedBefore;
        const auto handled = XErrorGuard::handledCount() - handledBefore;
        if ((reached > 0 || handled > 0) && ! KorvelTest::xErrorsExpected())
        {
            std::fprintf (stderr, "FAILED: %d X errors reached the process's handler and our guard handled %d in %s.%s\n",
                          reached, handled, info.test_suite_name(), info.name());
            broken = true;
        }
    }

    int reachedBefore = 0, handledBefore = 0;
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

    // Counted and failed, never ignored: the framework installs no handler outside an application
    // of its own, so errors of its connection come here as they reach a host's handler.
    XSetErrorHandler (countXError);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        ::testing::InitGoogleTest (&argc, argv);
        auto* watch = new InvariantWatch;
        ::testing::UnitTest::GetInstance()->listeners().Append (watch); // owned by the framework
        auto* xWatch = new XErrorWatch;
        ::testing::UnitTest::GetInstance()->listeners().Append (xWatch); // owned by the framework
        result = RUN_ALL_TESTS();
        if (watch->broken || xWatch->broken)
            result = 1;
    }

    juce::File (root).deleteRecursively();
    return result;
}
