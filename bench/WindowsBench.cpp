// Hosted VST2 editors opened and at once hidden, removed or replaced by a restore, as a user and a
// DAW do it: the built Leader (VST3) in the host harness with three lsp modules (compressor,
// parametric equalizer x16, limiter), real X clicks on its editor. Every run of rounds is a child
// process of this one, so that a crash or a freeze ends only that child: the parent counts them,
// with the X errors that reached the host's handler, quiet and beside stress-ng.
//   korvel_bench_windows [rounds]   rounds of each kind (100), a host process per 50
#include "WindowRounds.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
using KorvelTest::WindowRounds;
using Kind = WindowRounds::Kind;

// A child that says nothing for that long is frozen: a round takes a few seconds at most.
constexpr int freezeSeconds = 90;
// Rounds per host process. lsp's editors (Debian's version) keep an X connection open for every
// opening, also under JUCE's plain hosting, so a process that opens some 250 of them meets the X
// server's limit of clients and lsp crashes as it cannot open its display: that is counted as
// its own figure, and each process stays well below it.
constexpr int roundsPerProcess = 50;

const char* kindName (Kind k) { return WindowRounds::name (k); }

//==============================================================================
// The child: one DAW process.

std::atomic<int> xErrors { 0 };

int countXError (Display*, XErrorEvent* e)
{
    // The host's handler: a DAW's may end the process (GDK's does); this one counts.
    if (xErrors.fetch_add (1) < 5)
        std::fprintf (stderr, "X error %d on request %d.%d, resource 0x%lx\n", (int) e->error_code, (int) e->request_code,
                      (int) e->minor_code, (unsigned long) e->resourceid);
    return 0;
}

/** The sockets this process holds: its X connections among them. */
int openSockets()
{
    int count = 0;
    for (juce::RangedDirectoryIterator it (juce::File ("/proc/self/fd"), false, "*", juce::File::findFilesAndDirectories); it != juce::RangedDirectoryIterator(); ++it)
    {
        char target[64] = {};
        if (::readlink (it->getFile().getFullPathName().toRawUTF8(), target, sizeof (target) - 1) > 0)
            count += std::strncmp (target, "socket:", 7) == 0 ? 1 : 0;
    }
    return count;
}

int runChild (Kind kind, int first, int count)
{
    // Installed before the Leader loads, as a DAW's is.
    XSetErrorHandler (countXError);
    juce::String error;
    bool skipped = false;
    auto rounds = WindowRounds::start (error, skipped);
    if (rounds == nullptr)
    {
        std::printf ("could not start: %s\n", error.toRawUTF8());
        return 3;
    }
    std::fflush (stdout);
    const int socketsBefore = openSockets();
    for (int round = first; round < first + count; ++round)
    {
        const auto started = juce::Time::getMillisecondCounterHiRes();
        juce::String failure;
        const bool ok = rounds->run (kind, round, failure);
        std::printf ("round %d %s %.0f %d\n", round, ok ? "ok" : ("failed: " + failure).toRawUTF8(),
                     juce::Time::getMillisecondCounterHiRes() - started, xErrors.load());
        std::fflush (stdout);
    }
    // Editor openings of these rounds: every window in a round of hiding, slot 0's otherwise.
    const int openings = count * (kind == Kind::hide ? WindowRounds::modules : 1);
    std::printf ("kept %d %d\n", openSockets() - socketsBefore, openings);
    rounds.reset();
    std::printf ("done %d\n", xErrors.load());
    std::fflush (stdout);
    return 0;
}

//==============================================================================
// The parent: counts what became of each child.

struct Figures
{
    int rounds = 0, crashes = 0, freezes = 0, failed = 0, xErrors = 0, keptConnections = 0, openings = 0;
    std::vector<double> roundMs;
};

/** Runs rounds [first, first + count) in a child; what the child reported goes into figures;
    returns the number of rounds the child got through. */
int runRounds (Kind kind, int first, int count, Figures& figures)
{
    int out[2];
    if (::pipe (out) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
    {
        ::dup2 (out[1], STDOUT_FILENO);
        ::close (out[0]);
        ::close (out[1]);
        const auto kindArg = std::to_string ((int) kind), firstArg = std::to_string (first), countArg = std::to_string (count);
        ::execl ("/proc/self/exe", "korvel_bench_windows", "--child", kindArg.c_str(), firstArg.c_str(), countArg.c_str(), (char*) nullptr);
        ::_exit (127);
    }
    ::close (out[1]);

    int done = 0, childErrors = 0;
    bool frozen = false, finished = false;
    std::string pending;
    for (;;)
    {
        pollfd p { out[0], POLLIN, 0 };
        const int ready = ::poll (&p, 1, freezeSeconds * 1000);
        if (ready == 0)
        {
            frozen = true;
            ::kill (pid, SIGKILL);
            break;
        }
        if (ready < 0 && errno == EINTR)
            continue;
        char buffer[4096];
        const auto n = ::read (out[0], buffer, sizeof (buffer));
        if (n <= 0)
            break;
        pending.append (buffer, (size_t) n);
        for (auto nl = pending.find ('\n'); nl != std::string::npos; nl = pending.find ('\n'))
        {
            const juce::String line (pending.substr (0, nl));
            pending.erase (0, nl + 1);
            const auto words = juce::StringArray::fromTokens (line, " ", "");
            if (words[0] == "round")
            {
                ++done;
                ++figures.rounds;
                if (words[2] == "ok")
                    figures.roundMs.push_back (words[words.size() - 2].getDoubleValue());
                else
                {
                    ++figures.failed;
                    std::fprintf (stderr, "%s: %s\n", kindName (kind), line.toRawUTF8());
                }
                childErrors = words[words.size() - 1].getIntValue();
            }
            else if (words[0] == "kept")
            {
                figures.keptConnections += words[1].getIntValue();
                figures.openings += words[2].getIntValue();
            }
            else if (words[0] == "done")
            {
                finished = true;
                childErrors = words[1].getIntValue();
            }
            else
            {
                std::fprintf (stderr, "%s: %s\n", kindName (kind), line.toRawUTF8());
            }
        }
    }
    ::close (out[0]);
    int status = 0;
    ::waitpid (pid, &status, 0);
    figures.xErrors += childErrors;
    if (frozen)
    {
        ++figures.freezes;
        std::fprintf (stderr, "%s: frozen after round %d\n", kindName (kind), first + done - 1);
    }
    else if (! finished)
    {
        ++figures.crashes;
        std::fprintf (stderr, "%s: the host ended in round %d (%s %d)\n", kindName (kind), first + done,
                      WIFSIGNALED (status) ? "signal" : "exit", WIFSIGNALED (status) ? WTERMSIG (status) : WEXITSTATUS (status));
    }
    // The round that crashed or froze counts as one.
    if (! finished)
    {
        ++done;
        ++figures.rounds;
    }
    return done;
}

double median (std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}

int runParent (int rounds)
{
    std::printf ("Hosted VST2 editors (lsp compressor, para-equalizer x16, limiter) in the built Leader, real X clicks:\n");
    std::printf ("(a host process per %d rounds; \"kept\": X connections the editors left open per opening)\n", roundsPerProcess);
    std::printf ("%-19s %-10s %7s %8s %8s %7s %9s %6s %10s\n", "rounds of", "machine", "rounds", "crashes", "freezes", "failed", "X errors",
                 "kept", "median ms");
    for (const bool loaded : { false, true })
    {
        pid_t stress = -1;
        if (loaded)
        {
            stress = ::fork();
            if (stress == 0)
            {
                const int devNull = ::open ("/dev/null", O_WRONLY);
                ::dup2 (devNull, STDOUT_FILENO);
                ::dup2 (devNull, STDERR_FILENO);
                ::execlp ("stress-ng", "stress-ng", "--cpu", "4", (char*) nullptr);
                ::_exit (127);
            }
            ::sleep (2);
        }
        for (const auto kind : { Kind::hide, Kind::remove, Kind::restore })
        {
            Figures figures;
            for (int next = 0; next < rounds;)
            {
                const int done = runRounds (kind, next, juce::jmin (roundsPerProcess, rounds - next), figures);
                if (done <= 0)
                {
                    std::fprintf (stderr, "%s: the child could not run\n", kindName (kind));
                    return 1;
                }
                next += done;
            }
            std::printf ("%-19s %-10s %7d %8d %8d %7d %9d %6.2f %10.0f\n", kindName (kind), loaded ? "stress-ng" : "quiet", figures.rounds,
                         figures.crashes, figures.freezes, figures.failed, figures.xErrors,
                         figures.openings > 0 ? (double) figures.keptConnections / figures.openings : 0.0, median (figures.roundMs));
            std::fflush (stdout);
        }
        if (stress > 0)
        {
            ::kill (stress, SIGINT);
            ::waitpid (stress, nullptr, 0);
        }
    }
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::StringArray args (argv + 1, argc - 1);
    if (args[0] == "--child")
    {
        int result = 0;
        {
            juce::ScopedJuceInitialiser_GUI juce;
            result = runChild ((Kind) args[1].getIntValue(), args[2].getIntValue(), args[3].getIntValue());
        }
        return result;
    }

    char pattern[] = "/tmp/korvel-bench-windows-XXXXXX";
    const char* root = ::mkdtemp (pattern);
    if (root == nullptr)
        return 2;
    ::setenv ("KORVEL_TEST_ROOT", root, 1);
    ::setenv ("KORVEL_DATA_DIR", (std::string (root) + "/data").c_str(), 1);
    const int rounds = args.size() > 0 ? juce::jmax (1, args[0].getIntValue()) : 100;
    const int result = runParent (rounds);
    juce::File (juce::String::fromUTF8 (root)).deleteRecursively();
    return result;
}
