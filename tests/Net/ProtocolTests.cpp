// The connection frame and the ten messages, byte for byte, through the encoders and the decoder
// that the Leader and the Follower share.
#include "TestSupport.h"

#include "Net/Frame.h"
#include "Net/KorvelProtocol.h"
#include "Net/NetTestSupport.h"
#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>

using KorvelTest::bytesOf;
using KorvelTest::concat;
using KorvelTest::frameHeader;
using KorvelTest::hexOf;
using Net::Frame;
using Net::KorvelProtocol;

namespace
{
// Collects whole payloads as strings in arrival order until `next` reports nothing more.
juce::StringArray readAll (Frame::Reader& reader)
{
    juce::StringArray out;
    juce::MemoryBlock payload;
    while (reader.next (payload))
        out.add (payload.toString());
    return out;
}

// A fresh MessageLog per payload means the line holds only this payload's callbacks, joined by
// "|", and is empty when the payload is dropped. The returned block stays empty unless a record or
// full-state message was decoded.
juce::MemoryBlock decodeLine (const juce::MemoryBlock& payload, juce::String& line)
{
    KorvelTest::MessageLog log;
    KorvelProtocol::handleMessage (payload, log);
    line = log.lines.joinIntoString ("|");
    return log.lastBlock;
}
} // namespace

TEST (Frame, theWriterPutsMagicAndLengthBeforeThePayload)
{
    const auto frame = Frame::encode ("abc", 3);
    // The length field sits after the magic as 03 00 00 00 for the three payload bytes.
    EXPECT_EQ (hexOf (frame), "DE C0 AD DE 03 00 00 00 61 62 63");
}

TEST (Frame, theReaderHandsOutWholePayloadsOnly)
{
    const auto one = Frame::encode ("one", 3), two = Frame::encode ("second", 6);
    const auto empty = frameHeader (Frame::magic, 0);

    {
        SCOPED_TRACE ("two frames in one piece, and one byte at a time");
        Frame::Reader whole, bytewise;
        // The empty frame between the two checks that a zero-length payload is consumed without
        // being delivered.
        const auto both = concat ({ one, empty, two });
        whole.append (both.getData(), both.getSize());
        // Feeding one byte per append makes the reader join every possible split of header and
        // payload.
        for (size_t i = 0; i < both.getSize(); ++i)
            bytewise.append (static_cast<const char*> (both.getData()) + i, 1);
        EXPECT_EQ (readAll (whole), juce::StringArray ({ "one", "second" })) << "a frame without payload is not delivered";
        EXPECT_EQ (readAll (bytewise), juce::StringArray ({ "one", "second" }));
        EXPECT_EQ (whole.pendingBytes(), 0u);
    }
    {
        SCOPED_TRACE ("a cut-off frame is never delivered");
        Frame::Reader reader;
        const auto cut = concat ({ one, frameHeader (Frame::magic, 100), bytesOf ({ 1, 2, 3 }) });
        reader.append (cut.getData(), cut.getSize());
        EXPECT_EQ (readAll (reader), juce::StringArray ({ "one" }));
        // 11 = the 8-byte header plus the 3 payload bytes that arrived for the frame declaring
        // 100.
        EXPECT_EQ (reader.pendingBytes(), 11u) << "what would be lost if the connection ended now";
        EXPECT_EQ (reader.getStatus(), Frame::Reader::Status::ok);
    }
    {
        SCOPED_TRACE ("a wrong magic ends the stream; frames before it stand");
        Frame::Reader reader;
        // The header's magic differs from Frame::magic, so the stream breaks after "one".
        const auto bad = concat ({ one, frameHeader (0xdeadc0df, 3), bytesOf ({ 'x', 'y', 'z' }), two });
        EXPECT_EQ (reader.append (bad.getData(), bad.getSize()), Frame::Reader::Status::badMagic);
        EXPECT_EQ (readAll (reader), juce::StringArray ({ "one" }));
        // Once the magic is bad the status sticks, and even a valid frame appended later is not
        // delivered.
        EXPECT_EQ (reader.append (two.getData(), two.getSize()), Frame::Reader::Status::badMagic);
        EXPECT_TRUE (readAll (reader).isEmpty());
    }
    {
        SCOPED_TRACE ("a length above the cap is refused before any payload arrives");
        Frame::Reader reader;
        // Checks the boundary: one byte over the cap fails from the header alone, while exactly
        // the cap is accepted.
        const auto huge = frameHeader (Frame::magic, (juce::uint32) Frame::maxPayloadBytes + 1);
        EXPECT_EQ (reader.append (huge.getData(), huge.getSize()), Frame::Reader::Status::tooLong);
        const auto atCap = frameHeader (Frame::magic, (juce::uint32) Frame::maxPayloadBytes);
        Frame::Reader other;
        EXPECT_EQ (other.append (atCap.getData(), atCap.getSize()), Frame::Reader::Status::ok);
    }
}

TEST (Protocol, everyMessageHasItsBytes)
{
    auto record = juce::parseXML ("<module module_index=\"3\" param_prefix=\"B\" module_uid=\"77\" window_x=\"-1\" window_y=\"-1\"/>");
    auto state = juce::parseXML ("<state><ParamState/><ModuleParamState name=\"x\"/></state>");
    const auto recordWrapper = BinaryXml::encode (*record), stateWrapper = BinaryXml::encode (*state);
    // Writes a block's size as four little-endian bytes, so a size of 300 becomes 2C 01 00 00.
    const auto sizeOf = [] (const juce::MemoryBlock& b)
    {
        const auto n = (juce::uint32) b.getSize();
        return bytesOf ({ (int) (n & 0xff), (int) ((n >> 8) & 0xff), (int) ((n >> 16) & 0xff), (int) (n >> 24) });
    };

    struct Case
    {
        const char* what;
        juce::MemoryBlock payload;
        juce::MemoryBlock expected;
        const char* decoded;
    };
    // Each case pairs an encoder's output with bytes written out by hand and the line the decoder
    // should log for them.
    const std::vector<Case> cases {
        { "GlobalParameter", KorvelProtocol::encodeGlobalParameter ("A_in", -12.0f),
          bytesOf ({ 0x02, 0, 0, 0, 0x41, 0x5F, 0x69, 0x6E, 0, 0x00, 0x00, 0x40, 0xC1 }), "GlobalParameter A_in -12" },
        { "ModuleParameter", KorvelProtocol::encodeModuleParameter (2, 7, 0.25f, 1234.5),
          bytesOf ({ 3, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0x00, 0x00, 0x80, 0x3E, 0, 0, 0, 0, 0, 0x4A, 0x93, 0x40 }),
          "ModuleParameter 2 7 0.25" },
        { "MoveModule", KorvelProtocol::encodeMoveModule (1, 3), bytesOf ({ 4, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0 }), "MoveModule 1 3" },
        { "RemoveModule", KorvelProtocol::encodeRemoveModule (4), bytesOf ({ 5, 0, 0, 0, 4, 0, 0, 0 }), "RemoveModule 4" },
        { "MacroMapping", KorvelProtocol::encodeMacroMapping (0, 2, 'A', 7),
          bytesOf ({ 9, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x41, 0, 0, 0, 7, 0, 0, 0 }), "MacroMapping 0 2 65 7" },
        { "MacroMapping unset", KorvelProtocol::encodeMacroMapping (24, -1, -1, -1),
          bytesOf ({ 9, 0, 0, 0, 24, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }),
          "MacroMapping 24 -1 -1 -1" },
        { "UnlinkAll", KorvelProtocol::encodeUnlinkAll(), bytesOf ({ 10, 0, 0, 0 }), "UnlinkAll" },
        { "ListName", KorvelProtocol::encodeListName (juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e")),
          bytesOf ({ 8, 0, 0, 0, 0x47, 0x72, 0xC3, 0xBC, 0xC3, 0x9F, 0x65, 0 }), "ListName Gr\xc3\xbc\xc3\x9f" "e" },
        { "ListName empty", KorvelProtocol::encodeListName ({}), bytesOf ({ 8, 0, 0, 0, 0 }), "ListName " },
        { "InsertModule added", KorvelProtocol::encodeInsertModule (3, false, *record),
          concat ({ bytesOf ({ 6, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0 }), sizeOf (recordWrapper), recordWrapper }), "InsertModule 3 0" },
        { "InsertModule replaced", KorvelProtocol::encodeInsertModule (3, true, *record),
          concat ({ bytesOf ({ 6, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0 }), sizeOf (recordWrapper), recordWrapper }), "InsertModule 3 1" },
        { "ModuleState", KorvelProtocol::encodeModuleState (9, *record),
          concat ({ bytesOf ({ 7, 0, 0, 0, 9, 0, 0, 0 }), sizeOf (recordWrapper), recordWrapper }), "ModuleState 9" },
        { "FullState", KorvelProtocol::encodeFullState (*state), concat ({ bytesOf ({ 1, 0, 0, 0 }), sizeOf (stateWrapper), stateWrapper }),
          "FullState state" },
    };

    for (const auto& c : cases)
    {
        // Comparing hex strings makes a mismatch readable as bytes.
        EXPECT_EQ (hexOf (c.payload), hexOf (c.expected)) << c.what;
        juce::String line;
        const auto block = decodeLine (c.payload, line);
        EXPECT_EQ (line, juce::String::fromUTF8 (c.decoded)) << c.what;
        // For record messages the decoder must hand back the wrapper bytes exactly as BinaryXml
        // encoded them.
        if (juce::String (c.what).startsWith ("InsertModule") || juce::String (c.what).startsWith ("ModuleState"))
            EXPECT_EQ (block, recordWrapper) << c.what;
    }

    // The wrapper inside: its magic, then a length that counts the text without its NUL.
    const auto full = KorvelProtocol::encodeFullState (*state);
    // 35 characters cover twelve bytes (12 × 3 minus the trailing space): the type, the size field
    // and the wrapper's own magic.
    EXPECT_EQ (hexOf (full).substring (0, 35), "01 00 00 00 " + hexOf (sizeOf (stateWrapper)) + " 56 43 32 21");
    EXPECT_EQ ((size_t) juce::ByteOrder::littleEndianInt (static_cast<const char*> (full.getData()) + 4), stateWrapper.getSize());
    // The wrapper is 9 bytes longer than its length field counts: 4 for the magic, 4 for the
    // length and 1 for the NUL.
    EXPECT_EQ (stateWrapper.getSize(), juce::ByteOrder::littleEndianInt (static_cast<const char*> (stateWrapper.getData()) + 4) + 9u);
}

TEST (Protocol, theRealTimeWritersGiveTheSameBytesWithoutAllocating)
{
    // The identifiers as the audio thread has them: made beforehand.
    const juce::String longId ("J_parallel_menu"), shortId ("A_in");
    // The short buffers sit one byte under what each message needs, and `exact` holds it to the
    // byte.
    juce::uint8 global[64], tooSmall[12], exact[13], module[64], tooSmallModule[23];
    size_t globalSize = 0, tooSmallSize = 0, exactSize = 0, moduleSize = 0, tooSmallModuleSize = 0;
    // Starting at -1 keeps a skipped count from passing as zero.
    long allocations = -1;
    {
        // Only the writer calls are counted; the `encode*` calls used for comparison run after the
        // scope, since they may allocate.
        KorvelTest::ScopedAllocationCount count;
        globalSize = KorvelProtocol::writeGlobalParameter (global, sizeof (global), longId, 1.0f);
        tooSmallSize = KorvelProtocol::writeGlobalParameter (tooSmall, sizeof (tooSmall), shortId, 1.0f);
        exactSize = KorvelProtocol::writeGlobalParameter (exact, sizeof (exact), shortId, 1.0f);
        moduleSize = KorvelProtocol::writeModuleParameter (module, sizeof (module), 9, 1000, 1.0f, 99.75);
        tooSmallModuleSize = KorvelProtocol::writeModuleParameter (tooSmallModule, sizeof (tooSmallModule), 9, 1000, 1.0f, 99.75);
        allocations = count.count();
    }
    EXPECT_EQ (allocations, 0) << "a real-time writer allocated";

    EXPECT_EQ (hexOf (juce::MemoryBlock (global, globalSize)), hexOf (KorvelProtocol::encodeGlobalParameter ("J_parallel_menu", 1.0f)));
    // The short-identifier message needs 13 bytes, as the GlobalParameter table in
    // everyMessageHasItsBytes shows.
    EXPECT_EQ (tooSmallSize, 0u) << "13 bytes do not fit in 12";
    EXPECT_EQ (exactSize, 13u);
    EXPECT_EQ (moduleSize, KorvelProtocol::moduleParameterSize);
    EXPECT_EQ (hexOf (juce::MemoryBlock (module, moduleSize)), hexOf (KorvelProtocol::encodeModuleParameter (9, 1000, 1.0f, 99.75)));
    // 23 bytes is one short of the 24-byte ModuleParameter layout, so nothing is written.
    EXPECT_EQ (tooSmallModuleSize, 0u);
}

namespace
{
// A volatile store that the compiler cannot see through keeps each new/delete pair from being
// optimised away.
void* volatile escaped = nullptr;
void* escape (void* p)
{
    escaped = p;
    return escaped;
}
} // namespace

TEST (AllocationCount, countsEveryFormOnThisThreadOnly)
{
    juce::WaitableEvent go, done;
    // The other thread allocates only after `go`, while `outerCount` is open, to show that counts
    // ignore other threads.
    std::thread other ([&]
    {
        go.wait();
        delete static_cast<int*> (escape (new int (3)));
        done.signal();
    });

    // 64-byte alignment exercises the over-aligned forms of operator new.
    struct alignas (64) Wide
    {
        char bytes[64];
    };
    long inner = -1, outer = -1, afterText = -1;
    {
        KorvelTest::ScopedAllocationCount outerCount;
        {
            KorvelTest::ScopedAllocationCount innerCount;
            // Each pointer escapes, so the compiler cannot leave the pair out.
            delete static_cast<int*> (escape (new int (1)));
            delete[] static_cast<char*> (escape (new char[8]));
            delete static_cast<Wide*> (escape (new Wide()));
            delete static_cast<int*> (escape (new (std::nothrow) int (2)));
            // Five forms in all: scalar, array, over-aligned, nothrow scalar and nothrow
            // over-aligned array.
            delete[] static_cast<Wide*> (escape (new (std::nothrow) Wide[2]));
            inner = innerCount.count();
        }
        // Signalling and then waiting ensures the other thread's allocation falls inside
        // `outerCount`'s lifetime.
        go.signal();
        done.wait();
        outer = outerCount.count();
        // The test expects building a 100-character string to allocate.
        const auto text = juce::String::repeatedString ("x", 100);
        afterText = outerCount.count();
    }
    other.join();

    // Five is one count for each `new` expression above.
    EXPECT_EQ (inner, 5);
    EXPECT_EQ (outer, 5) << "an inner count is its outer's too; another thread's allocation is not";
    EXPECT_GT (afterText, outer) << "a string's buffer is an allocation";
}

TEST (Protocol, malformedPayloadsAreDroppedWithAReport)
{
    struct Case
    {
        const char* what;
        juce::MemoryBlock payload;
        const char* decoded; // "" when dropped
        bool reported;
    };
    const std::vector<Case> cases {
        { "empty payload", {}, "", false },
        { "FullState with a negative size", bytesOf ({ 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF }), "", true },
        { "FullState larger than what follows", bytesOf ({ 1, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4 }), "", true },
        { "FullState without its size", bytesOf ({ 1, 0, 0, 0 }), "", true },
        { "GlobalParameter without identifier", bytesOf ({ 2, 0, 0, 0, 0, 0, 0, 0x80, 0x3F }), "", true },
        { "GlobalParameter identifier not UTF-8", bytesOf ({ 2, 0, 0, 0, 0xFF, 0xFE, 0, 0, 0, 0x80, 0x3F }), "", true },
        { "GlobalParameter without value", bytesOf ({ 2, 0, 0, 0, 0x41, 0x5F, 0x69, 0x6E }), "", true },
        { "MoveModule to the same slot", bytesOf ({ 4, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0 }), "", true },
        { "RemoveModule without its slot", bytesOf ({ 5, 0, 0, 0 }), "", true },
        { "InsertModule larger than what follows", bytesOf ({ 6, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0, 1 }), "", true },
        { "InsertModule record not a wrapper", bytesOf ({ 6, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 9 }), "", true },
        { "ModuleState with a negative size", bytesOf ({ 7, 0, 0, 0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF }), "", true },
        { "ListName not UTF-8", bytesOf ({ 8, 0, 0, 0, 0xC3, 0x28, 0 }), "", true },
        { "type 0", bytesOf ({ 0, 0, 0, 0 }), "", true },
        { "type 11", bytesOf ({ 11, 0, 0, 0, 1, 2, 3 }), "", true },
        { "type -1", bytesOf ({ 0xFF, 0xFF, 0xFF, 0xFF }), "", true },
        { "bytes after the last field", bytesOf ({ 10, 0, 0, 0, 1, 2, 3 }), "", true },
    };

    for (const auto& c : cases)
    {
        // Reports are compared before and after each case, so reports from earlier cases or tests
        // do not count.
        const auto reportsBefore = Rejected::reportCount();
        juce::String line;
        decodeLine (c.payload, line);
        EXPECT_EQ (line, c.decoded) << c.what;
        // Every case must be dropped. All of them raise a report except the empty payload, which
        // is dropped silently.
        EXPECT_EQ (Rejected::reportCount() > reportsBefore, c.reported) << c.what;
    }
}
