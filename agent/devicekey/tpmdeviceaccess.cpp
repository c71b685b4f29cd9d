#include "agent/devicekey/tpmdeviceaccess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/errnotext.h"

namespace vorn {

namespace {

// The device TCTI's own default when its configuration is empty.
constexpr const char* kDeviceTctiDefault = "/dev/tpm0";

std::string GroupName(gid_t gid) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return std::to_string(gid);
}

std::string UserName(uid_t uid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

}  // namespace

std::string TpmDevicePath(const std::string& tcti) {
    const size_t colon = tcti.find(':');
    const std::string name = tcti.substr(0, colon);
    // The loader takes the short name and the library's own names alike.
    if (name != "device" && name.rfind("libtss2-tcti-device.so", 0) != 0 &&
        name != "tss2-tcti-device") {
        return {};
    }
    const std::string conf = colon == std::string::npos ? "" : tcti.substr(colon + 1);
    return conf.empty() ? kDeviceTctiDefault : conf;
}

int CheckTpmDeviceAccess(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return errno;
    }
    // AT_EACCESS: judged as the open would be, by the effective ids and
    // capabilities (an agent without CAP_DAC_OVERRIDE is refused by the
    // node's mode like any user).
    if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        return errno;
    }
    return 0;
}

std::string DescribeTpmDeviceError(const std::string& path, int error) {
    if (error == ENOENT || error == ENOTDIR || error == ENODEV || error == ENXIO) {
        return "no TPM device: " + path + " " +
               (error == ENOENT || error == ENOTDIR ? "does not exist" : "has no TPM behind it") +
               " (the machine has no TPM 2.0, it is switched off in the firmware, or its "
               "driver is not loaded)";
    }
    if (error == EACCES || error == EPERM) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            return "permission denied on the TPM device " + path;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        const std::string group = GroupName(st.st_gid);
        return "permission denied on the TPM device " + path + " (owner " + UserName(st.st_uid) +
               ", group " + group + ", mode " + mode + "): the agent must run in the group " +
               group + " (SupplementaryGroups=" + group + " in vorn.service)";
    }
    return "cannot open the TPM device " + path + ": " + ErrnoText(error);
}

}  // namespace vorn
