#include "agent/collect/operatingsystemsource.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>

#include "agent/collect/superblockprobe.h"
#include "agent/collect/sysfsreader.h"
#include "agent/collect/wmicollection.h"
#include "agent/collect/wmiproviders.h"
#include "common/log/vornlogger.h"
#include "common/textescape.h"
#include "common/vornutils.h"

namespace vorn {

namespace {

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDeviceNode(const std::string& source) {
    return source.compare(0, 5, "/dev/") == 0;
}

// The next blank-separated field of 'line' from 'at' on, advancing 'at'
// past it; false when only blanks remain.
bool NextField(const std::string& line, size_t& at, std::string& field) {
    static const char kBlanks[] = " \t\n\v\f\r";
    const size_t start = line.find_first_not_of(kBlanks, at);
    if (start == std::string::npos) {
        at = line.size();
        return false;
    }
    size_t end = line.find_first_of(kBlanks, start);
    if (end == std::string::npos) {
        end = line.size();
    }
    field.assign(line, start, end - start);
    at = end;
    return true;
}

}  // namespace

std::map<std::string, std::string> ParseOsRelease(const std::string& text) {
    std::map<std::string, std::string> values;
    size_t next = 0;
    std::string line;
    while (NextLine(text, next, line)) {
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos || equals == 0) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        if (key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos) {
            continue;
        }
        std::string raw = line.substr(equals + 1);
        std::string value;
        bool valid = true;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            const char quote = raw[0];
            size_t i = 1;
            bool closed = false;
            for (; i < raw.size(); ++i) {
                const char c = raw[i];
                if (c == quote) {
                    closed = true;
                    ++i;
                    break;
                }
                if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
                    value += raw[++i];
                } else {
                    value += c;
                }
            }
            std::string rest = raw.substr(i);
            Trim(rest);
            valid = closed && rest.empty();
        } else {
            value = raw;
            valid = value.find_first_of(" \t\"'`$\\") == std::string::npos;
        }
        if (valid) {
            values[key] = value;
        }
    }
    return values;
}

std::string PreciseVersion(const std::string& versionId, const std::string& debianVersion) {
    if (!versionId.empty() && debianVersion.size() > versionId.size() + 1 &&
        debianVersion.compare(0, versionId.size(), versionId) == 0 &&
        debianVersion[versionId.size()] == '.' &&
        debianVersion.find_first_not_of("0123456789.") == std::string::npos) {
        return debianVersion;
    }
    return versionId;
}

std::string ArchitectureText(const std::string& machine) {
    const bool is64 = machine.find("64") != std::string::npos || machine == "s390x";
    return is64 ? "64-bit" : "32-bit";
}

bool FindRootMount(const std::string& mountinfo, std::string& majorMinor, std::string& source) {
    bool found = false;
    size_t next = 0;
    std::string line;
    while (NextLine(mountinfo, next, line)) {
        size_t at = 0;
        std::string id, parent, device, root, mountPoint;
        if (!NextField(line, at, id) || !NextField(line, at, parent) ||
            !NextField(line, at, device) || !NextField(line, at, root) ||
            !NextField(line, at, mountPoint) || mountPoint != "/") {
            continue;
        }
        // Optional fields end at the lone "-", then file system type and source.
        std::string field, fsType, mountSource;
        while (NextField(line, at, field) && field != "-") {
        }
        if (field != "-" || !NextField(line, at, fsType) || !NextField(line, at, mountSource)) {
            continue;
        }
        majorMinor = device;
        source = mountSource;
        found = true;  // a later mount on "/" hides the earlier one
    }
    return found;
}

bool CWMISystemSource::osRelease(std::map<std::string, std::string>& release) {
    Collection* collection = m_pCollection.get();
    if (collection != nullptr && collection->m_bReleaseRead) {
        release = collection->m_release;
        return collection->m_bReleaseFound;
    }
    std::wstring text;
    const bool found = ReadSysText(m_strRoot, "etc/os-release", text) == eSysFileResult::Read ||
                       ReadSysText(m_strRoot, "usr/lib/os-release", text) == eSysFileResult::Read;
    release.clear();
    if (found) {
        release = ParseOsRelease(WideToUTF8(text));
    }
    if (collection != nullptr) {
        collection->m_bReleaseRead = true;
        collection->m_bReleaseFound = found;
        collection->m_release = release;
    }
    return found;
}

bool CWMISystemSource::kernelRelease(std::wstring& kernel) {
    Collection* collection = m_pCollection.get();
    if (collection != nullptr && collection->m_bKernelRead) {
        kernel = collection->m_strKernel;
        return collection->m_bKernelFound;
    }
    const bool found =
        ReadSysText(m_strRoot, "proc/sys/kernel/osrelease", kernel) == eSysFileResult::Read;
    if (collection != nullptr) {
        collection->m_bKernelRead = true;
        collection->m_bKernelFound = found;
        collection->m_strKernel = kernel;
    }
    return found;
}

std::vector<WMIObject> CWMISystemSource::operatingSystem(const std::vector<std::wstring>& wanted) {
    // Each file is read only when a wanted property comes from it: the
    // system drive, asked for alone, reads nothing.
    std::map<std::string, std::string> release;
    if ((Wants(wanted, L"Caption") || Wants(wanted, L"Version") || Wants(wanted, L"BuildNumber")) &&
        !osRelease(release)) {
        VORN_LOG_WARNING("No os-release file under %s", m_strRoot.c_str());
    }
    auto releaseValue = [&](const char* key) {
        auto it = release.find(key);
        return it == release.end() ? WMIVariant::Null()
                                   : WMIVariant::String(UTF8ToWide(it->second));
    };
    std::wstring kernel;
    const bool haveKernel =
        (Wants(wanted, L"BuildNumber") || Wants(wanted, L"KernelRelease")) && kernelRelease(kernel);

    return {MakeObject(wanted, [&](const std::wstring& name) {
        if (name == L"Caption") {
            return releaseValue("PRETTY_NAME");
        }
        if (name == L"Version") {
            auto it = release.find("VERSION_ID");
            if (it == release.end()) {
                return WMIVariant::Null();
            }
            std::wstring debian;
            if (ReadSysText(m_strRoot, "etc/debian_version", debian) != eSysFileResult::Read) {
                debian.clear();
            }
            std::string version = PreciseVersion(it->second, WideToUTF8(debian));
            // A version of one number (Fedora's 40, Amazon Linux's 2023) is a
            // major version with no minor one; the dot keeps it so through
            // the major.minor split.
            if (!version.empty() && version.find('.') == std::string::npos) {
                version += '.';
            }
            return WMIVariant::String(UTF8ToWide(version));
        }
        if (name == L"BuildNumber") {
            if (release.count("BUILD_ID") != 0) {
                return releaseValue("BUILD_ID");
            }
            return haveKernel ? WMIVariant::String(kernel) : WMIVariant::Null();
        }
        if (name == L"KernelRelease") {
            return haveKernel ? WMIVariant::String(kernel) : WMIVariant::Null();
        }
        if (name == L"OSArchitecture") {
            std::string machine;
            if (ReadSysFile(m_strRoot, "proc/sys/kernel/arch", machine) != eSysFileResult::Read) {
                // Older kernels lack the file; uname describes only the live root.
                utsname names{};
                if (m_strRoot != "/" || uname(&names) != 0) {
                    return WMIVariant::Null();
                }
                machine = names.machine;
            }
            return WMIVariant::String(UTF8ToWide(ArchitectureText(machine)));
        }
        if (name == L"OSProductSuite") {
            return WMIVariant::Unsigned(WMI_VT_UI4, 0);
        }
        if (name == L"ProductType") {
            return WMIVariant::Unsigned(WMI_VT_UI4, 1);
        }
        return WMIVariant::String(L"/");  // SystemDrive
    })};
}

std::string CWMISystemSource::rootFileSystemUUID() const {
    std::string mountinfo, majorMinor, source;
    if (ReadSysFile(m_strRoot, "proc/self/mountinfo", mountinfo) != eSysFileResult::Read ||
        !FindRootMount(mountinfo, majorMinor, source)) {
        return {};
    }
    // The device as named by the mount table, and as the kernel names the
    // numbers ("/dev/root" and mapper names resolve only through the latter).
    std::vector<std::string> candidates;
    if (IsDeviceNode(source)) {
        candidates.push_back(BaseName(source));
    }
    std::string target;
    if (ReadSysLink(JoinSysPath(m_strRoot, "sys/dev/block/" + majorMinor), target)) {
        candidates.push_back(BaseName(target));
    }
    const std::string byUuid = JoinSysPath(m_strRoot, "dev/disk/by-uuid");
    for (const std::string& uuid : ListSysDirectory(byUuid)) {
        std::string link = byUuid;
        link += '/';
        link += uuid;
        if (ReadSysLink(link, target) &&
            std::find(candidates.begin(), candidates.end(), BaseName(target)) != candidates.end()) {
            return uuid;
        }
    }
    // Without udev's links (containers, micro-VMs, mdev systems) the UUID is
    // still in the file system's superblock on the device node.
    std::vector<std::string> nodes;
    if (IsDeviceNode(source) && source.find("/../") == std::string::npos) {
        nodes.push_back(source.substr(1));
    }
    for (const std::string& name : candidates) {
        if (name != "." && name != ".." && !name.empty()) {
            nodes.push_back("dev/" + name);
        }
    }
    for (const std::string& node : nodes) {
        struct stat info {};
        const std::string path = JoinSysPath(m_strRoot, node);
        if (stat(path.c_str(), &info) == 0 && (S_ISBLK(info.st_mode) || S_ISREG(info.st_mode))) {
            return SuperblockUUID(path);
        }
    }
    VORN_LOG_DEBUG("The root file system (%s) has no block device: no partition id",
                   EscapeUntrusted(source).c_str());
    return {};
}

std::vector<WMIObject> CWMISystemSource::volumes(const std::vector<std::wstring>& wanted) const {
    const std::string uuid = rootFileSystemUUID();
    if (uuid.empty()) {
        return {};
    }
    return {MakeObject(wanted, [&](const std::wstring& name) {
        if (name == L"DeviceID") {
            return WMIVariant::String(L"\\\\?\\Volume{" + UTF8ToWide(uuid) + L"}\\");
        }
        return WMIVariant::String(L"/");  // DriveLetter
    })};
}

}  // namespace vorn
