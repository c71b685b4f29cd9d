// Reading the files of sysfs, procfs and /etc under a system root, so that a
// fixture tree can stand for a whole machine. Every query source reads
// through these: their limits and error rules hold for every fact.
#pragma once

#include <string>
#include <vector>

namespace vorn {

enum class eSysFileResult { Read, Absent, Unreadable };

// Reads root/relativePath into 'bytes' as it is (at most 64 KiB). Absent
// covers ENOENT and ENOTDIR, and the errors of a sysfs attribute without a
// value (ENXIO, ENODEV, EINVAL, ENODATA); any other failure is Unreadable and logged as a
// warning with the path and errno text (sysfs DMI serials are root-only).
eSysFileResult ReadSysBytes(const std::string& root, const std::string& relativePath,
                            std::string& bytes);

// ReadSysBytes of root/directory/name, opening 'name' relative to the open
// 'directoryFd' (AT_FDCWD: by its whole path). 'directory' ends in '/' or is
// empty; it and 'root' name the file in warnings.
eSysFileResult ReadSysBytesAt(int directoryFd, const std::string& root,
                              const std::string& directory, const std::string& name,
                              std::string& bytes);

// ReadSysBytes, dropping one final line feed.
eSysFileResult ReadSysFile(const std::string& root, const std::string& relativePath,
                           std::string& text);

// Decodes 'bytes' read from root/relativePath as UTF-8, each invalid byte read
// as U+FFFD; when any is, one warning names the file.
std::wstring DecodeSystemText(const std::string& bytes, const std::string& root,
                              const std::string& relativePath);

// ReadSysFile, then DecodeSystemText.
eSysFileResult ReadSysText(const std::string& root, const std::string& relativePath,
                           std::wstring& text);

// root/relativePath, with one slash between them ("" and "/" roots add none).
std::string JoinSysPath(const std::string& root, const std::string& relativePath);

// The target of the symbolic link at 'path' (at most 4095 bytes); false when
// it is no link or cannot be read.
bool ReadSysLink(const std::string& path, std::string& target);

// The names in directory 'path' but the hidden ones, sorted; none when it
// cannot be opened.
std::vector<std::string> ListSysDirectory(const std::string& path);

}  // namespace vorn
