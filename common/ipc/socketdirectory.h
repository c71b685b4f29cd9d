// The directory that holds the agent's local socket, opened once and from
// then on reached only through its descriptor.
//
// Whoever can rename a directory on the way to the socket can swap it for
// another between two calls that take the path: the agent would then remove
// or chmod a file of that other directory instead of its own socket. So the
// path is walked once, each directory checked as it is opened, and every
// later change (the stale socket's removal, the bind, the chmod) goes through
// the descriptor of the directory that was checked.
//
// Contract of the constructor:
//  - The socket path is absolute and holds no "..". It is walked from "/" one
//    component at a time with openat(O_PATH | O_NOFOLLOW | O_DIRECTORY): a
//    symbolic link anywhere on the way is refused, never followed.
//  - Every directory on the way, "/" and the socket's own included, belongs
//    to root or to 'agentUid'.
//  - A directory above the socket's own is not writable by group or others,
//    unless its sticky bit is set: in a sticky directory nobody but the
//    entry's owner, the directory's owner and root may rename or remove an
//    entry (renameat2's RENAME_EXCHANGE included), and the entry the walk
//    takes next is itself checked to be root's or the agent's. So /tmp may
//    lie on the way; a directory another user may write to without the
//    sticky bit may not.
//  - The socket's own directory is not writable by group or others at all,
//    sticky or not: whoever can write to it can put another socket in place.
//  - When the socket's own directory is missing it is created, mode 0755
//    whatever the umask (every local user must reach the socket); the
//    directories above it must exist.
//  - /proc is mounted: the socket calls, which take no directory descriptor,
//    reach the directory through /proc/self/fd.
// Failures throw std::runtime_error with a text naming the socket path, the
// directory concerned and the reason. Afterwards nothing resolves the path
// again: renaming or swapping any directory of it changes nothing this object
// does.
//
// Not copyable; the descriptor is closed on destruction. Any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>

namespace vorn {

class CSocketDirectory {
public:
    CSocketDirectory(const std::string& socketPath, uid_t agentUid);
    ~CSocketDirectory();

    CSocketDirectory(const CSocketDirectory&) = delete;
    CSocketDirectory& operator=(const CSocketDirectory&) = delete;

    // The socket's file name within the directory.
    const std::string& Name() const { return m_name; }

    // The address that names the socket's file inside the opened directory
    // ("/proc/self/fd/<descriptor>/<name>"), for bind and connect.
    const sockaddr_un& Address() const { return m_address; }

    // lstat of the socket's file; false with errno set when it fails.
    bool Stat(struct stat& info) const;
    // Removes the socket's file (never a directory); false with errno set.
    bool Remove() const;
    // Sets the socket file's mode; false with errno set.
    bool Chmod(mode_t mode) const;

private:
    std::string m_path;  // as given, for messages only
    std::string m_name;
    int m_fd = -1;
    sockaddr_un m_address{};
};

}  // namespace vorn
