#include "agent/collect/diskdrives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "agent/collect/disktopology.h"
#include "agent/collect/sysfsreader.h"
#include "agent/collect/wmicollection.h"
#include "agent/collect/wmiproviders.h"
#include "common/log/vornlogger.h"
#include "common/textescape.h"

namespace vorn {

namespace {

bool HasPrefix(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Block devices that are not drives: loop, RAM, compressed RAM and
// device-mapper devices.
bool IsDrive(const std::string& name) {
    return !(HasPrefix(name, "loop") || HasPrefix(name, "ram") || HasPrefix(name, "zram") ||
             HasPrefix(name, "dm-"));
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool NaturalNameLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = IsDigit(a[i]), digitB = IsDigit(b[j]);
        if (digitA != digitB) {
            return digitA;  // "sd1" before "sda"
        }
        size_t endA = i, endB = j;
        while (endA < a.size() && IsDigit(a[endA]) == digitA) {
            ++endA;
        }
        while (endB < b.size() && IsDigit(b[endB]) == digitB) {
            ++endB;
        }
        std::string runA = a.substr(i, endA - i), runB = b.substr(j, endB - j);
        if (digitA) {
            // Numerically: leading zeros dropped, then the shorter number is less.
            const size_t zerosA = std::min(runA.find_first_not_of('0'), runA.size() - 1);
            const size_t zerosB = std::min(runB.find_first_not_of('0'), runB.size() - 1);
            runA.erase(0, zerosA);
            runB.erase(0, zerosB);
        }
        // Numbers compare by length first; so do letter indexes of one device
        // family ("sdz" before "sdaa"), which share their leading letter.
        const bool byLength = digitA || runA[0] == runB[0];
        if (byLength && runA.size() != runB.size()) {
            return runA.size() < runB.size();
        }
        if (runA != runB) {
            return runA < runB;
        }
        i = endA;
        j = endB;
    }
    if ((a.size() - i) != (b.size() - j)) {
        return a.size() - i < b.size() - j;
    }
    return a < b;
}

bool ParseUnitSerialPage(const std::string& page, std::string& serial) {
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) {
        return false;
    }
    const size_t length = (static_cast<size_t>(static_cast<unsigned char>(page[2])) << 8) |
                          static_cast<unsigned char>(page[3]);
    std::string text = page.substr(4, std::min(length, page.size() - 4));
    // Devices pad the field with blanks (ATA serials are right-aligned in 20
    // characters) or NULs.
    const size_t first = text.find_first_not_of(std::string(" \0\t", 3));
    if (first == std::string::npos) {
        return false;
    }
    const size_t last = text.find_last_not_of(std::string(" \0\t", 3));
    serial = text.substr(first, last - first + 1);
    return true;
}

// One disk's sysfs directory, opened once: its files are read relative to it
// rather than through the device tree's long, symlinked paths each time.
class CWMISystemSource::DiskDirectory {
public:
    DiskDirectory(const std::string& root, const std::string& name)
        : m_strRoot(root), m_strBase("sys/block/" + name + "/") {
        m_fd = open(JoinSysPath(root, m_strBase).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~DiskDirectory() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    DiskDirectory(const DiskDirectory&) = delete;
    DiskDirectory& operator=(const DiskDirectory&) = delete;

    eSysFileResult Bytes(const std::string& name, std::string& bytes) const {
        if (m_fd < 0) {
            return eSysFileResult::Absent;
        }
        return ReadSysBytesAt(m_fd, m_strRoot, m_strBase, name, bytes);
    }
    // The file's text without its final line feed.
    eSysFileResult Text(const std::string& name, std::string& text) const {
        const eSysFileResult result = Bytes(name, text);
        if (result == eSysFileResult::Read && !text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        return result;
    }
    WMIVariant Value(const std::string& name) const {
        std::string text;
        if (Text(name, text) != eSysFileResult::Read) {
            return WMIVariant::Null();
        }
        return WMIVariant::String(DecodeSystemText(text, m_strRoot, m_strBase + name));
    }
    const std::string& Base() const { return m_strBase; }

private:
    const std::string& m_strRoot;
    std::string m_strBase;
    int m_fd = -1;
};

namespace {

// Firmware and USB bridges fill an unset serial with blanks: such a serial
// names nothing, and the next source is asked.
bool IsBlank(const std::wstring& text) {
    return text.find_first_not_of(L" \t\n\v\f\r") == std::wstring::npos;
}

bool HasText(const WMIVariant& value) {
    return value.m_vt != WMI_VT_NULL && !IsBlank(value.m_str);
}

}  // namespace

// The disk's serial: virtio's "serial", the NVMe controller's or subsystem's
// "device/serial", else the SCSI unit serial number page (SATA, SAS, UAS),
// else the serial of the USB device the disk belongs to (usb-storage does
// not ask the device for the page).
WMIVariant CWMISystemSource::diskSerial(const DiskDirectory& disk,
                                        const std::string& devicePath) const {
    WMIVariant serial = disk.Value("serial");
    if (!HasText(serial)) {
        serial = disk.Value("device/serial");
    }
    std::string page, text;
    if (!HasText(serial) && disk.Bytes("device/vpd_pg80", page) == eSysFileResult::Read &&
        ParseUnitSerialPage(page, text)) {
        serial =
            WMIVariant::String(DecodeSystemText(text, m_strRoot, disk.Base() + "device/vpd_pg80"));
    }
    if (!HasText(serial)) {
        serial = usbSerial(devicePath);
    }
    return HasText(serial) ? serial : WMIVariant::Null();
}

// The "serial" of the USB device (the nearest ancestor with a vendor id) the
// disk belongs to. Only that device counts: when it has none, neither does
// the disk. A hub above it is never asked, for a root hub's serial is its
// controller's PCI address, which two sticks on one controller share.
WMIVariant CWMISystemSource::usbSerial(const std::string& devicePath) const {
    const std::string device = UsbDeviceDirectory(devicePath, [&](const std::string& directory) {
        struct stat info {};
        return stat(JoinSysPath(m_strRoot, directory + "/idVendor").c_str(), &info) == 0;
    });
    if (device.empty()) {
        return WMIVariant::Null();
    }
    std::string deviceClass;
    if (ReadSysFile(m_strRoot, device + "/bDeviceClass", deviceClass) == eSysFileResult::Read &&
        deviceClass == "09") {
        return WMIVariant::Null();  // a hub
    }
    return fileValue(device + "/serial");
}

std::vector<CWMISystemSource::DiskRecord> CWMISystemSource::listDisks() const {
    struct Candidate {
        std::string m_strName;
        std::string m_strDevicePath;
        std::vector<std::string> m_key;
    };
    std::vector<Candidate> candidates;
    const std::vector<std::string> blockNames =
        ListSysDirectory(JoinSysPath(m_strRoot, "sys/block"));
    for (const std::string& name : blockNames) {
        if (!IsDrive(name)) {
            continue;
        }
        Candidate candidate{name, {}, {}};
        if (ReadSysLink(JoinSysPath(m_strRoot, "sys/block/" + name), candidate.m_strDevicePath)) {
            candidate.m_key = DiskTopologyKey(candidate.m_strDevicePath);
        }
        // A multipath NVMe namespace hangs below a virtual subsystem device;
        // its place is that of its first path (the lowest controller address,
        // then its id), whichever order the kernel probed the subsystems in.
        if (candidate.m_strDevicePath.find("/nvme-subsystem/") != std::string::npos) {
            bool found = false;
            std::vector<std::string> paths = NvmeHeadPaths(name, blockNames);
            for (const std::string& link :
                 ListSysDirectory(JoinSysPath(m_strRoot, "sys/block/" + name + "/multipath"))) {
                if (std::find(paths.begin(), paths.end(), link) == paths.end()) {
                    paths.push_back(link);
                }
            }
            for (const std::string& path : paths) {
                std::string target;
                if (path.find('/') != std::string::npos ||
                    !ReadSysLink(JoinSysPath(m_strRoot, "sys/block/" + path), target)) {
                    continue;
                }
                std::vector<std::string> key = DiskTopologyKey(target);
                if (!found || key < candidate.m_key) {
                    candidate.m_key = std::move(key);
                    found = true;
                }
            }
        }
        candidates.push_back(std::move(candidate));
    }
    // The kernel's names depend on the order in which parallel probes finish;
    // where a disk sits does not. Listing by place keeps the list, and its
    // first disk, the same from boot to boot.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return DiskTopologyLess(a.m_key, a.m_strName, b.m_key, b.m_strName);
    });

    std::vector<DiskRecord> disks;
    std::vector<std::wstring> identities;  // a disk reached twice (multipath) is one disk
    for (Candidate& candidate : candidates) {
        const std::string& name = candidate.m_strName;
        auto directory = std::make_shared<DiskDirectory>(m_strRoot, name);
        const DiskDirectory& disk = *directory;
        // Hidden devices are the paths of an NVMe multipath namespace: the
        // namespace itself is listed once, and paths come and go as they fail.
        std::string hidden, type;
        if (disk.Text("hidden", hidden) == eSysFileResult::Read && hidden == "1") {
            continue;
        }
        // An optical drive (SCSI peripheral type 5) holds media, not the
        // machine's storage; a virtual CD must not make a server look virtual.
        if (disk.Text("device/type", type) == eSysFileResult::Read && type == "5") {
            continue;
        }
        WMIVariant serial = diskSerial(disk, candidate.m_strDevicePath);
        // Paths to one namespace or LUN share its world-wide id; namespaces of
        // one controller share the serial but not the id.
        WMIVariant identity = disk.Value("wwid");
        if (!HasText(identity)) {
            identity = disk.Value("device/wwid");
        }
        if (!HasText(identity)) {
            identity = serial;
        }
        if (HasText(identity)) {
            if (std::find(identities.begin(), identities.end(), identity.m_str) !=
                identities.end()) {
                VORN_LOG_DEBUG("Disk %s is another path to a disk already listed",
                               EscapeUntrusted(name).c_str());
                continue;
            }
            identities.push_back(identity.m_str);
        }
        if (disks.size() >= DiskRecord::kMaxOpenDisks) {
            directory.reset();
        }
        disks.push_back(
            {name, std::move(candidate.m_strDevicePath), std::move(serial), std::move(directory)});
    }
    return disks;
}

std::vector<WMIObject> CWMISystemSource::diskDrives(const std::vector<std::wstring>& wanted) {
    std::vector<DiskRecord> listed;
    const std::vector<DiskRecord>* disks = &listed;
    if (m_pCollection) {
        if (!m_pCollection->m_bDisksListed) {
            m_pCollection->m_disks = listDisks();
            m_pCollection->m_bDisksListed = true;
        }
        disks = &m_pCollection->m_disks;
    } else {
        listed = listDisks();
    }
    const bool needFiles = Wants(wanted, L"Model") || Wants(wanted, L"MediaType");

    std::vector<WMIObject> drives;
    drives.reserve(disks->size());
    for (const DiskRecord& record : *disks) {
        std::shared_ptr<DiskDirectory> disk = record.m_spDirectory;
        if (needFiles && !disk) {
            disk = std::make_shared<DiskDirectory>(m_strRoot, record.m_strName);
        }
        drives.push_back(MakeObject(wanted, [&](const std::wstring& property) {
            if (property == L"SerialNumber") {
                return WMIVariant(record.m_serial);  // the disk's one reading, for every query
            }
            if (property == L"Model") {
                return disk->Value("device/model");
            }
            // MediaType. The sys/block entry links into the device tree, whose
            // path names the bus the disk hangs on.
            std::string removable;
            if (disk->Text("removable", removable) == eSysFileResult::Read && removable == "1") {
                return WMIVariant::String(L"Removable Media");
            }
            if (record.m_strDevicePath.find("/usb") != std::string::npos) {
                return WMIVariant::String(L"External hard disk media");
            }
            return WMIVariant::String(L"Fixed hard disk media");
        }));
    }
    return drives;
}

}  // namespace vorn
