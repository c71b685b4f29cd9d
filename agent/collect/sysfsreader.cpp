#include "agent/collect/sysfsreader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/log/vornlogger.h"
#include "common/textescape.h"
#include "common/vornutils.h"

namespace vorn {

namespace {

// Larger than any sysfs attribute or os-release file; a runaway file is cut.
constexpr size_t kMaxSysFileBytes = 64 * 1024;

// A file that is not there, or a sysfs attribute that exists for every device
// of its kind but has no value for this one: a disk without the inquiry page
// behind "wwid" fails the read with ENXIO or EINVAL, one gone with ENODEV.
bool IsAbsentValue(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENXIO || error == ENODEV ||
           error == EINVAL || error == ENODATA;
}

}  // namespace

std::string JoinSysPath(const std::string& root, const std::string& relativePath) {
    if (root.empty() || root.back() == '/') {
        return root + relativePath;
    }
    return root + "/" + relativePath;
}

bool ReadSysLink(const std::string& path, std::string& target) {
    char buffer[4096];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return false;
    }
    target.assign(buffer, static_cast<size_t>(length));
    return true;
}

std::vector<std::string> ListSysDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

eSysFileResult ReadSysBytes(const std::string& root, const std::string& relativePath,
                            std::string& bytes) {
    return ReadSysBytesAt(AT_FDCWD, root, relativePath, "", bytes);
}

eSysFileResult ReadSysBytesAt(int directoryFd, const std::string& root,
                              const std::string& directory, const std::string& name,
                              std::string& bytes) {
    const std::string path = JoinSysPath(root, directory + name);
    const int fd = directoryFd == AT_FDCWD
                       ? open(path.c_str(), O_RDONLY | O_CLOEXEC)
                       : openat(directoryFd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (IsAbsentValue(errno)) {
            return eSysFileResult::Absent;
        }
        VORN_LOG_ERRNO(CVORNLogger::kWarning, "Cannot read %s", EscapeUntrusted(path).c_str());
        return eSysFileResult::Unreadable;
    }
    // A sysfs attribute or a regular file hands all it has to the first read
    // that asks for more; only procfs's generated files (mountinfo) may stop
    // short of their end. Elsewhere a short read is the end, which saves the
    // read that would only return it (one system call of four per file).
    const bool shortReadIsEnd = (directory + name).compare(0, 5, "proc/") != 0;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(fd, buffer, sizeof(buffer));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (IsAbsentValue(errno)) {
                close(fd);
                return eSysFileResult::Absent;
            }
            VORN_LOG_ERRNO(CVORNLogger::kWarning, "Cannot read %s", EscapeUntrusted(path).c_str());
            close(fd);
            return eSysFileResult::Unreadable;
        }
        if (count == 0 || content.size() >= kMaxSysFileBytes) {
            break;
        }
        content.append(buffer, static_cast<size_t>(count));
        if (shortReadIsEnd && static_cast<size_t>(count) < sizeof(buffer)) {
            break;
        }
    }
    close(fd);
    bytes = std::move(content);
    return eSysFileResult::Read;
}

eSysFileResult ReadSysFile(const std::string& root, const std::string& relativePath,
                           std::string& text) {
    std::string content;
    const eSysFileResult result = ReadSysBytes(root, relativePath, content);
    if (result != eSysFileResult::Read) {
        return result;
    }
    if (!content.empty() && content.back() == '\n') {
        content.pop_back();
    }
    text = std::move(content);
    return eSysFileResult::Read;
}

std::wstring DecodeSystemText(const std::string& bytes, const std::string& root,
                              const std::string& relativePath) {
    size_t replaced = 0;
    std::wstring text = UTF8ToWideLossy(bytes, &replaced);
    if (replaced != 0) {
        VORN_LOG_WARNING("%s is not UTF-8 text: %zu invalid bytes read as U+FFFD",
                         EscapeUntrusted(JoinSysPath(root, relativePath)).c_str(), replaced);
    }
    return text;
}

eSysFileResult ReadSysText(const std::string& root, const std::string& relativePath,
                           std::wstring& text) {
    std::string bytes;
    const eSysFileResult result = ReadSysFile(root, relativePath, bytes);
    if (result == eSysFileResult::Read) {
        text = DecodeSystemText(bytes, root, relativePath);
    }
    return result;
}

}  // namespace vorn
