/*
 * Builds the argument list that runs a test program seeing its data folder unwritable in one of
 * three ways, and gives each way its test name and the words of its system reason. Every list
 * starts with a shell, run as the current user, that opens the output file and sends the program's
 * output and errors into it. runUnwritable then appends one of two wrappers: an unshare shell that
 * mounts over the folder in a private mount namespace, or setpriv switching to the user nobody.
 * The caller's arguments come last. When the machine cannot do it, the list is empty and whyNot
 * says why.
 */
#include "Platform/UnwritableFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace KorvelTest
{
namespace
{
const char* const shell = "/bin/sh";
const char* const unshare = "/usr/bin/unshare";
const char* const setpriv = "/usr/bin/setpriv";

/** Whether a command runs and ends with 0, its output dropped. */
bool succeeds (const juce::StringArray& arguments)
{
    juce::ChildProcess child;
    // The stream flags are 0, so neither output is read. A start failure, a 30-second timeout or a
    // non-zero exit all count as false.
    return child.start (arguments, 0) && child.waitForProcessToFinish (30000) && child.getExitCode() == 0;
}

bool canMountPrivately()
{
    // static, so the probe runs once per process. The tmpfs goes on /mnt only inside a namespace
    // that ends with the shell, leaving the machine's /mnt as it was.
    static const bool can = juce::File (unshare).existsAsFile()
                         && succeeds ({ unshare, "-m", shell, "-c", "mount -t tmpfs -o size=4k tmpfs /mnt" });
    return can;
}
} // namespace

const char* nameOf (Unwritable how)
{
    switch (how)
    {
        case Unwritable::readOnlyMount: return "ReadOnlyMount";
        case Unwritable::otherUsersFolder: return "OtherUsersFolder";
        case Unwritable::fullDisk: return "FullDisk";
    }
    // Reached only for a value outside the enum.
    return "";
}

juce::String reasonOf (Unwritable how)
{
    switch (how)
    {
        case Unwritable::readOnlyMount: return "is read-only";
        case Unwritable::otherUsersFolder: return "no permission to write in the folder";
        case Unwritable::fullDisk: return "is full";
    }
    return {};
}

juce::StringArray runUnwritable (Unwritable how, const juce::File& folder, const juce::StringArray& arguments,
                                 const juce::File& output, juce::String& whyNot)
{
    // The outer shell (this user) opens the output, so that a child of another user can write it.
    juce::StringArray command { shell, "-c", "out=$1; shift; exec \"$@\" >\"$out\" 2>&1", "sh", output.getFullPathName() };

    switch (how)
    {
        case Unwritable::readOnlyMount:
        case Unwritable::fullDisk:
        {
            if (! canMountPrivately())
            {
                whyNot = "no mount namespace of its own can be made here (unshare -m and mount need CAP_SYS_ADMIN)";
                return {};
            }
            // The folder mounted over itself, read-only; or a file system of 256 KiB over it, with
            // what the folder held copied in and the rest filled.
            const juce::String readOnly ("mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"");
            // The folder's contents are copied aside, a 256 KiB tmpfs is mounted over the folder,
            // and the contents are copied back. Writing 1 MiB of zeros into filler then fails part
            // way once the space runs out. The trailing true keeps that failure from ending the &&
            // chain.
            const juce::String full ("stage=$(mktemp -d) && cp -a \"$1/.\" \"$stage\" && mount -t tmpfs -o size=256k tmpfs \"$1\""
                                     " && cp -a \"$stage/.\" \"$1\" && rm -rf \"$stage\""
                                     " && { head -c 1048576 /dev/zero >\"$1/filler\" 2>/dev/null; true; }");
            // Inside the unshare shell $1 is the folder. After the mount, shift drops it so "$@"
            // is the caller's arguments, which are appended below.
            command.addArray ({ unshare, "-m", shell, "-c", (how == Unwritable::readOnlyMount ? readOnly : full) + " && shift && exec \"$@\"",
                                "sh", folder.getFullPathName() });
            break;
        }

        case Unwritable::otherUsersFolder:
        {
            const auto* nobody = ::getpwnam ("nobody");
            // Only root can switch to another user, and nobody is the user the child runs as.
            if (::geteuid() != 0 || nobody == nullptr || ! juce::File (setpriv).existsAsFile())
            {
                whyNot = "running a child as another user needs root, the user \"nobody\" and setpriv";
                return {};
            }
            // Readable and searchable by all, writable by this user (root) only.
            for (auto f = folder; f.getFullPathName() != "/"; f = f.getParentDirectory())
            {
                struct stat info {};
                // Each folder keeps its other mode bits. The data folder gains read and search for
                // all (0755), and each folder above it gains search only (0711), up to /tmp or /.
                if (::stat (f.getFullPathName().toRawUTF8(), &info) == 0)
                    ::chmod (f.getFullPathName().toRawUTF8(), (info.st_mode & 07777) | (f == folder ? 0755 : 0711));
                if (f.getFullPathName() == "/tmp")
                    break;
            }
            // Real and effective user and group become nobody's, and clearing the supplementary
            // groups leaves none of root's groups to grant write access.
            command.addArray ({ setpriv, "--reuid=" + juce::String ((int) nobody->pw_uid), "--regid=" + juce::String ((int) nobody->pw_gid),
                                "--clear-groups" });
            break;
        }
    }

    command.addArray (arguments);
    return command;
}
} // namespace KorvelTest
