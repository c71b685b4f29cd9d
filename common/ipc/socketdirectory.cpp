#include "common/ipc/socketdirectory.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "common/errnotext.h"
#include "common/sys/uniquefd.h"
#include "common/textescape.h"

namespace vorn {

namespace {

std::string ProcPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

constexpr int kWalkFlags = O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

}  // namespace

CSocketDirectory::CSocketDirectory(const std::string& socketPath, uid_t agentUid)
    : m_path(socketPath) {
    const std::string shown = EscapeUntrusted(socketPath);
    auto refuse = [&shown](const std::string& why) {
        return std::runtime_error("local socket " + shown + ": " + why);
    };
    auto failed = [&shown](const std::string& what, int error) {
        return std::runtime_error("local socket " + shown + ": " + what + ": " + ErrnoText(error));
    };

    if (socketPath.empty() || socketPath[0] != '/') {
        throw refuse("the path must be absolute");
    }
    std::vector<std::string> components;
    for (size_t at = 1; at <= socketPath.size();) {
        size_t end = socketPath.find('/', at);
        if (end == std::string::npos) {
            end = socketPath.size();
        }
        const std::string component = socketPath.substr(at, end - at);
        if (component == "..") {
            throw refuse("the path must not hold \"..\"");
        }
        if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        at = end + 1;
    }
    const std::string last = socketPath.substr(socketPath.rfind('/') + 1);
    if (last.empty() || last == ".") {
        throw refuse("the path names no file");
    }
    m_name = components.back();
    components.pop_back();

    UniqueFd current(::open("/", kWalkFlags));
    if (current.get() < 0) {
        throw failed("cannot open /", errno);
    }
    std::string walked = "/";
    for (size_t i = 0;; ++i) {
        const bool own = i == components.size();  // the socket's own directory
        struct stat info {};
        if (::fstat(current.get(), &info) != 0) {
            throw failed("cannot examine " + EscapeUntrusted(walked), errno);
        }
        const bool trustedOwner = info.st_uid == 0 || info.st_uid == agentUid;
        const bool writableByOthers = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (own) {
            if (!S_ISDIR(info.st_mode) || !trustedOwner || writableByOthers) {
                throw refuse("the directory " + EscapeUntrusted(walked) +
                             " must be a directory of root or of the agent's user, writable "
                             "by its owner only");
            }
            break;
        }
        if (!trustedOwner || (writableByOthers && (info.st_mode & S_ISVTX) == 0)) {
            throw refuse("the directory " + EscapeUntrusted(walked) +
                         " on its way must belong to root or to the agent's user, and nobody "
                         "else may write to it (unless it is sticky, as /tmp)");
        }

        const std::string& component = components[i];
        const std::string next = walked + (walked.size() > 1 ? "/" : "") + component;
        bool created = false;
        if (i + 1 == components.size()) {
            if (::mkdirat(current.get(), component.c_str(), 0755) == 0) {
                created = true;
            } else if (errno != EEXIST) {
                throw failed("cannot create the directory " + EscapeUntrusted(next), errno);
            }
        }
        const int fd = ::openat(current.get(), component.c_str(), kWalkFlags);
        if (fd < 0) {
            const int error = errno;
            if (error == ELOOP || error == ENOTDIR) {
                throw refuse(EscapeUntrusted(next) +
                             " is a symbolic link or not a directory; the path must lead to the "
                             "socket through directories only");
            }
            throw failed("cannot open the directory " + EscapeUntrusted(next), error);
        }
        current.reset(fd);
        walked = next;
        if (created && ::chmod(ProcPath(current.get()).c_str(), 0755) != 0) {
            // The umask may have narrowed it; clients of every user must
            // reach the socket.
            throw failed("cannot open the directory " + EscapeUntrusted(next) + " to local users",
                         errno);
        }
    }

    // The socket calls take a path, not a directory descriptor: they reach
    // the checked directory through its /proc/self/fd link. That link must
    // lead to the very directory held here.
    const std::string viaProc = ProcPath(current.get());
    struct stat held {};
    struct stat seen {};
    if (::fstat(current.get(), &held) != 0 || ::stat(viaProc.c_str(), &seen) != 0 ||
        held.st_dev != seen.st_dev || held.st_ino != seen.st_ino) {
        throw refuse("/proc must be mounted to reach the directory " + EscapeUntrusted(walked));
    }
    const std::string address = viaProc + "/" + m_name;
    if (address.size() >= sizeof(m_address.sun_path) || m_name.find('\0') != std::string::npos) {
        throw refuse("the socket's file name is too long");
    }
    m_address.sun_family = AF_UNIX;
    address.copy(m_address.sun_path, address.size());
    m_fd = current.release();
}

CSocketDirectory::~CSocketDirectory() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool CSocketDirectory::Stat(struct stat& info) const {
    return ::fstatat(m_fd, m_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool CSocketDirectory::Remove() const {
    return ::unlinkat(m_fd, m_name.c_str(), 0) == 0;
}

bool CSocketDirectory::Chmod(mode_t mode) const {
    // The name is resolved within the checked directory, where only root and
    // the agent's user may put anything.
    return ::fchmodat(m_fd, m_name.c_str(), mode, 0) == 0;
}

}  // namespace vorn
