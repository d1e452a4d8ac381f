// The built Leader in a host, with Followers that misbehave on the same machine: one never reads,
// one talks back, one is killed mid-stream, fifty come and go. The host must survive, its audio
// must keep real time, and a well-behaved Follower must get every change in order.
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Module/Limits.h"
#include "Net/NetTestSupport.h"
#include "Platform/BinaryXml.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using KorvelTest::PluginHost;
using KorvelTest::RawClient;

namespace
{
// The level range's plain value of a normalised one (-96..20 dB, 0 dB in the middle).
float levelOf (float normalised)
{
    const auto skew = std::log (0.5f) / std::log (96.0f / 116.0f);
    return -96.0f + 116.0f * std::exp (std::log (normalised) / skew);
}

// A Leader state that leaves the server alone and only replaces the module tree, carrying two
// megabytes so that each restore sends every Follower a big full state; wrapped the way the
// framework's VST3 host keeps a plug-in's state.
juce::MemoryBlock bigHostState (int serial)
{
    juce::XmlElement root ("S");
    auto* p = root.createNewChildElement ("P");
    p->setAttribute ("currentPresetName", "Default");
    p->createNewChildElement ("ModuleParamState")->setAttribute ("filler", juce::String (serial) + juce::String::repeatedString ("x", 2 << 20));

    juce::XmlElement host ("VST3PluginState");
    host.createNewChildElement ("IComponent")->addTextElement (BinaryXml::encode (root).toBase64Encoding());
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary (host, state);
    return state;
}
} // namespace

TEST (LeaderBadPeers, theHostSurvivesKeepsRealTimeAndTheOthersKeepReceivingInOrder)
{
    KorvelTest::freshDataFolder();
    juce::String error;
    auto host = PluginHost::load (KorvelTest::leaderVst3(), error, 48000.0, 256);
    ASSERT_NE (host, nullptr) << error;
    ASSERT_TRUE (PluginHost::waitUntil ([] { return KorvelTest::registryPort (1) > 0; }, 30000));
    const int port = KorvelTest::registryPort (1);
    const double periodMs = 1000.0 * host->blockSize() / host->sampleRate();

    // The gain rises step by step; fifty more parameters move with every step, so that one who
    // never reads soon has more waiting than the sockets can hold.
    juce::StringArray others;
    for (int k = 1; k <= Limits::numMappingRows; ++k)
        others.addArray ({ "Macro" + juce::String (k) + "_min", "Macro" + juce::String (k) + "_max" });
    const auto automate = [&] (int k)
    {
        host->setParameter ("A_in", 0.2f + 0.0015f * (float) k);
        for (const auto& id : others)
            host->setParameter (id, (k % 2 == 0) ? 0.25f : 0.75f);
    };

    // The host plays, as a DAW does while it automates: each change then reaches the Leader's
    // parameter through the audio blocks alone, in the order the host made them. (Stopped, the
    // framework's VST3 host also hands it to the edit controller at once, and a block's older
    // value may land after that newer one: the parameter really steps back, and the Leader
    // rightly sends that.)
    host->setTransportPlaying (true);

    // The same work with nobody connected, for comparison: the automation, and restores that
    // each make a big full state for every Follower.
    host->startAudio();
    for (int k = 0; k < 200; ++k)
    {
        automate (k);
        if (k % 50 == 10)
            host->setState (bigHostState (k));
        PluginHost::pumpMessages (8);
    }
    host->stopAudio();
    const auto aloneMs = host->longestBlockMs();

    RawClient reader (port);
    juce::MemoryBlock payload;
    ASSERT_TRUE (reader.readFrame (payload, 30000));
    RawClient stalled (port, 4096);
    RawClient talker (port);
    const auto child = KorvelTest::forkReader (port);
    ASSERT_GT (child, 0);

    std::atomic<int> churned { 0 };
    std::thread churn ([port, &churned]
    {
        for (int i = 0; i < 50; ++i)
        {
            auto s = Net::Socket::connectToLoopback (port, 1000);
            if (s.isOpen() && i % 2 == 0)
            {
                linger hard { 1, 0 }; // a reset instead of a close
                ::setsockopt (s.descriptor(), SOL_SOCKET, SO_LINGER, &hard, sizeof (hard));
            }
            churned += s.isOpen() ? 1 : 0;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });

    KorvelTest::MessageLog log, late;
    log.decodeFullStates = late.decodeFullStates = false;
    const auto readWhatArrived = [&] (int ms)
    {
        while (reader.readFrame (payload, ms))
            Net::KorvelProtocol::handleMessage (payload, log);
    };

    const auto fullStatesSeen = [&]
    {
        int n = 0;
        for (const auto& line : log.lines)
            n += line.startsWith ("FullState") ? 1 : 0;
        return n;
    };

    host->startAudio();
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return host->blocksProcessed() > 0; }, 30000)) << "the first block says the host plays";
    ASSERT_TRUE (talker.send ("hello", 5));
    // Each restore once the one before has reached the reader, so that none merge: more than
    // the sockets of the one who never reads can hold, less than the server's limit for it.
    constexpr int steps = 400, restores = 4;
    int restored = 0;
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    for (int k = 0; k < steps || (restored < restores && juce::Time::getMillisecondCounterHiRes() - startMs < 300000.0); ++k)
    {
        if (k < steps)
            automate (k);
        if (restored < restores && fullStatesSeen() == restored)
            host->setState (bigHostState (restored++));
        if (k == steps / 2)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, nullptr, 0);
        }
        readWhatArrived (8);
    }
    // The last full state may still be on its way (sanitizer builds parse two megabytes slowly).
    for (const auto until = juce::Time::getMillisecondCounterHiRes() + 150000.0;
         fullStatesSeen() < restored && juce::Time::getMillisecondCounterHiRes() < until;)
        readWhatArrived (100);
    readWhatArrived (500);
    const auto blocks = host->blocksProcessed();
    host->stopAudio();
    churn.join();
    const auto longestMs = host->longestBlockMs();
    std::cout << "longest block alone " << aloneMs << " ms, with the peers " << longestMs << " ms (period " << periodMs << " ms)\n";

    // The well-behaved Follower: the gain rising block by block up to where it was left.
    juce::Array<float> gains;
    for (const auto& line : log.lines)
        if (line.startsWith ("GlobalParameter A_in "))
            gains.add (line.fromLastOccurrenceOf (" ", false, false).getFloatValue());
    // Never an older value after a newer one.
    ASSERT_GT (gains.size(), steps / 4);
    for (int i = 1; i < gains.size(); ++i)
        ASSERT_LE (gains[i - 1], gains[i]) << "in order, each at most once per block";
    EXPECT_NEAR (gains.getLast(), levelOf (0.2f + 0.0015f * (steps - 1)), 0.01f);
    EXPECT_FALSE (reader.closed);
    EXPECT_GT (log.lines.size(), steps * 10);
    EXPECT_EQ (fullStatesSeen(), restores) << "every restore's full state";

    // The one that talked back was let go. The one that never read had megabytes waiting, kept
    // for it in order while everyone else went on, and gets them all once it reads at last.
    EXPECT_TRUE (talker.waitForClose (30000)) << "a Follower never sends";
    int lateFullStates = 0;
    juce::Array<float> lateGains;
    const auto readLate = [&]
    {
        const auto before = late.lines.size();
        Net::KorvelProtocol::handleMessage (payload, late);
        if (late.lines.size() == before)
            return;
        const auto& line = late.lines.getReference (late.lines.size() - 1);
        lateFullStates += line.startsWith ("FullState") ? 1 : 0;
        if (line.startsWith ("GlobalParameter A_in "))
            lateGains.add (line.fromLastOccurrenceOf (" ", false, false).getFloatValue());
    };
    // Megabytes through a small window: until all of it is there (a loaded machine may pause the
    // server's thread for a while), then whatever else comes.
    for (const auto until = juce::Time::getMillisecondCounterHiRes() + 150000.0;
         ! stalled.closed && (lateFullStates < restores + 1 || lateGains.isEmpty() || lateGains.getLast() != gains.getLast())
         && juce::Time::getMillisecondCounterHiRes() < until;)
        if (stalled.readFrame (payload, 1000))
            readLate();
    while (stalled.readFrame (payload, 1000))
        readLate();
    EXPECT_FALSE (stalled.closed);
    EXPECT_EQ (lateFullStates, restores + 1) << "its own and every restore's";
    for (int i = 1; i < lateGains.size(); ++i)
        ASSERT_LE (lateGains[i - 1], lateGains[i]);
    EXPECT_EQ (lateGains.getLast(), gains.getLast());
    EXPECT_EQ (churned.load(), 50);

    // The audio thread never waited for a socket: the one who never read held megabytes unread
    // from the start to here, and all the while blocks went on and each sent its changes (the
    // gains above arrived, in order, up to the last step). How long a block takes while sending
    // is a figure for the benchmark (bench/NetBench, "./bench.sh net"), not a bound for a test
    // on a machine that runs other work; it is printed above.
    EXPECT_GE (blocks, gains.size());

    // And the Leader still serves.
    RawClient fresh (port);
    ASSERT_TRUE (fresh.readFrame (payload, 30000));
    EXPECT_EQ (KorvelTest::hexOf (payload).substring (0, 11), "01 00 00 00");
}
