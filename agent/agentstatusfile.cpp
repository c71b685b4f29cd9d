#include "agent/agentstatusfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/sys/fdio.h"

namespace vorn {

bool WriteAgentStatusFile(const std::string& dataDirectory, const std::string& status) {
    const std::string path = dataDirectory + kAgentStatusFileName;
    const std::string temporary = path + ".tmp";
    (void)unlink(temporary.c_str());
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteAll(fd, status.substr(0, kMaxAgentStatus - 1) + "\n");
    if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        (void)unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string ReadAgentStatusFile(const std::string& dataDirectory) {
    const std::string path = dataDirectory + kAgentStatusFileName;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct stat st {};
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[kMaxAgentStatus];
        ssize_t n = 0;
        while (text.size() < kMaxAgentStatus &&
               (n = read(fd, buffer, kMaxAgentStatus - text.size())) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    const size_t end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(0, end);
}

}  // namespace vorn
