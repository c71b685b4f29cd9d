// The firmware side of CWMISystemSource (firmwaresource.cpp defines its BIOS,
// product and computer-system members): the DMI tables of
// sys/class/dmi/id and the host name.
#pragma once

#include <string>

namespace vorn {

// A product UUID as the firmware tables spell it: the kernel prints it in
// lower case, the query class reports upper case. Only ASCII letters change.
std::wstring FirmwareUUIDText(std::wstring uuid);

}  // namespace vorn
