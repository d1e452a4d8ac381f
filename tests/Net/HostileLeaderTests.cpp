// A Leader that sends what no Leader should: every message cut short, padded, out of range or
// not a number, unknown types, broken framing, and a flood. The Follower's client drops each bad
// message with a report, ends the connection on broken framing and links again, never holds
// more than its bound, and the next valid message always works.
#include "TestSupport.h"

#include "host/PluginHost.h"
#include "Net/FakeLeader.h"
#include "Net/NetTestSupport.h"
#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

using KorvelTest::bytesOf;
using KorvelTest::concat;
using KorvelTest::frameHeader;
using KorvelTest::FakeLeader;
using KorvelTest::LinkLog;
using KorvelTest::MessageLog;
using KorvelTest::PluginHost;
using Net::KorvelProtocol;

namespace
{
// Each value becomes four little-endian bytes, so { 3, 0 } gives 03 00 00 00 00 00 00 00.
juce::MemoryBlock int32s (std::initializer_list<juce::int32> values)
{
    juce::MemoryOutputStream out;
    for (auto v : values)
        out.writeInt (v);
    return out.getMemoryBlock();
}

juce::MemoryBlock float32 (float value)
{
    juce::MemoryOutputStream out;
    out.writeFloat (value);
    return out.getMemoryBlock();
}

juce::MemoryBlock float64 (double value)
{
    juce::MemoryOutputStream out;
    out.writeDouble (value);
    return out.getMemoryBlock();
}

// The terminating NUL is kept, so "A_in" gives five bytes and "" gives one.
juce::MemoryBlock text (const char* s) { return juce::MemoryBlock (s, std::strlen (s) + 1); }

// Puts the block's byte count in front as a four-byte int, so a 10-byte block becomes 0A 00 00 00
// followed by those 10 bytes.
juce::MemoryBlock withSize (const juce::MemoryBlock& block) { return concat ({ int32s ({ (int) block.getSize() }), block }); }

// Gives a protocol block as the client would receive it: the binary wrapper of the parsed XML.
juce::MemoryBlock wrapperOf (const char* xml) { return BinaryXml::encode (*juce::parseXML (xml)); }

struct HostileLeaderFixture : ::testing::Test
{
    void SetUp() override
    {
        // Publishing first means the client's link to group 7 finds this fake's port in the
        // registry.
        ASSERT_TRUE (leader.publish (7));
        client.link (7, -1);
        connection = leader.waitForConnection (30000);
        ASSERT_GE (connection, 0);
        // This waits for exactly one link, so each test starts from the log "linking 7", "linked
        // 7".
        ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.count ("linked 7") == 1; }, 30000));
    }

    // Sends the payload, then a valid marker; true once the marker has arrived.
    bool sendThenMarker (const juce::MemoryBlock& payload, const juce::String& marker)
    {
        // Both frames go over one connection in order, so once the marker's line is there, the
        // line before it (if any) belongs to the payload.
        return leader.sendFrame (connection, payload) && leader.sendFrame (connection, KorvelProtocol::encodeListName (marker))
               && PluginHost::waitUntil ([&] { return messages.lines.contains ("ListName " + marker); }, 30000);
    }

    // After a broken frame: the loss is told, the client links again and a valid message works.
    void expectLossAndRelink (const char* what)
    {
        SCOPED_TRACE (what);
        // The count is taken before waiting, so losses from earlier steps in the same test do not
        // satisfy this wait.
        const auto losses = log.count ("unlinked lost");
        ASSERT_TRUE (PluginHost::waitUntil ([&] { return log.count ("unlinked lost") == losses + 1; }, 30000));
        // The relink arrives as a new accepted socket, and its index replaces the old one for
        // every later send.
        connection = leader.waitForConnection (30000);
        ASSERT_GE (connection, 0) << "the Follower tries again";
        const auto marker = juce::String ("back after ") + what;
        ASSERT_TRUE (sendThenMarker (KorvelProtocol::encodeMoveModule (0, 1), marker));
        // The line just before the marker shows that a valid message sent on the new connection
        // arrives intact.
        EXPECT_EQ (messages.lines[messages.lines.size() - 2], "MoveModule 0 1");
    }

    // This is declared first so the data folder is emptied before the leader publishes and the
    // client reads the registry; members are built in declaration order.
    struct FreshFolder
    {
        FreshFolder() { KorvelTest::freshDataFolder(); }
    } folder;
    FakeLeader leader;
    MessageLog messages;
    // The client is built after messages, which it holds, and before log, which registers on it;
    // the reverse order of destruction then removes the listener before the client goes.
    Net::Client client { messages };
    // With relinkOnLoss set, every loss leads to a link to group 7 again, which the framing test
    // relies on.
    LinkLog log { client, true };
    int connection = -1;
};
} // namespace

TEST_F (HostileLeaderFixture, everyMalformedMessageIsDroppedWithAReportAndTheNextOneWorks)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();
    const auto record = wrapperOf ("<module module_index=\"0\" param_prefix=\"A\"/>");
    const auto state = wrapperOf ("<state><ParamState/><ModuleParamState/></state>");
    auto badMagic = record;
    // Flipping the low bit of the first byte spoils only the wrapper's leading bytes.
    static_cast<char*> (badMagic.getData())[0] ^= 1;
    auto noNul = record;
    // Overwriting the last byte leaves the wrapper with the same length but no terminating NUL.
    static_cast<char*> (noNul.getData())[noNul.getSize() - 1] = 'x';
    const auto longer = concat ({ record, bytesOf ({ 0 }) }); // the stated length no longer fits

    struct Case
    {
        const char* what;
        juce::MemoryBlock payload;
    };
    // Each case is the smallest step past a limit. For example, the ModuleParameter case with 25
    // bytes is three ints (12), a float (4) and a double (8), making 24, plus one extra byte.
    // MacroMapping with 16 bytes is four ints, one short of the five that the valid ones carry.
    // Slot 10 and row 25 sit one above the 9 and 24 accepted further down.
    const std::vector<Case> dropped {
        { "type only cut short", bytesOf ({ 1, 0 }) },
        { "type 0", int32s ({ 0 }) },
        { "type 11", int32s ({ 11, 1, 2 }) },
        { "type -1", int32s ({ -1 }) },
        { "FullState without its size", int32s ({ 1 }) },
        { "FullState size negative", int32s ({ 1, -1 }) },
        { "FullState announcing 2 GiB", concat ({ int32s ({ 1, std::numeric_limits<int>::max() }), state }) },
        { "FullState size above what follows", concat ({ int32s ({ 1, (int) state.getSize() + 1 }), state }) },
        { "FullState with bytes after the block", concat ({ int32s ({ 1 }), withSize (state), bytesOf ({ 0 }) }) },
        { "FullState not a wrapper", concat ({ int32s ({ 1 }), withSize (bytesOf ({ '<', 'a', '/', '>' })) }) },
        { "FullState wrapper with a wrong length", concat ({ int32s ({ 1 }), withSize (longer) }) },
        { "GlobalParameter empty identifier", concat ({ int32s ({ 2 }), text (""), float32 (1.0f) }) },
        { "GlobalParameter identifier without NUL", concat ({ int32s ({ 2 }), bytesOf ({ 'A', '_', 'i', 'n' }) }) },
        { "GlobalParameter without value", concat ({ int32s ({ 2 }), text ("A_in") }) },
        { "GlobalParameter value cut short", concat ({ int32s ({ 2 }), text ("A_in"), bytesOf ({ 0, 0 }) }) },
        { "GlobalParameter NaN", concat ({ int32s ({ 2 }), text ("A_in"), float32 (nan) }) },
        { "GlobalParameter infinite", concat ({ int32s ({ 2 }), text ("A_in"), float32 (-inf) }) },
        { "GlobalParameter identifier not UTF-8", concat ({ int32s ({ 2 }), bytesOf ({ 0xC3, 0x28, 0 }), float32 (1.0f) }) },
        { "GlobalParameter with trailing bytes", concat ({ int32s ({ 2 }), text ("A_in"), float32 (1.0f), bytesOf ({ 9 }) }) },
        { "ModuleParameter without time stamp", concat ({ int32s ({ 3, 0, 0 }), float32 (0.5f) }) },
        { "ModuleParameter slot -1", concat ({ int32s ({ 3, -1, 0 }), float32 (0.5f), float64 (1.0) }) },
        { "ModuleParameter slot 10", concat ({ int32s ({ 3, 10, 0 }), float32 (0.5f), float64 (1.0) }) },
        { "ModuleParameter index -1", concat ({ int32s ({ 3, 0, -1 }), float32 (0.5f), float64 (1.0) }) },
        { "ModuleParameter NaN", concat ({ int32s ({ 3, 0, 0 }), float32 (nan), float64 (1.0) }) },
        { "ModuleParameter infinite", concat ({ int32s ({ 3, 0, 0 }), float32 (inf), float64 (1.0) }) },
        { "ModuleParameter above 1", concat ({ int32s ({ 3, 0, 0 }), float32 (1.5f), float64 (1.0) }) },
        { "ModuleParameter below 0", concat ({ int32s ({ 3, 0, 0 }), float32 (-0.01f), float64 (1.0) }) },
        { "ModuleParameter 25 bytes", concat ({ int32s ({ 3, 0, 0 }), float32 (0.5f), float64 (1.0), bytesOf ({ 0 }) }) },
        { "MoveModule to the same slot", int32s ({ 4, 2, 2 }) },
        { "MoveModule without its target", int32s ({ 4, 2 }) },
        { "MoveModule from -1", int32s ({ 4, -1, 2 }) },
        { "MoveModule to 10", int32s ({ 4, 0, 10 }) },
        { "RemoveModule without its slot", int32s ({ 5 }) },
        { "RemoveModule slot 10", int32s ({ 5, 10 }) },
        { "RemoveModule slot minimum int", int32s ({ 5, std::numeric_limits<int>::min() }) },
        { "RemoveModule with trailing bytes", int32s ({ 5, 1, 0 }) },
        { "InsertModule slot 10", concat ({ int32s ({ 6, 10, 0 }), withSize (record) }) },
        { "InsertModule slot -1", concat ({ int32s ({ 6, -1, 1 }), withSize (record) }) },
        { "InsertModule block cut short", concat ({ int32s ({ 6, 1, 0, (int) record.getSize() + 10 }), record }) },
        { "InsertModule without block", int32s ({ 6, 1, 0 }) },
        { "InsertModule not a wrapper", concat ({ int32s ({ 6, 1, 0 }), withSize (bytesOf ({ 1, 2, 3 })) }) },
        { "InsertModule wrapper with a wrong magic", concat ({ int32s ({ 6, 1, 0 }), withSize (badMagic) }) },
        { "InsertModule wrapper without its NUL", concat ({ int32s ({ 6, 1, 0 }), withSize (noNul) }) },
        { "ModuleState slot 10", concat ({ int32s ({ 7, 10 }), withSize (record) }) },
        { "ModuleState negative size", int32s ({ 7, 1, -2 }) },
        { "ModuleState trailing bytes", concat ({ int32s ({ 7, 1 }), withSize (record), bytesOf ({ 1, 2 }) }) },
        { "ListName without NUL", concat ({ int32s ({ 8 }), bytesOf ({ 'a', 'b' }) }) },
        { "ListName not UTF-8", concat ({ int32s ({ 8 }), bytesOf ({ 0xFF, 0xFE, 0 }) }) },
        { "ListName two texts", concat ({ int32s ({ 8 }), text ("a"), text ("b") }) },
        { "MacroMapping 16 bytes", int32s ({ 9, 0, 0, 65 }) },
        { "MacroMapping row 25", int32s ({ 9, 25, 0, 65, 0 }) },
        { "MacroMapping row -1", int32s ({ 9, -1, 0, 65, 0 }) },
        { "MacroMapping macro 10", int32s ({ 9, 0, 10, 65, 0 }) },
        { "MacroMapping letter K", int32s ({ 9, 0, 0, 75, 0 }) },
        { "MacroMapping letter 64", int32s ({ 9, 0, 0, 64, 0 }) },
        { "MacroMapping parameter -2", int32s ({ 9, 0, 0, 65, -2 }) },
        { "UnlinkAll with trailing bytes", int32s ({ 10, 0 }) },
    };

    // Each case gets its own marker, "ok 0", "ok 1" and so on, so a marker from an earlier case
    // cannot end this wait.
    for (size_t i = 0; i < dropped.size(); ++i)
    {
        const auto& c = dropped[i];
        const auto linesBefore = messages.lines.size();
        const auto reportsBefore = Rejected::reportCount();
        ASSERT_TRUE (sendThenMarker (c.payload, "ok " + juce::String ((int) i))) << c.what;
        // Exactly one new line, the marker, shows that the malformed payload gave the handler
        // nothing at all.
        EXPECT_EQ (messages.lines.size(), linesBefore + 1) << c.what << ": only the marker arrives";
        // Reports are counted process-wide, so this only shows that at least one report came from
        // this payload.
        EXPECT_GT (Rejected::reportCount(), reportsBefore) << c.what << ": reported";
    }

    // The edges that are valid pass, unchanged.
    const std::vector<std::pair<juce::MemoryBlock, const char*>> valid {
        { concat ({ int32s ({ 3, 9, 0 }), float32 (1.0f), float64 (std::nan ("")) }), "ModuleParameter 9 0 1" },
        { concat ({ int32s ({ 3, 0, 100000 }), float32 (0.0f), float64 (0.0) }), "ModuleParameter 0 100000 0" },
        { int32s ({ 4, 9, 0 }), "MoveModule 9 0" },
        { int32s ({ 5, 9 }), "RemoveModule 9" },
        { concat ({ int32s ({ 6, 9, 2 }), withSize (record) }), "InsertModule 9 0" },
        { concat ({ int32s ({ 7, 0 }), withSize (record) }), "ModuleState 0" },
        { int32s ({ 9, 24, 9, 74, 0 }), "MacroMapping 24 9 74 0" },
        { int32s ({ 9, 0, -1, -1, -1 }), "MacroMapping 0 -1 -1 -1" },
        { concat ({ int32s ({ 2 }), text ("bypass_param"), float32 (-96.0f) }), "GlobalParameter bypass_param -96" },
        { concat ({ int32s ({ 8 }), text ("") }), "ListName " },
        { concat ({ int32s ({ 1 }), withSize (state) }), "FullState state" },
        // Well-framed XML that does not parse is for the handler that would apply it to refuse.
        { concat ({ int32s ({ 7, 3 }), withSize (BinaryXml::encode (juce::XmlElement ("m"))) }), "ModuleState 3" },
    };
    // A valid message must pass without a report, or the malformed cases' counts would prove
    // nothing.
    for (const auto& [payload, expected] : valid)
    {
        const auto reportsBefore = Rejected::reportCount();
        ASSERT_TRUE (sendThenMarker (payload, juce::String ("valid ") + expected));
        EXPECT_EQ (messages.lines[messages.lines.size() - 2], expected);
        EXPECT_EQ (Rejected::reportCount(), reportsBefore) << expected;
    }

    // Dropping messages never touches the link, so the log still holds only the two lines from
    // SetUp.
    EXPECT_EQ (log.lines, juce::StringArray ({ "linking 7", "linked 7" })) << "malformed messages never end the link";
}

TEST_F (HostileLeaderFixture, brokenFramingEndsTheConnectionAndTheFollowerLinksAgain)
{
    {
        SCOPED_TRACE ("a wrong magic; the frames before it stand");
        const auto good = KorvelProtocol::encodeListName ("before");
        // A good frame and the bad header go in one write, so the client receives them together
        // and must still deliver the first.
        ASSERT_TRUE (leader.sendRaw (connection, concat ({ Net::Frame::encode (good.getData(), good.getSize()),
                                                           frameHeader (0xdeadc0df, 3), bytesOf ({ 8, 0, 0 }) })));
        expectLossAndRelink ("wrong magic");
        EXPECT_TRUE (messages.lines.contains ("ListName before"));
    }
    {
        SCOPED_TRACE ("a frame announcing 2 GiB is refused before any of it arrives");
        // Only the header is sent, so the loss must come from the announced length alone, with no
        // payload bytes arriving.
        ASSERT_TRUE (leader.sendRaw (connection, frameHeader (Net::Frame::magic, 0x80000000u)));
        expectLossAndRelink ("2 GiB");
    }
    {
        SCOPED_TRACE ("a cut-off header, then the Leader goes");
        // Five bytes, short of a header; the close that follows gives the client an end of stream
        // in the middle of it.
        ASSERT_TRUE (leader.sendRaw (connection, bytesOf ({ 0xDE, 0xC0, 0xAD, 0xDE, 4 })));
        // The pump gives the client time to take the partial bytes before the close, so the cut
        // falls inside the header rather than before it.
        PluginHost::pumpMessages (100);
        leader.close (connection);
        expectLossAndRelink ("cut-off header");
    }
    {
        SCOPED_TRACE ("a cut-off payload is a loss, never a padded message");
        const auto lines = messages.lines.size();
        // The header announces eight bytes but only four follow, a RemoveModule type without its
        // slot, so delivering it would need padding.
        ASSERT_TRUE (leader.sendRaw (connection, concat ({ frameHeader (Net::Frame::magic, 8), int32s ({ 5 }) })));
        PluginHost::pumpMessages (100);
        leader.close (connection);
        expectLossAndRelink ("cut-off payload");
        // The two extra lines are expectLossAndRelink's MoveModule and its marker; the cut payload
        // added none.
        EXPECT_EQ (messages.lines.size(), lines + 2) << "only the two messages sent after the relink";
    }
    // Five links: the one from SetUp and one relink after each of the four broken framings.
    EXPECT_EQ (log.count ("linked 7"), 5);
}

TEST_F (HostileLeaderFixture, aFloodWhileTheMessageThreadIsBusyStaysBoundedAndLosesNothing)
{
    // 1 MiB records, far more of them than the client may hold.
    juce::XmlElement big ("module");
    // 1 << 20 is 1,048,576 characters, so each message is a little over 1 MiB.
    big.setAttribute ("proc_state", juce::String::repeatedString ("x", 1 << 20));
    const auto payload = KorvelProtocol::encodeModuleState (4, big);
    const auto frame = Net::Frame::encode (payload.getData(), payload.getSize());
    // 96 frames are about 96 MiB, far beyond what the client's queue may hold.
    constexpr int count = 96;

    std::atomic<int> sent { 0 };
    // The writer has its own thread because its sends block once the client stops reading. The
    // main thread must stay free to watch the queue.
    std::thread writer ([&]
                        {
                            for (int i = 0; i < count; ++i)
                            {
                                if (! leader.sendRaw (connection, frame))
                                    return;
                                ++sent;
                            }
                        });

    // The message thread does not run, as in a host busy loading a project, until the client's
    // queue has filled past its limit (a hang guard, not a timing goal, bounds the wait).
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    // Sleeping without pumping means nothing on the message thread drains the queue, so only the
    // reader's limit can stop it growing.
    while (client.getQueuedBytes() <= Net::Client::queueLimitBytes && std::chrono::steady_clock::now() < giveUpAt)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    ASSERT_GT (client.getQueuedBytes(), Net::Client::queueLimitBytes) << "the flood never filled the queue";
    // Once full, the reader stops: what the sockets hold is all the writer gets ahead by.
    for (int i = 0; i < 20; ++i)
    {
        // The bound allows one message past the limit plus its per-item overhead, since the reader
        // may hold one more item after crossing it.
        EXPECT_LE (client.getQueuedBytes(), Net::Client::queueLimitBytes + payload.getSize() + Net::Client::queuedItemOverhead);
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    EXPECT_LT (sent.load(), count) << "the Leader is held back, not the Follower's memory grown";

    // Pumping now lets the queue drain, and all 96 messages must arrive.
    ASSERT_TRUE (PluginHost::waitUntil ([&] { return messages.lines.size() == count; }, 120000)) << messages.lines.size();
    writer.join();
    EXPECT_EQ (sent.load(), count);
    // The prefix is 12 bytes (type, slot and block size as three ints), so the delivered block is
    // the whole payload after it.
    EXPECT_EQ (messages.lastBlock.getSize(), payload.getSize() - 12);
    // A queue back at zero shows that every queued byte was counted out again as it was handled.
    EXPECT_EQ (client.getQueuedBytes(), 0u);
    EXPECT_EQ (log.lines, juce::StringArray ({ "linking 7", "linked 7" }));
}

namespace
{
/** A field of /proc/self/status in kB ("VmRSS", "VmHWM"), -1 when it cannot be read. */
long statusKb (const char* field)
{
    juce::StringArray lines;
    // This is Linux's per-process status file; on other systems the file is empty and the function
    // returns -1.
    lines.addLines (juce::File ("/proc/self/status").loadFileAsString());
    for (const auto& line : lines)
        if (line.startsWith (juce::String (field) + ":"))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
    return -1;
}
} // namespace

// One frame at the length cap from a local peer: the client reads it once, into a block of its
// exact size, so the process grows by about that frame and no more (the frame grown as it came
// and copied whole once in would cost two or three times it).
TEST_F (HostileLeaderFixture, aFrameAtTheLengthCapCostsTheClientAboutItsOwnSize)
{
    constexpr auto size = Net::Frame::maxPayloadBytes;
    // Of an unknown type, so that nothing but the reading holds it; filled, so that its pages are
    // this process's before the peak is taken.
    juce::MemoryBlock frame (Net::Frame::headerSize + size);
    // Every byte is written, so the pages are resident before the baseline is taken and the
    // frame's own buffer does not show as growth.
    std::memset (frame.getData(), 0x5a, frame.getSize());
    Net::Frame::writeHeader (static_cast<juce::uint8*> (frame.getData()), (juce::uint32) size);
    const auto type = int32s ({ 99 });
    // Type 99 is outside the known types, so the client drops the frame after reading it and holds
    // no decoded copy.
    std::memcpy (static_cast<char*> (frame.getData()) + Net::Frame::headerSize, type.getData(), 4);

    // The peak from here on (writing 5 resets it).
    {
        // This Linux control file resets the peak that VmHWM reports, so the later peak covers
        // only what follows.
        juce::FileOutputStream resetPeak (juce::File ("/proc/self/clear_refs"));
        ASSERT_TRUE (resetPeak.openedOk());
        resetPeak.writeText ("5", false, false, nullptr);
    }
    const auto before = statusKb ("VmRSS");
    ASSERT_GT (before, 0);

    // In pieces, each with the socket's own time-out: a loaded machine may take long for it all.
    std::atomic<bool> done { false }, sent { true };
    std::thread writer ([&]
    {
        constexpr size_t piece = 1024 * 1024;
        // The loop stops at the first failed piece, so a client that stops reading ends the writer
        // instead of leaving it sending on.
        for (size_t at = 0; at < frame.getSize() && sent.load(); at += piece)
            sent = leader.sendRaw (connection, static_cast<const char*> (frame.getData()) + at, std::min (piece, frame.getSize() - at));
        done = true;
    });
    // The wait pumps the message thread while the writer sends, so the client can hand the frame
    // over as it completes.
    PluginHost::waitUntil ([&] { return done.load(); }, 300000);
    writer.join();
    ASSERT_TRUE (sent.load()) << "the client stopped taking the frame";
    // The marker arriving after the big frame shows that the same connection goes on carrying
    // valid messages.
    ASSERT_TRUE (sendThenMarker (KorvelProtocol::encodeListName ("after"), "after the big frame"));
    EXPECT_EQ (log.lines, juce::StringArray ({ "linking 7", "linked 7" })) << "the connection stays up";

    // Peak minus the baseline is the most the process grew by at any point while the frame was
    // read.
    const auto grownKb = statusKb ("VmHWM") - before;
    const auto frameKb = (long) (size / 1024);
   #if ! (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
    // A sanitizer's shadow of every byte touched says nothing of the reader's own copies.
    EXPECT_LT (grownKb, frameKb + frameKb / 4 + 16 * 1024) << "the frame is " << frameKb << " kB";
   #else
    juce::ignoreUnused (grownKb, frameKb);
   #endif
}
