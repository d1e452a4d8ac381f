// Our built plug-ins in a data folder where a file they read or write is not a plain file: a
// named pipe, a link to an endless device or a folder. Each round runs in a process of its own,
// watched from here: the Leader and the Follower must load, process, save and go within the hang
// guard, without growing and without writing anything large, whatever they find.
#include "Platform/OddFiles.h"
#include "TestSupport.h"

#include "host/PluginHost.h"

#include "Platform/PlainFile.h"
#include "Platform/SpawnedProcess.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <tuple>
#include <unistd.h>

using KorvelTest::OddKind;
using KorvelTest::PluginHost;

namespace
{
// A round takes a few seconds; a sanitizer build on a loaded machine is slower, never stuck.
constexpr int guardMs = 120000;

// Every file of the data folder that a Leader or a Follower reads or writes.
const std::string dataFolderFiles[] = { "preferences.vrel", "broadcast", "plugins64.cache", "plugins64.ignore",
                                        "plugins64.log", "plugins.categorize", "presets", "presets/Mine.preset",
                                        "Korvel.Preferences.lock", "TravoKorvel.lock", "Tarvo.Pelvet.lock", "Pelvet64" };

juce::String tail (const juce::File& log)
{
    juce::MemoryBlock bytes;
    PlainFile::read (log, bytes, 1 << 20);
    return bytes.toString().getLastCharacters (4000);
}

using Case = std::tuple<std::string, OddKind>;

struct DataFolderFile : ::testing::TestWithParam<Case>
{
};

std::string caseName (const ::testing::TestParamInfo<Case>& info)
{
    const auto file = juce::String (std::get<0> (info.param)).retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    const char* const kinds[] = { "Pipe", "EndlessLink", "Folder" };
    return (file + "As" + kinds[(int) std::get<1> (info.param)]).toStdString();
}
} // namespace

// The round a child process runs: the Leader loaded as a DAW loads it, then a Follower beside it,
// both processing audio for a moment, their states saved and restored, then both deleted.
TEST (DataFolderFiles, DISABLED_leaderAndFollowerRound)
{
    const auto* data = std::getenv ("KORVEL_TEST_ODD_DATA");
    const auto* log = std::getenv ("KORVEL_TEST_ODD_LOG");
    if (data == nullptr || log == nullptr)
        GTEST_SKIP();
    ::setenv ("KORVEL_DATA_DIR", data, 1);
    const int output = ::open (log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE (output, 0);
    ::dup2 (output, STDOUT_FILENO);
    ::dup2 (output, STDERR_FILENO);

    juce::String error;
    auto leader = PluginHost::load (KorvelTest::leaderVst3(), error);
    ASSERT_NE (leader, nullptr) << error;
    auto follower = PluginHost::load (KorvelTest::followerVst3(), error);
    ASSERT_NE (follower, nullptr) << error;

    leader->startAudio();
    follower->startAudio();
    // Past the registry's refresh and the cache watcher's first look.
    PluginHost::pumpMessages (2500);
    EXPECT_GT (leader->blocksProcessed(), 0);
    EXPECT_GT (follower->blocksProcessed(), 0);

    for (auto* host : { leader.get(), follower.get() })
    {
        const auto state = host->getState();
        EXPECT_GT (state.getSize(), 0u);
        host->setState (state);
    }
    PluginHost::pumpMessages (200);

    follower.reset();
    leader.reset();
    std::puts ("round done");
    std::fflush (stdout);
}

TEST_P (DataFolderFile, theLeaderAndTheFollowerStartWorkAndEnd)
{
    const auto& [name, kind] = GetParam();
    const auto data = KorvelTest::freshFolderCachingTheGainFixture().uniqueId != 0 ? juce::File (std::getenv ("KORVEL_DATA_DIR"))
                                                                                          : juce::File();
    ASSERT_NE (data, juce::File()) << "the gain fixture could not be described";
    const auto odd = data.getChildFile (juce::String (name));
    odd.deleteRecursively();
    ASSERT_TRUE (KorvelTest::placeOdd (odd, kind)) << name;

    const auto log = data.getSiblingFile (data.getFileName() + "-round.log");
    ::setenv ("KORVEL_TEST_ODD_DATA", data.getFullPathName().toRawUTF8(), 1);
    ::setenv ("KORVEL_TEST_ODD_LOG", log.getFullPathName().toRawUTF8(), 1);
    SpawnedProcess child;
    const bool started = child.start ({ juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                        "--gtest_also_run_disabled_tests", "--gtest_filter=DataFolderFiles.DISABLED_leaderAndFollowerRound" });
    ::unsetenv ("KORVEL_TEST_ODD_DATA");
    ::unsetenv ("KORVEL_TEST_ODD_LOG");
    ASSERT_TRUE (started);

    const auto watched = KorvelTest::watch (
        child.getProcessId(), data, guardMs, [&] { return child.waitForExit (0); },
        [&] { return child.exitedNormally() ? child.getExitCode() : -1; }, [&] { child.kill(); });

    EXPECT_TRUE (watched.ended) << name << " as a " << KorvelTest::nameOf (kind) << ": " << watched.failure << "\n" << tail (log);
    EXPECT_EQ (watched.exitCode, 0) << tail (log);
    EXPECT_TRUE (tail (log).contains ("round done")) << tail (log);
    EXPECT_LE (KorvelTest::largestFileUnder (data), KorvelTest::writtenBound);

    // What the plug-ins write by replacing it is a plain file again; a folder is left alone.
    const juce::String file (name.c_str());
    if (kind == OddKind::folder)
        EXPECT_TRUE (odd.isDirectory());
    else if (file == "preferences.vrel" || file == "broadcast")
        EXPECT_TRUE (PlainFile::isPlain (odd)) << name << " was not replaced";
}

INSTANTIATE_TEST_SUITE_P (EveryFile, DataFolderFile,
                          ::testing::Combine (::testing::ValuesIn (dataFolderFiles), ::testing::ValuesIn (KorvelTest::oddKinds)),
                          caseName);
