/*
 * Helpers for probe tests, which run an executable placed at the path the scanning client uses
 * (Sondrak::getProbeFile). installProbe copies the built probe there; installProbeScript puts a
 * shell wrapper there and the real probe beside it. runProbe starts whatever is installed, waits,
 * and reads and then deletes the result file so the next run starts without one.
 * childrenOfThisProcess scans /proc for this process's children, and crLfLines splits a file at CR
 * LF.
 */
#include "Pelvet/ProbeSupport.h"

#include "TestSupport.h"

#include "Platform/DataFolder.h"
#include "Platform/SpawnedProcess.h"
#include "Scan/ProbeResult.h"
#include "Scan/Sondrak.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KorvelTest
{
juce::File builtProbe() { return juce::File (KorvelTest::Built::pelvet); }

juce::File installProbe()
{
    DataFolder::ensure();
    const auto target = Sondrak::getProbeFile();
    // The mode is set after copying to owner read, write and run (0700) so the copy can be
    // started.
    builtProbe().copyFileTo (target);
    ::chmod (target.getFullPathName().toRawUTF8(), 0700);
    return target;
}

juce::File installProbeScript (const juce::String& body)
{
    DataFolder::ensure();
    const auto real = DataFolder::get().getChildFile ("Pelvet64.real");
    builtProbe().copyFileTo (real);
    ::chmod (real.getFullPathName().toRawUTF8(), 0700);

    const auto script = Sondrak::getProbeFile();
    // REAL holds the real probe's path in single quotes, so blanks in it survive. The body
    // follows, and the script uses LF line ends because /bin/sh reads it.
    script.replaceWithText ("#!/bin/sh\nREAL=" + real.getFullPathName().quoted ('\'') + "\n" + body + "\n",
                            false, false, "\n");
    ::chmod (script.getFullPathName().toRawUTF8(), 0700);
    return script;
}

juce::File linkInto (const juce::File& folder, const juce::String& name, const juce::File& target)
{
    folder.createDirectory();
    const auto link = folder.getChildFile (name);
    ::symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8());
    return link;
}

ProbeRun runProbe (const juce::StringArray& arguments, int timeoutMs)
{
    ProbeRun run;
    const auto resultFile = ProbeResult::getFile();

    juce::StringArray commandLine (Sondrak::getProbeFile().getFullPathName());
    commandLine.addArray (arguments);

    // Timing starts before the spawn, so elapsedMs includes start-up.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    SpawnedProcess child;
    if (! child.start (commandLine))
        return run;

    // False means the timeout passed. kill follows either way, so a probe still running does not
    // outlive the run.
    run.endedByItself = child.waitForExit (timeoutMs);
    run.elapsedMs = juce::Time::getMillisecondCounterHiRes() - start;
    child.kill();
    run.exitCode = child.getExitCode();

    // root stays null when the text does not parse, and text is empty when no file was written.
    run.resultWritten = resultFile.existsAsFile();
    if (run.resultWritten)
    {
        run.text = readText (resultFile);
        run.root = juce::parseXML (run.text);
        resultFile.deleteFile();
    }
    return run;
}

namespace
{
/** /proc files claim a size of 0, so they are read until the end rather than by their size. */
juce::MemoryBlock readProcFile (const juce::File& file)
{
    juce::MemoryBlock data;
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;

    char buffer[4096];
    // Reads 4096-byte chunks until read returns 0 at the end of the file, or a negative value on
    // error.
    for (;;)
    {
        const auto got = ::read (fd, buffer, sizeof (buffer));
        if (got <= 0)
            break;
        data.append (buffer, (size_t) got);
    }
    ::close (fd);
    return data;
}
} // namespace

std::vector<ChildProcessInfo> childrenOfThisProcess()
{
    std::vector<ChildProcessInfo> children;
    const auto self = (int) ::getpid();

    // Each directory under /proc with an all-digit name is a process.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto name = entry.getFile().getFileName();
        if (! name.containsOnly ("0123456789"))
            continue;

        // "pid (comm) state ppid ...": comm may hold blanks and brackets, so read from the last ')'.
        const auto stat = readProcFile (entry.getFile().getChildFile ("stat")).toString();
        const auto close = stat.lastIndexOfChar (')');
        if (close < 0)
            continue;

        // The text after ')' starts with state and parent pid. For "12 (a b) S 77 ..." fields[0]
        // is "S" and fields[1] is "77", and the entry is kept only if 77 is this process's pid.
        const auto fields = juce::StringArray::fromTokens (stat.substring (close + 1).trim(), " ", "");
        if (fields.size() < 2 || fields[1].getIntValue() != self)
            continue;

        ChildProcessInfo info;
        info.pid = name.getIntValue();
        info.state = (char) fields[0][0];
        info.name = stat.substring (stat.indexOfChar ('(') + 1, close);
        auto arguments = readProcFile (entry.getFile().getChildFile ("cmdline"));
        // cmdline separates arguments with NUL bytes. These become blanks, and trimEnd drops the
        // blank left by the final NUL.
        for (size_t i = 0; i < arguments.getSize(); ++i)
            if (arguments[i] == 0)
                arguments[i] = ' ';
        info.commandLine = arguments.toString().trimEnd();
        children.push_back (info);
    }
    return children;
}

juce::StringArray crLfLines (const juce::File& file)
{
    juce::StringArray lines;
    // Plain bytes: positions in a juce::String of UTF-8 cost a walk from its start each time.
    const auto text = readText (file).toStdString();
    size_t start = 0;
    while (start < text.size())
    {
        // The last piece, with no CR LF after it, runs to the end. A trailing CR LF adds no empty
        // line, so "a\r\nb\r\n" gives "a" and "b".
        const auto end = text.find ("\r\n", start);
        const auto stop = end == std::string::npos ? text.size() : end;
        lines.add (juce::String::fromUTF8 (text.data() + start, (int) (stop - start)));
        start = stop + 2;
    }
    return lines;
}
} // namespace KorvelTest
