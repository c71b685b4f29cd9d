// The disk rules behind the disk-drive class of CWMISystemSource (diskdrives.cpp
// defines its members): which sys/block entries are drives, where a serial
// comes from, when two entries are one disk. disktopology.h orders them.
#pragma once

#include <string>

namespace vorn {

// The serial number of a SCSI unit serial number page (VPD page 0x80: byte 1
// the page code, bytes 2-3 the length, the serial from byte 4), without its
// padding blanks and NULs. False for another page or a blank serial.
bool ParseUnitSerialPage(const std::string& page, std::string& serial);

// Kernel device names in the kernel's own order: digit runs by value
// ("nvme2n1" before "nvme10n1"), letter indexes of a family by length
// ("sdz" before "sdaa").
bool NaturalNameLess(const std::string& a, const std::string& b);

}  // namespace vorn
