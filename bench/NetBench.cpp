// Measures the Leader's network path: a Leader hosting real plug-ins, with 1, 8 and 32 reading
// loopback clients, with and without one more client that never reads: the time from a host
// parameter change to its GlobalParameter bytes arriving at a client's socket (the kernel's
// receive stamp; median and 99th percentile; beside it when the client's thread read them and how
// late the machine wakes a sleeping thread meanwhile), the changes that never arrived (lost: no
// later value of it arrived either) and those a later value replaced before they were sent
// (coalesced), and the Leader's processBlock while sending (mean, 99.9th percentile over every
// block, longest) against the same Leader with no client.
// Prints figures only.
#include "BenchSupport.h"
#include "Module/Limits.h"
#include "Net/Frame.h"
#include "Net/Socket.h"
#include "Platform/BinaryXml.h"
#include "Scan/Sondrak.h"
#include "PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr double secondsPerRun = 3.0;
constexpr int repetitions = 3; // the longest block of one run is the noisiest figure there is
constexpr int numValues = 4096;
constexpr double changeIntervalMs = 7.0; // not a multiple of the block, so changes land at every phase
constexpr double latencyTargetMs = 1.0;
// What the Leader hosts while it sends: its blocks then cost what a user's do.
const char* const chain[] = { "compressor-stereo", "para-equalizer-x16-stereo", "gate-stereo" };

using KorvelBench::nowMs;
using KorvelBench::percentile;
using KorvelBench::pump;
double periodMs() { return KorvelBench::blockPeriodMs (blockSize, sampleRate); }

// A Follower that reads on a thread of its own and notes when each change of "A_in" arrived. It
// only looks for that one payload, so that 32 of them leave the machine to the Leader.
class ReadingClient
{
public:
    ReadingClient (int port, const std::vector<std::atomic<double>>& sent)
        : sentAt (sent), socket (Net::Socket::connectToLoopback (port, 1000)), seen ((size_t) numValues, false)
    {
        latencies.reserve ((size_t) numValues);
        readLatencies.reserve ((size_t) numValues);
        thread = std::thread ([this] { run(); });
    }

    ~ReadingClient()
    {
        stop = true;
        thread.join();
    }

    bool isConnected() const { return socket.isOpen(); }
    std::vector<double> latencies;     // one for each change that arrived, as it reached the socket
    std::vector<double> readLatencies; // and as this client's thread read it
    int latest = -1;                   // the latest change that arrived

private:
    void run()
    {
        static const juce::uint8 prefix[] = { 2, 0, 0, 0, 'A', '_', 'i', 'n', 0 };
        std::vector<juce::uint8> buffer (1 << 16);
        juce::MemoryBlock payload;
        // The kernel stamps what reaches the socket: that moment is the Leader's, while the one
        // this thread wakes at is the scheduler's, with 32 such threads on the machine.
        const int on = 1;
        const bool stamped = ::setsockopt (socket.descriptor(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof (on)) == 0;
        while (! stop.load())
        {
            pollfd fd { socket.descriptor(), POLLIN, 0 };
            if (::poll (&fd, 1, 50) <= 0)
                continue;
            alignas (cmsghdr) char control[CMSG_SPACE (sizeof (timespec))];
            iovec io { buffer.data(), buffer.size() };
            msghdr message {};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof (control);
            const auto got = ::recvmsg (socket.descriptor(), &message, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (got < 0)
                continue;
            const auto readAt = nowMs();
            auto arrivedAt = readAt;
            if (stamped)
                for (auto* c = CMSG_FIRSTHDR (&message); c != nullptr; c = CMSG_NXTHDR (&message, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                    {
                        timespec at, now;
                        std::memcpy (&at, CMSG_DATA (c), sizeof (at));
                        ::clock_gettime (CLOCK_REALTIME, &now);
                        const auto ageMs = (double) (now.tv_sec - at.tv_sec) * 1000.0 + (double) (now.tv_nsec - at.tv_nsec) / 1.0e6;
                        arrivedAt = readAt - juce::jmax (0.0, ageMs);
                    }
            reader.append (buffer.data(), (size_t) got);
            while (reader.next (payload))
            {
                if (payload.getSize() != sizeof (prefix) + 4 || std::memcmp (payload.getData(), prefix, sizeof (prefix)) != 0)
                    continue;
                float value;
                std::memcpy (&value, static_cast<const char*> (payload.getData()) + sizeof (prefix), 4);
                const auto k = KorvelBench::changeIndex (value);
                if (! juce::isPositiveAndBelow (k, numValues) || seen[(size_t) k])
                    continue;
                if (const auto sent = sentAt[(size_t) k].load(); sent > 0.0)
                {
                    seen[(size_t) k] = true;
                    latest = juce::jmax (latest, k);
                    latencies.push_back (arrivedAt - sent);
                    readLatencies.push_back (readAt - sent);
                }
            }
        }
    }

    const std::vector<std::atomic<double>>& sentAt;
    Net::Socket socket;
    Net::Frame::Reader reader;
    std::vector<bool> seen;
    std::atomic<bool> stop { false };
    std::thread thread;
};

// A client that connects and then never reads a byte, with a small window so it backs up soon.
Net::Socket stalledClient (int port)
{
    Net::Socket s (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    s.setReceiveBufferSize (4096);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (s.descriptor(), reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
        return {};
    return s;
}

// The Leader's own state with a few megabytes more in its module tree, which fill a stalled
// client's socket buffers before the measurement starts; its chain comes back as it was.
juce::MemoryBlock bigState (Leader::KorvelAudioProcessor& leader)
{
    juce::MemoryBlock block;
    leader.getStateInformation (block);
    auto root = BinaryXml::decode (block);
    if (root == nullptr)
        return {};
    if (auto* p = root->getChildByName ("P"))
        if (auto* modules = p->getChildByName ("ModuleParamState"))
            modules->setAttribute ("filler", juce::String::repeatedString ("x", 6 << 20));
    return BinaryXml::encode (*root);
}

struct Figures
{
    std::vector<double> latencies, readLatencies, wakes; // wakes: the machine's, see wakeDelays
    int sent = 0, lost = 0, coalesced = 0; // changes, and those a reading client never received
    double longestBlockMs = 0.0, p999BlockMs = 0.0, meanBlockMs = 0.0;
    int blocks = 0;
    bool realTimePriority = false;
};

/** One run, in the data folder made for it with the chain's cache. */
Figures run (int readers, bool withStalled)
{
    Figures figures;
    auto leader = std::make_unique<Leader::KorvelAudioProcessor>();
    leader->prepareToPlay (sampleRate, blockSize);
    auto& server = leader->getServer();
    for (int i = 0; i < 300 && ! server.isRegistered(); ++i)
        pump (10);
    if (! server.isRegistered())
    {
        std::printf ("  the Leader did not register\n");
        return figures;
    }
    const int port = server.getPort();

    juce::Array<juce::PluginDescription> known;
    Sondrak::loadCachedPlugins (known);
    for (int i = 0; i < (int) std::size (chain); ++i)
        for (const auto& d : known)
            if (juce::File (d.fileOrIdentifier).getFileNameWithoutExtension() == chain[i] && ! leader->getModuleManager().addModule (i, d.uniqueId))
                std::printf ("  %s could not be loaded\n", chain[i]);

    std::vector<std::atomic<double>> sentAt ((size_t) numValues);
    for (auto& s : sentAt)
        s = 0.0;

    Net::Socket stalled;
    if (withStalled)
        stalled = stalledClient (port);
    std::vector<std::unique_ptr<ReadingClient>> clients;
    for (int i = 0; i < readers; ++i)
        clients.push_back (std::make_unique<ReadingClient> (port, sentAt));
    const int expected = readers + (withStalled ? 1 : 0);
    for (int i = 0; i < 300 && server.getNumConnections() < expected; ++i)
        pump (10);
    pump (200); // their full states

    // The same state in every run; with a stalled client it fills that client's socket buffers.
    {
        const auto state = bigState (*leader);
        leader->setStateInformation (state.getData(), (int) state.getSize());
        pump (1000);
        for (int i = 0; i < 1000 && leader->getModuleManager().getNumModules() < (int) std::size (chain); ++i)
            pump (10);
    }

    // The host's audio thread: real-time pace, each block timed.
    auto& pm = leader->getParameterManager();
    const auto maxBlocks = (size_t) (secondsPerRun * sampleRate / blockSize) + 200;
    std::vector<double> blockMs (maxBlocks, 0.0);
    std::atomic<bool> stop { false };
    std::atomic<int> done { 0 };
    std::atomic<bool> priority { false };
    std::thread audio ([&]
    {
        sched_param param {};
        param.sched_priority = 70;
        priority = ::pthread_setschedparam (::pthread_self(), SCHED_FIFO, &param) == 0;

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto start = Clock::now();
        const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSize / sampleRate));
        for (size_t i = 0; ! stop.load() && i < maxBlocks; ++i)
        {
            std::this_thread::sleep_until (start + (long) i * period);
            buffer.clear();
            const auto t0 = Clock::now();
            leader->processBlock (buffer, midi);
            blockMs[i] = std::chrono::duration<double, std::milli> (Clock::now() - t0).count();
            done = (int) i + 1;
        }
    });

    // The host moves "A_in" every 7 ms and fifty other parameters with it.
    juce::StringArray others;
    for (int k = 1; k <= Limits::numMappingRows; ++k)
        others.addArray ({ "Macro" + juce::String (k) + "_min", "Macro" + juce::String (k) + "_max" });
    pump (200);
    const auto endMs = nowMs() + secondsPerRun * 1000.0 - 400.0;
    std::thread probe ([&figures] { figures.wakes = KorvelBench::wakeDelays ((int) ((secondsPerRun * 1000.0 - 400.0) / 2.0)); });
    for (int k = 0; k < numValues && nowMs() < endMs; ++k)
    {
        figures.sent = k + 1;
        const auto next = nowMs() + changeIntervalMs;
        sentAt[(size_t) k] = nowMs();
        pm.setValue ("A_in", KorvelBench::changeValue (k));
        for (const auto& id : others)
            pm.setValue (id, (k % 2 == 0) ? 0.25f : 0.75f);
        KorvelBench::pumpUntil (next);
    }
    probe.join();
    pump (200);
    stop = true;
    audio.join();

    figures.blocks = done.load();
    figures.realTimePriority = priority.load();
    std::vector<double> timed (blockMs.begin() + 20, blockMs.begin() + juce::jmax (20, figures.blocks));
    figures.longestBlockMs = timed.empty() ? 0.0 : *std::max_element (timed.begin(), timed.end());
    figures.p999BlockMs = percentile (timed, 0.999);
    figures.meanBlockMs = timed.empty() ? 0.0 : std::accumulate (timed.begin(), timed.end(), 0.0) / (double) timed.size();

    // Every reading client's latencies, pooled; each should have received every change.
    for (auto& c : clients)
    {
        figures.latencies.insert (figures.latencies.end(), c->latencies.begin(), c->latencies.end());
        figures.readLatencies.insert (figures.readLatencies.end(), c->readLatencies.begin(), c->readLatencies.end());
        // The last value is what a Follower must end up with; an earlier one it never saw was
        // replaced by a later one while waiting to be sent.
        const auto lost = figures.sent - 1 - c->latest;
        figures.lost += lost;
        figures.coalesced += figures.sent - lost - (int) c->latencies.size();
    }
    clients.clear();
    leader.reset();
    pump (100);
    return figures;
}

// Several runs of one configuration: latencies pooled, block figures the median over the runs.
struct Summary
{
    std::vector<double> latencies, readLatencies, wakes;
    double longestMs = 0.0, p999Ms = 0.0, meanMs = 0.0, longestLowMs = 0.0, longestHighMs = 0.0, p999HighMs = 0.0;
    int sent = 0, lost = 0, coalesced = 0;
    bool realTimePriority = true;
};

Summary summarise (const std::vector<Figures>& runs)
{
    Summary s;
    std::vector<double> longest, p999, mean;
    for (const auto& f : runs)
    {
        s.latencies.insert (s.latencies.end(), f.latencies.begin(), f.latencies.end());
        s.readLatencies.insert (s.readLatencies.end(), f.readLatencies.begin(), f.readLatencies.end());
        s.wakes.insert (s.wakes.end(), f.wakes.begin(), f.wakes.end());
        s.sent += f.sent;
        s.lost += f.lost;
        s.coalesced += f.coalesced;
        longest.push_back (f.longestBlockMs);
        p999.push_back (f.p999BlockMs);
        mean.push_back (f.meanBlockMs);
        s.realTimePriority = s.realTimePriority && f.realTimePriority;
    }
    s.longestMs = percentile (longest, 0.5);
    s.longestLowMs = percentile (longest, 0.0);
    s.longestHighMs = percentile (longest, 1.0);
    s.p999Ms = percentile (p999, 0.5);
    s.p999HighMs = percentile (p999, 1.0);
    s.meanMs = percentile (mean, 0.5);
    return s;
}

int runAll()
{
    // The chain's plug-ins, described once; every run's data folder gets the same cache.
    juce::Array<juce::PluginDescription> known;
    for (const auto* name : chain)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        juce::VSTPluginFormat().findAllTypesForFile (found, juce::String ("/usr/lib/vst/lsp-plugins/") + name + ".so");
        if (found.isEmpty())
        {
            std::printf ("%s is not installed (lsp-plugins-vst)\n", name);
            return 1;
        }
        known.add (*found[0]);
    }
    const auto cacheOf = [known] (int serial)
    {
        KorvelBench::useDataFolder ("run-" + juce::String (serial));
        Sondrak::saveCachedPlugins (known);
    };

    std::printf ("Leader network: a Leader hosting %s, %s and %s; %d-sample blocks at %.0f Hz (period %.2f ms);\n"
                 "the host moves \"A_in\" every %.0f ms and 50 more parameters with it; %d runs of %.0f s per line.\n"
                 "Latency: from the host's change to the GlobalParameter bytes arriving at a reading client's socket\n"
                 "(the kernel's receive stamp), and to the client's thread reading them; lost: changes a reading\n"
                 "client never received, nor any later one; coalesced: changes replaced by a later value before\n"
                 "they were sent. Blocks: the median over the runs of each run's mean, 99.9th percentile and longest\n"
                 "processBlock. The machine's wake delay: how late a thread sleeping on another processor wakes.\n\n",
                 chain[0], chain[1], chain[2], blockSize, sampleRate, periodMs(), changeIntervalMs, repetitions, secondsPerRun);

    int serial = 0;
    const auto runs = [&serial, &cacheOf] (int readers, bool withStalled)
    {
        std::vector<Figures> figures;
        for (int i = 0; i < repetitions; ++i)
        {
            cacheOf (++serial);
            figures.push_back (run (readers, withStalled));
        }
        return summarise (figures);
    };

    cacheOf (++serial);
    run (1, false); // warm-up: the first run pays for what is touched the first time
    const auto alone = runs (0, false);
    std::printf ("  no client:              blocks mean %6.3f, 99.9%% %6.3f, longest %6.3f ms (runs %.3f..%.3f)%s\n", alone.meanMs,
                 alone.p999Ms, alone.longestMs, alone.longestLowMs, alone.longestHighMs,
                 alone.realTimePriority ? "" : "  [audio thread without real-time priority]");

    bool latencyMet = true, noneLost = true, stalledMet = true, stalledWithinSpread = true;
    for (const int readers : { 1, 8, 32 })
    {
        const auto plain = runs (readers, false);
        const auto stalled = runs (readers, true);
        for (const auto* f : { &plain, &stalled })
        {
            const auto p99 = percentile (f->latencies, 0.99);
            std::printf ("  %2d reading%s latency median %5.2f ms, 99%% %5.2f ms (read by the client's thread: %5.2f, %5.2f),"
                         " lost %d, coalesced %d of %d; blocks mean %6.3f, 99.9%% %6.3f, longest %6.3f ms\n",
                         readers, f == &stalled ? " + 1 stalled:" : ":            ", percentile (f->latencies, 0.5), p99,
                         percentile (f->readLatencies, 0.5), percentile (f->readLatencies, 0.99), f->lost,
                         f->coalesced, f->sent * readers, f->meanMs, f->p999Ms, f->longestMs);
            std::printf ("                          meanwhile the machine woke a sleeping thread after median %.3f ms, 99%% %.2f ms,"
                         " 99.9%% %.2f ms\n",
                         percentile (f->wakes, 0.5), percentile (f->wakes, 0.99), percentile (f->wakes, 0.999));
            latencyMet = latencyMet && p99 <= latencyTargetMs;
            noneLost = noneLost && f->lost == 0;
        }
        // The 99.9th percentile over thousands of blocks, not one run's single longest block.
        const auto change = plain.p999Ms > 0 ? stalled.p999Ms / plain.p999Ms - 1.0 : 0.0;
        // Runs of the same configuration differ among themselves; a change inside that spread is
        // not one the stalled client made.
        const bool withinSpread = stalled.p999Ms <= plain.p999HighMs;
        std::printf ("     the stalled client changes the blocks' 99.9th percentile by %+.1f%%%s\n", 100.0 * change,
                     change >= 0.10 && withinSpread ? " (within the spread of the runs without it)" : "");
        stalledMet = stalledMet && change < 0.10;
        stalledWithinSpread = stalledWithinSpread && (change < 0.10 || withinSpread);
    }

    std::printf ("\nTargets: a change reaches every reading client within %.0f ms (99%%): %s\n"
                 "         no change lost: %s\n"
                 "         the stalled client changes the blocks' 99.9th percentile by less than 10%%: %s\n",
                 latencyTargetMs, latencyMet ? "met" : "NOT met", noneLost ? "met" : "NOT met",
                 stalledMet ? "met" : (stalledWithinSpread ? "not shown: the differences are within the runs' own spread" : "NOT met"));
    return 0;
}
} // namespace

int main()
{
    return KorvelBench::runInOwnDataFolder (runAll);
}
