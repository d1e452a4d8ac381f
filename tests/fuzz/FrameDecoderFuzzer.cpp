// libFuzzer target: bytes as a Leader's connection carries them, through the frame reader and the
// message decoder, the way the Follower's client reads them. The input's first byte chooses the
// piece size, so frames split across reads are covered too.
#include "Net/Frame.h"
#include "Net/KorvelProtocol.h"
#include "Platform/BinaryXml.h"
#include "Platform/Invariant.h"

#include <cmath>
#include <cstdlib>

// Reports are counted, not printed: a fuzzer reports millions of them.
namespace
{
std::atomic<int> reports { 0 };

void check (bool condition)
{
    if (! condition)
        std::abort();
}

// Whatever the decoder hands out must already be within the limits it promises.
struct CheckingListener : Net::KorvelProtocol::Listener
{
    static void wrapper (const juce::MemoryBlock& block)
    {
        check (block.getSize() >= BinaryXml::headerSize + 1);
        // The XML is parsed by the handler that applies it; it must never crash on what passes.
        BinaryXml::decode (block);
    }
    static bool slot (int s) { return s >= 0 && s < 10; }

    void onFullState (const juce::MemoryBlock& state) override { wrapper (state); }
    void onGlobalParameter (const juce::String& id, float value) override { check (id.isNotEmpty() && std::isfinite (value)); }
    void onModuleParameter (int s, int index, float value) override { check (slot (s) && index >= 0 && value >= 0.0f && value <= 1.0f); }
    void onMoveModule (int from, int to) override { check (slot (from) && slot (to) && from != to); }
    void onRemoveModule (int s) override { check (slot (s)); }
    void onInsertModule (int s, bool, const juce::MemoryBlock& record) override { check (slot (s)); wrapper (record); }
    void onModuleState (int s, const juce::MemoryBlock& record) override { check (slot (s)); wrapper (record); }
    void onListName (const juce::String& name) override { check (name.getNumBytesAsUTF8() < (size_t) 1 << 27); }
    void onMacroMapping (int row, int macro, int letter, int parameter) override
    {
        check (row >= 0 && row < 25 && macro >= -1 && macro < 10 && (letter == -1 || (letter >= 'A' && letter <= 'J')) && parameter >= -1);
    }
};
} // namespace

void Invariant::report (const char*, const char*, int) { ++reports; }
int Invariant::reportCount() { return reports.load(); }
void Rejected::report (const char*, const char*, int) {}
int Rejected::reportCount() { return 0; }

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    CheckingListener listener;

    // The whole input as one payload.
    Net::KorvelProtocol::handleMessage (data, size, listener);

    if (size == 0)
        return 0;

    // The rest as a byte stream in pieces.
    const size_t piece = (size_t) data[0] + 1;
    Net::Frame::Reader reader;
    juce::MemoryBlock payload;
    for (size_t at = 1; at < size; at += piece)
    {
        const auto status = reader.append (data + at, std::min (piece, size - at));
        while (reader.next (payload))
        {
            check (payload.getSize() > 0 && payload.getSize() <= Net::Frame::maxPayloadBytes);
            Net::KorvelProtocol::handleMessage (payload, listener);
        }
        if (status != Net::Frame::Reader::Status::ok)
            break;
    }
    return 0;
}
