/*
 * Test helpers for the plug-in test suite. They give each test its own data folder through
 * KORVEL_DATA_DIR and describe built plug-in binaries through JUCE's VST2 and VST3 formats. They
 * also read or replace the plug-in's own chunk inside host-saved state, which is how leader and
 * follower states are built, stripped of registration and loaded. Other pieces count allocations
 * per thread through the replaced global operator new, send stderr to a temp file to capture debug
 * output, record expected invariant reports and X errors, and empty PATH while a guard lives.
 */
#include "TestSupport.h"

#include "host/PluginHost.h"

#include "Net/Broadcast.h"
#include "Platform/BinaryXml.h"
#include "PluginProcessor.h"
#include "Scan/Sondrak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace KorvelTest
{
// Each call takes the next child "data-N" of KORVEL_TEST_ROOT, with N counting up from 1 per
// process. It deletes anything left there and points KORVEL_DATA_DIR at it. The folder itself is
// not created here.
juce::File freshDataFolder()
{
    static int counter = 0;
    const auto root = juce::File (juce::String::fromUTF8 (std::getenv ("KORVEL_TEST_ROOT")));
    auto folder = root.getChildFile ("data-" + juce::String (++counter));
    folder.deleteRecursively();
    ::setenv ("KORVEL_DATA_DIR", folder.getFullPathName().toRawUTF8(), 1);
    return folder;
}

juce::File leaderVst3() { return juce::File (KorvelTest::Built::leaderVst3); }
juce::File leaderVst2() { return juce::File (KorvelTest::Built::leaderVst2); }
juce::File followerVst3() { return juce::File (KorvelTest::Built::followerVst3); }
juce::File followerVst2() { return juce::File (KorvelTest::Built::followerVst2); }

namespace
{
// The format is taken by rvalue so callers can pass a temporary. When the file holds no plug-in, a
// default description with uniqueId 0 comes back, and callers test for that.
juce::PluginDescription firstPluginIn (juce::AudioPluginFormat&& format, const juce::String& path)
{
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, path);
    return found.isEmpty() ? juce::PluginDescription() : *found[0];
}
} // namespace

juce::PluginDescription describeVst3 (const juce::String& path) { return firstPluginIn (juce::VST3PluginFormat(), path); }

juce::PluginDescription describePlugin (const juce::String& path)
{
    // Only a ".vst3" suffix picks the VST3 scanner; every other path goes to the VST2 one.
    return path.endsWith (".vst3") ? describeVst3 (path) : firstPluginIn (juce::VSTPluginFormat(), path);
}

// Files that don't exist are skipped, and every type found in a file is kept, so the result can be
// shorter or longer than paths.
juce::Array<juce::PluginDescription> describeInstalledVst2 (const juce::StringArray& paths)
{
    juce::Array<juce::PluginDescription> described;
    juce::VSTPluginFormat format;
    for (const auto& path : paths)
    {
        if (! juce::File (path).existsAsFile())
            continue;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, path);
        for (auto* d : found)
            described.add (*d);
    }
    return described;
}

juce::PluginDescription freshFolderCachingTheGainFixture()
{
    // The data folder must be switched first, so the cache below is written into the fresh folder.
    // If the fixture can't be described, nothing is cached and the empty description is returned.
    freshDataFolder();
    const auto gain = describeVst3 (KorvelTest::Built::fixtureGainVst3);
    if (gain.uniqueId != 0)
        Sondrak::saveCachedPlugins ({ gain });
    return gain;
}

juce::String readText (const juce::File& file)
{
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    // The explicit length means the loaded bytes need no terminator.
    return juce::String::fromUTF8 (static_cast<const char*> (data.getData()), (int) data.getSize());
}

namespace
{
// Where a host keeps the plug-in's own state inside what it saves. JUCE's VST2 host saves a
// "CcnK" bank or program chunk (big-endian header, the plug-in's chunk after it); its VST3 host
// keeps it base64-encoded in "IComponent" of its own XML wrapper, where JUCE's plug-in side may
// append data of its own after ours.
struct ChunkPlace
{
    // sizeAt is the byte offset of the chunk's big-endian length; dataAt is where the chunk's
    // bytes begin.
    size_t sizeAt = 0, dataAt = 0;
};

bool findVst2Chunk (const juce::MemoryBlock& hostState, ChunkPlace& place)
{
    const auto* bytes = static_cast<const char*> (hostState.getData());
    // Bytes 8 to 11 name the chunk kind: a bank ("FBCh") keeps its length at 156 and its data at
    // 160, a program ("FPCh") at 56 and 60.
    if (hostState.getSize() < 60 || std::memcmp (bytes, "CcnK", 4) != 0)
        return false;
    if (std::memcmp (bytes + 8, "FBCh", 4) == 0)
        place = { 156, 160 };
    else if (std::memcmp (bytes + 8, "FPCh", 4) == 0)
        place = { 56, 60 };
    else
        return false;
    // Rejects a bank header too short to reach its data start.
    return hostState.getSize() >= place.dataAt;
}

}

juce::MemoryBlock pluginStateIn (const juce::MemoryBlock& hostState)
{
    ChunkPlace place;
    if (findVst2Chunk (hostState, place))
    {
        const auto* bytes = static_cast<const char*> (hostState.getData());
        // The stored length is clamped to what the block holds: a length of 1000 with 40 bytes
        // after dataAt yields 40 bytes.
        const auto size = (size_t) juce::ByteOrder::bigEndianInt (bytes + place.sizeAt);
        return juce::MemoryBlock (bytes + place.dataAt, juce::jmin (size, hostState.getSize() - place.dataAt));
    }

    auto head = BinaryXml::decode (hostState);
    juce::MemoryBlock component;
    if (head != nullptr && head->getChildByName ("IComponent") != nullptr)
        component.fromBase64Encoding (head->getChildByName ("IComponent")->getAllSubText());
    // Under nine bytes, or with no readable IComponent, the result is empty.
    if (component.getSize() < 9)
        return {};
    // The length read at byte 4 is little-endian; keeping the first nine bytes plus that many
    // drops whatever follows them. For example, textLength 100 keeps 109 bytes.
    const auto textLength = (size_t) juce::ByteOrder::littleEndianInt (static_cast<const char*> (component.getData()) + 4);
    return juce::MemoryBlock (component.getData(), juce::jmin (component.getSize(), textLength + 9));
}

juce::MemoryBlock withPluginState (const juce::MemoryBlock& hostState, const juce::MemoryBlock& pluginState)
{
    ChunkPlace place;
    if (findVst2Chunk (hostState, place))
    {
        // The header is kept up to dataAt and the old chunk is dropped whole. Both sizes are then
        // rewritten big-endian: byte 4 gets the bytes after the first eight, and sizeAt gets the
        // chunk length. For example, a 60-byte program header plus a 200-byte chunk gives 260
        // bytes, 252 at byte 4 and 200 at byte 56.
        juce::MemoryBlock result (hostState.getData(), place.dataAt);
        result.append (pluginState.getData(), pluginState.getSize());
        auto* bytes = static_cast<char*> (result.getData());
        const auto writeBig = [] (char* at, juce::uint32 v) { v = juce::ByteOrder::swapIfLittleEndian (v); std::memcpy (at, &v, 4); };
        writeBig (bytes + 4, (juce::uint32) (result.getSize() - 8));
        writeBig (bytes + place.sizeAt, (juce::uint32) pluginState.getSize());
        return result;
    }

    // Undecodable VST3 state gives an empty block. Without an IComponent child, the state is
    // re-encoded unchanged. Otherwise the new base64 replaces all of its text, including anything
    // appended after the old chunk.
    auto head = BinaryXml::decode (hostState);
    if (head == nullptr)
        return {};
    if (auto* component = head->getChildByName ("IComponent"))
    {
        component->deleteAllTextElements();
        component->addTextElement (pluginState.toBase64Encoding());
    }
    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary (*head, result);
    return result;
}


// Drops the root's "id" and "name" so the state carries no registration; input that doesn't decode
// is returned as is.
juce::MemoryBlock withoutRegistration (const juce::MemoryBlock& leaderState)
{
    auto root = BinaryXml::decode (leaderState);
    if (root == nullptr)
        return leaderState;
    root->removeAttribute ("id");
    root->removeAttribute ("name");
    return BinaryXml::encode (*root);
}

// A root "A" whose "id" is the group to follow.
juce::MemoryBlock followerStateFollowing (int group)
{
    juce::XmlElement following ("A");
    following.setAttribute ("id", group);
    return BinaryXml::encode (following);
}

// Modules are appended in the order given, at 48000 Hz and 256 samples, the settings the host
// loads use. A failed addModule returns an empty block and discards the leader even when
// keepLeader is given. Posted messages are run before saving so queued work reaches the state.
// Registration is stripped only from the returned copy, not from the kept leader.
juce::MemoryBlock leaderStateHosting (const juce::Array<juce::PluginDescription>& plugins,
                                      const std::function<void (Leader::KorvelAudioProcessor&)>& adjust,
                                      std::unique_ptr<Leader::KorvelAudioProcessor>* keepLeader)
{
    freshDataFolder();
    Sondrak::saveCachedPlugins (plugins);
    auto leader = std::make_unique<Leader::KorvelAudioProcessor>();
    leader->prepareToPlay (48000.0, 256);
    auto& modules = leader->getModuleManager();
    for (const auto& plugin : plugins)
        if (! modules.addModule (modules.getNumModules(), plugin.uniqueId))
            return {};
    if (adjust != nullptr)
        adjust (*leader);
    runPostedMessages();
    juce::MemoryBlock state;
    leader->getStateInformation (state);
    if (keepLeader != nullptr)
        *keepLeader = std::move (leader);
    return withoutRegistration (state);
}

// Searches depth first for the first "module" element. It returns (-2, -2) when the state can't be
// read or has no module, and -1 for a missing coordinate, so tests can tell the cases apart.
juce::Point<int> storedWindowPosition (PluginHost& host)
{
    const auto root = BinaryXml::decode (pluginStateIn (host.getState()));
    std::function<const juce::XmlElement* (const juce::XmlElement&)> find = [&] (const juce::XmlElement& e) -> const juce::XmlElement*
    {
        if (e.hasTagName ("module"))
            return &e;
        for (auto* child : e.getChildIterator())
            if (auto* found = find (*child))
                return found;
        return nullptr;
    };
    const auto* module = root != nullptr ? find (*root) : nullptr;
    if (module == nullptr)
        return { -2, -2 };
    return { module->getIntAttribute ("window_x", -1), module->getIntAttribute ("window_y", -1) };
}

// Uses the same 48000 Hz and 256-sample settings. On a failed load it returns null, with error as
// load set it.
std::unique_ptr<PluginHost> loadLeaderWithState (const juce::MemoryBlock& ownState, juce::String& error)
{
    auto host = PluginHost::load (leaderVst3(), error, 48000.0, 256);
    if (host != nullptr)
        host->setState (withPluginState (host->getState(), ownState));
    return host;
}

juce::MemoryBlock leaderStateHalvingTheGain()
{
    const auto gain = describeVst3 (KorvelTest::Built::fixtureGainVst3);
    if (gain.uniqueId == 0)
        return {};
    // leaderStateHosting makes its own fresh folder and caches the gain fixture. The adjustment
    // sets module 0's first parameter to the normalised value 0.25.
    return leaderStateHosting ({ gain }, [] (Leader::KorvelAudioProcessor& leader)
    {
        leader.getModuleManager().getInstance (0)->getParameters()[0]->setValueNotifyingHost (0.25f);
    });
}

// True only when the plug-in state decodes and its root has a "P" child.
bool followerSavesItsOwnTrees (PluginHost& follower)
{
    const auto root = BinaryXml::decode (pluginStateIn (follower.getState()));
    return root != nullptr && root->getChildByName ("P") != nullptr;
}

std::unique_ptr<PluginHost> loadFollowerOfTheOnlyLeader (juce::String& error, const juce::File& file)
{
    juce::Array<Net::Broadcast::Entry> entries;
    // Polls for up to 60 seconds for exactly one registry entry. entries keeps the last read, so
    // the error reports the count seen when time ran out.
    if (! PluginHost::waitUntil ([&] { return (entries = Net::Broadcast().getEntries()).size() == 1; }, 60000))
    {
        error = juce::String (entries.size()) + " Leaders in the registry, not one";
        return nullptr;
    }
    auto follower = PluginHost::load (file, error, 48000.0, 256);
    if (follower != nullptr)
        follower->setState (withPluginState (follower->getState(), followerStateFollowing (entries[0].id)));
    return follower;
}

// Posts a marker job and pumps the dispatch loop in 2 ms slices until the marker runs, so jobs
// queued ahead of it have run too. The shared flag outlives this call if the marker runs after it
// gave up. Returns false if posting fails or 60 seconds pass.
bool runPostedMessages()
{
    auto ran = std::make_shared<std::atomic<bool>> (false);
    if (! juce::MessageManager::callAsync ([ran] { ran->store (true); }))
        return false;

    // A hang guard, not a timing goal: the jobs ahead of the marker only need to run.
    const auto giveUpAt = juce::Time::getMillisecondCounter() + 60000;
    while (! ran->load() && juce::Time::getMillisecondCounter() < giveUpAt)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    return ran->load();
}

//==============================================================================
namespace
{
// Constant-initialised, so reading it inside operator new allocates nothing itself.
thread_local ScopedAllocationCount* innermostCount = nullptr;
}

// Scopes form a per-thread stack through outer. They must end on the same thread in reverse order
// of creation.
ScopedAllocationCount::ScopedAllocationCount() : outer (innermostCount)
{
    innermostCount = this;
}

ScopedAllocationCount::~ScopedAllocationCount()
{
    // The count is added to the enclosing scope, so an outer total includes its nested ones.
    innermostCount = outer;
    if (outer != nullptr)
        outer->allocations += allocations;
}

// Counts only into the calling thread's innermost scope, and does nothing when none lives.
void ScopedAllocationCount::allocated() noexcept
{
    if (auto* c = innermostCount)
        ++c->allocations;
}

//==============================================================================
DebugOutputCapture::DebugOutputCapture()
    : file (juce::File::createTempFile ("debug-output"))
{
    // Flushing first sends text already buffered to the old stderr, not to the file.
    std::fflush (stderr);
    savedDescriptor = ::dup (STDERR_FILENO);
    // If the file can't be opened, stderr stays where it was and text() finds nothing captured.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0)
    {
        ::dup2 (fd, STDERR_FILENO);
        ::close (fd);
    }
}

// Restores the saved stderr, then replays everything captured to it so the output isn't lost, and
// deletes the file.
DebugOutputCapture::~DebugOutputCapture()
{
    std::fflush (stderr);
    if (savedDescriptor >= 0)
    {
        ::dup2 (savedDescriptor, STDERR_FILENO);
        ::close (savedDescriptor);
    }
    const auto captured = file.loadFileAsString();
    std::fputs (captured.toRawUTF8(), stderr);
    file.deleteFile();
}

juce::String DebugOutputCapture::text() const
{
    // Flushes so text still buffered in stderr is in the file before it is read.
    std::fflush (stderr);
    return file.loadFileAsString();
}

// Process-wide flag; it is set below and never reset in this file.
bool& invariantReportsExpected()
{
    static bool expected = false;
    return expected;
}

void expectInvariantReports() { invariantReportsExpected() = true; }

bool& xErrorsExpected()
{
    static bool expected = false;
    return expected;
}

void expectXErrors() { xErrorsExpected() = true; }

namespace
{
std::mutex toleratedLock;
// Displays are only ever added, duplicates included. Both the add and the lookup go through
// toleratedLock.
std::vector<void*>& toleratedDisplays()
{
    static std::vector<void*> displays;
    return displays;
}
} // namespace

void tolerateXErrorsOf (void* display)
{
    std::lock_guard<std::mutex> lock (toleratedLock);
    toleratedDisplays().push_back (display);
}

bool toleratesXErrorsOf (void* display)
{
    std::lock_guard<std::mutex> lock (toleratedLock);
    const auto& displays = toleratedDisplays();
    return std::find (displays.begin(), displays.end(), display) != displays.end();
}

juce::StringArray DebugOutputCapture::invariantReports() const
{
    juce::StringArray reports;
    // Keeps each captured line that contains the invariant marker.
    for (const auto& line : juce::StringArray::fromLines (text()))
        if (line.contains ("Invariant failed: "))
            reports.add (line);
    return reports;
}
// While alive, PATH holds only a temp folder linking to /usr/bin/which, if that exists. So any
// other command looked up through PATH isn't found. The destructor puts the saved PATH back.
NoDesktopDialogs::NoDesktopDialogs()
    : savedPath (juce::SystemStats::getEnvironmentVariable ("PATH", {})), folder (juce::File::createTempFile ("korvel-path"))
{
    folder.createDirectory();
    const juce::File which ("/usr/bin/which");
    if (which.existsAsFile())
        which.createSymbolicLink (folder.getChildFile ("which"), true);
    ::setenv ("PATH", folder.getFullPathName().toRawUTF8(), 1);
}

NoDesktopDialogs::~NoDesktopDialogs()
{
    ::setenv ("PATH", savedPath.toRawUTF8(), 1);
    folder.deleteRecursively();
}

juce::File artefactsFolder()
{
    // Sits beside the test executable.
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("artefacts");
}

void keepArtefact (const juce::Image& image, const juce::String& name)
{
    const auto folder = artefactsFolder();
    folder.createDirectory();
    const auto file = folder.getChildFile (name + ".png");
    // An earlier image of the same name is replaced. A failed open or write is a non-fatal test
    // failure that names the path.
    file.deleteFile();
    juce::FileOutputStream stream (file);
    EXPECT_TRUE (stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream)) << file.getFullPathName();
}

} // namespace KorvelTest

//==============================================================================
// Every form of global operator new in this test binary counts toward the calling thread's
// ScopedAllocationCount, if one lives. Memory comes from malloc and goes back to free, so the
// sanitizers' own checks keep working.
namespace
{
// Every attempt is counted, failed ones included. Size 0 becomes 1 so each call gets its own
// pointer. Alignment up to max_align_t, and the 0 of the plain forms, uses malloc; larger
// alignment uses posix_memalign.
void* allocateOrNull (std::size_t size, std::size_t alignment) noexcept
{
    KorvelTest::ScopedAllocationCount::allocated();
    if (size == 0)
        size = 1;
    if (alignment <= alignof (std::max_align_t))
        return std::malloc (size);
    void* memory = nullptr;
    return ::posix_memalign (&memory, alignment, size) == 0 ? memory : nullptr;
}

// Retries after each new-handler call and throws std::bad_alloc only when no handler is installed.
void* allocate (std::size_t size, std::size_t alignment)
{
    for (;;)
    {
        if (auto* memory = allocateOrNull (size, alignment))
            return memory;
        if (auto handler = std::get_new_handler())
            handler();
        else
            throw std::bad_alloc();
    }
}
} // namespace

// The plain and nothrow forms pass alignment 0 and so take the malloc path.
void* operator new (std::size_t size) { return allocate (size, 0); }
void* operator new[] (std::size_t size) { return allocate (size, 0); }
void* operator new (std::size_t size, std::align_val_t a) { return allocate (size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocate (size, (std::size_t) a); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull (size, 0); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull (size, 0); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateOrNull (size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateOrNull (size, (std::size_t) a); }

// Every delete form ends in free, which releases memory from both malloc and posix_memalign.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
