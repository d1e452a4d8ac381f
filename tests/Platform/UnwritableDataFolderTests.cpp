// A data folder that cannot be written (a read-only mount, another user's folder, a full disk),
// met by the built plug-ins and the scanning client in a process that sees it so: what can work
// works (the Leader plays its chain, a Follower mirrors a Leader of a readable registry, the
// settings hold in memory), and what cannot says once why, naming the folder.
#include "Platform/UnwritableFolder.h"
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Net/Broadcast.h"
#include "Platform/DataFolder.h"
#include "Platform/SpawnedProcess.h"
#include "Preferences/Preferences.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sys/prctl.h>

using KorvelTest::PluginHost;
using KorvelTest::Unwritable;

namespace
{
constexpr int guardMs = 120000;
const char* const dataVariable = "KORVEL_TEST_UNWRITABLE_DATA";
const char* const reasonVariable = "KORVEL_TEST_UNWRITABLE_REASON";
const char* const groupVariable = "KORVEL_TEST_UNWRITABLE_GROUP";
const char* const ranLine = "unwritable child: ran";

bool mirrorsTheHalvedGain (PluginHost& plugin) { return std::abs (plugin.gainOfASine() - 0.5f) < 0.01f; }

int countOf (const juce::String& text, const juce::String& part)
{
    int n = 0;
    for (auto at = text.indexOf (part); at >= 0; at = text.indexOf (at + 1, part))
        ++n;
    return n;
}

juce::String lineWith (const juce::String& text, const juce::String& part)
{
    for (const auto& line : juce::StringArray::fromLines (text))
        if (line.contains (part))
            return line;
    return {};
}

class UnwritableDataFolder : public ::testing::TestWithParam<Unwritable>
{
};
} // namespace

// The child: sees the folder unwritable, and does what a user's host would do there.
TEST (UnwritableDataFolderChild, DISABLED_worksWhereItCan)
{
    const char* data = std::getenv (dataVariable);
    if (data == nullptr)
        GTEST_SKIP();
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);
    ::setenv ("KORVEL_DATA_DIR", data, 1);
    std::cerr << ranLine << std::endl;
    const juce::File folder (data);
    const juce::String reason (std::getenv (reasonVariable));

    ASSERT_TRUE (DataFolder::whyNotWritable (folder).contains (reason)) << "the folder can be written: " << DataFolder::whyNotWritable (folder);

    // The settings: read without the lock, changed in memory, not written, and not waited for.
    {
        Preferences settings ("preferences.vrel");
        EXPECT_EQ (settings.tree["written"].toString(), "before");
        settings.tree.setProperty ("changed", 1, nullptr);
        settings.tree.setProperty ("changed", 2, nullptr);
        EXPECT_FALSE (settings.save());
        EXPECT_EQ ((int) settings.tree["changed"], 2);
        EXPECT_FALSE (settings.hasUnwrittenChanges()) << "a retry waits for a lock that can never be taken";
    }

    // A scan cannot run, and says why.
    {
        juce::AudioPluginFormatManager formats;
        Sondrak scanner (formats);
        struct Ended : Sondrak::Listener
        {
            void scanFinished (juce::Array<juce::PluginDescription>, bool success) override { ended = true, succeeded = success; }
            bool ended = false, succeeded = true;
        } ended;
        scanner.addListener (&ended);
        if (scanner.scan ({}, false))
        {
            ASSERT_TRUE (PluginHost::waitUntil ([&] { return ended.ended; }, guardMs));
            EXPECT_FALSE (ended.succeeded);
        }
        scanner.removeListener (&ended);
        EXPECT_TRUE (scanner.getProblem().contains (reason)) << scanner.getProblem();
        EXPECT_TRUE (scanner.getProblem().contains (folder.getFullPathName())) << scanner.getProblem();
    }

    // The Leader plays its chain, read from the cache; its start and the retry five seconds
    // later both find no registry to enter.
    juce::MemoryBlock state;
    ASSERT_TRUE (folder.getChildFile ("leader.state").loadFileAsData (state));
    juce::String error;
    auto leader = KorvelTest::loadLeaderWithState (state, error);
    ASSERT_NE (leader, nullptr) << error;
    EXPECT_TRUE (PluginHost::waitUntil ([&] { return mirrorsTheHalvedGain (*leader); }, guardMs));
    PluginHost::pumpMessages (6500);
    EXPECT_TRUE (mirrorsTheHalvedGain (*leader));

    // A Follower of the Leader that the readable registry names mirrors it.
    if (const char* group = std::getenv (groupVariable))
    {
        auto follower = PluginHost::load (KorvelTest::followerVst3(), error);
        ASSERT_NE (follower, nullptr) << error;
        follower->setState (KorvelTest::withPluginState (follower->getState(), KorvelTest::followerStateFollowing (juce::String (group).getIntValue())));
        EXPECT_TRUE (PluginHost::waitUntil ([&] { return mirrorsTheHalvedGain (*follower); }, guardMs)) << "the Follower never mirrored its Leader";
    }
}

TEST_P (UnwritableDataFolder, whatCanWorkWorksAndWhatCannotSaysWhyOnce)
{
    const auto how = GetParam();
    const auto state = KorvelTest::leaderStateHalvingTheGain();
    ASSERT_FALSE (state.isEmpty());
    const auto folder = DataFolder::get();
    ASSERT_TRUE (folder.getChildFile ("leader.state").replaceWithData (state.getData(), state.getSize()));
    {
        Preferences settings ("preferences.vrel");
        settings.tree.setProperty ("written", "before", nullptr);
    }

    // Beside it, where the registry can be read: a Leader of the same user, in this process.
    std::unique_ptr<PluginHost> leader;
    int group = -1;
    if (how == Unwritable::readOnlyMount)
    {
        juce::String error;
        leader = KorvelTest::loadLeaderWithState (state, error);
        ASSERT_NE (leader, nullptr) << error;
        ASSERT_TRUE (PluginHost::waitUntil ([&] {
            const auto entries = Net::Broadcast().getEntries();
            group = entries.size() == 1 ? entries[0].id : -1;
            return group > 0;
        }, guardMs));
    }

    const auto output = folder.getSiblingFile (folder.getFileName() + "-child.txt");
    juce::String whyNot;
    const auto command = KorvelTest::runUnwritable (how, folder,
                                                    { juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName(),
                                                      "--gtest_also_run_disabled_tests", "--gtest_filter=UnwritableDataFolderChild.DISABLED_worksWhereItCan" },
                                                    output, whyNot);
    if (command.isEmpty())
        GTEST_SKIP() << whyNot;

    ::setenv (dataVariable, folder.getFullPathName().toRawUTF8(), 1);
    ::setenv (reasonVariable, KorvelTest::reasonOf (how).toRawUTF8(), 1);
    if (group > 0)
        ::setenv (groupVariable, juce::String (group).toRawUTF8(), 1);
    SpawnedProcess child;
    const bool started = child.start (command);
    ::unsetenv (dataVariable);
    ::unsetenv (reasonVariable);
    ::unsetenv (groupVariable);
    ASSERT_TRUE (started) << child.getStartError();
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return child.waitForExit (0); }, 2 * guardMs));

    const auto text = KorvelTest::readText (output);
    // Another user may not be let into the build's folders (a CI machine's own layout).
    if (! text.contains (ranLine) && how == Unwritable::otherUsersFolder)
        GTEST_SKIP() << "the test program could not run as another user here: " << text;
    ASSERT_TRUE (text.contains (ranLine)) << text;
    EXPECT_TRUE (child.exitedNormally() && child.getExitCode() == 0) << text;

    // Said once, by name and reason, over the Leader's start and its retry.
    const juce::String registry ("Group registry: the registry cannot be written");
    EXPECT_EQ (countOf (text, registry), 1) << text;
    EXPECT_TRUE (lineWith (text, registry).contains (folder.getFullPathName())) << text;
    EXPECT_TRUE (lineWith (text, registry).contains (KorvelTest::reasonOf (how))) << text;
    const juce::String settings ("Preferences: the settings cannot be written, they are kept in memory only: ");
    EXPECT_TRUE (lineWith (text, settings).contains (KorvelTest::reasonOf (how))) << text;
    // Never taken for a lock another process holds.
    EXPECT_FALSE (text.contains ("the lock is not available")) << text;
    EXPECT_FALSE (text.contains ("lock is busy")) << text;
}

INSTANTIATE_TEST_SUITE_P (Ways, UnwritableDataFolder,
                          ::testing::Values (Unwritable::readOnlyMount, Unwritable::otherUsersFolder, Unwritable::fullDisk),
                          [] (const auto& info) { return std::string (KorvelTest::nameOf (info.param)); });
