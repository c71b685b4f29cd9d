#include "agent/collect/missingidentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "agent/collect/devicetree.h"
#include "agent/collect/sysfsreader.h"
#include "common/errnotext.h"
#include "common/textescape.h"
#include "common/vornutils.h"

namespace vorn {

namespace {

// What is wrong with the DMI (or, with 'absent' set, device-tree) file that
// should have given the value; 'absent' explains a file that does not exist.
std::string DescribeDmiFile(const std::string& root, const std::string& relativePath,
                            const char* absent = nullptr) {
    const std::string path = JoinSysPath(root, relativePath);
    const std::string shown = EscapeUntrusted(path);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat info {};
        if ((error == ENOENT || error == ENOTDIR) && absent != nullptr) {
            return shown + " does not exist (" + absent + ")";
        }
        if (error == ENOENT || error == ENOTDIR) {
            if (stat(JoinSysPath(root, "sys/class/dmi/id").c_str(), &info) != 0) {
                return shown + " does not exist (no DMI on this machine)";
            }
            return shown + " does not exist (the firmware publishes no such value)";
        }
        if ((error == EACCES || error == EPERM) && stat(path.c_str(), &info) == 0 &&
            info.st_uid == 0 && (info.st_mode & S_IROTH) == 0) {
            return shown + " is readable by root only";
        }
        return shown + " cannot be read: " + ErrnoText(error);
    }
    close(fd);
    std::string text;
    if (ReadSysFile(root, relativePath, text) != eSysFileResult::Read) {
        return shown + " cannot be read";
    }
    text = text.substr(0, text.find('\0'));  // a device-tree string ends in NUL
    Trim(text);
    if (text.empty()) {
        return shown + " is empty (the firmware sets no value)";
    }
    return shown + " holds a value that could not be used";
}

std::string DescribeHostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
        return "gethostname failed: " + ErrnoText(errno);
    }
    if (buffer[0] == '\0') {
        return "the kernel's host name is empty";
    }
    return "the host name could not be used";
}

}  // namespace

std::vector<std::string> ExplainMissingIdentity(const std::list<CAttribute>& attributes,
                                                const std::string& sysRoot,
                                                bool deriveUuidFromDeviceTree) {
    auto present = [&](const char* tag) {
        return std::any_of(attributes.begin(), attributes.end(),
                           [&](const CAttribute& attribute) { return attribute.m_strTag == tag; });
    };
    std::vector<std::string> lines;
    const bool deviceTree = IsDeviceTreeMachine(sysRoot);
    if (!present(AttributeTags::pszSerialNumber)) {
        lines.push_back(
            "no firmware serial number: " +
            (deviceTree ? DescribeDmiFile(sysRoot, std::string(kDeviceTreeBase) + "/serial-number",
                                          "the device tree has no serial number")
                        : DescribeDmiFile(sysRoot, "sys/class/dmi/id/product_serial")));
    }
    if (!present(AttributeTags::pszUUID) && deviceTree) {
        lines.push_back(std::string("no firmware UUID: device-tree machine: the firmware publishes "
                                    "no UUID; ") +
                        (deriveUuidFromDeviceTree
                             ? "\"derive_uuid_from_devicetree_serial\" is on in id.json, but "
                               "there is no serial number to derive one from"
                             : "set \"derive_uuid_from_devicetree_serial\": true in id.json to "
                               "send one derived from the serial number"));
    } else if (!present(AttributeTags::pszUUID)) {
        lines.push_back("no firmware UUID: " +
                        DescribeDmiFile(sysRoot, "sys/class/dmi/id/product_uuid"));
    }
    if (!present(AttributeTags::pszHostname)) {
        lines.push_back("no host name: " + DescribeHostName());
    }
    return lines;
}

}  // namespace vorn
