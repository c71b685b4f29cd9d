// The TPM device node behind a "device:" TCTI, and what an administrator
// needs to know when the agent cannot open it. Shared by the agent (which
// looks before it collects anything), the TPM helper (which reports the
// open's own error) and vornctl (which must not call a key bound to a TPM
// that is gone).
#pragma once

#include <string>

namespace vorn {

// The device node a TCTI string names: "device:/dev/tpmrm0" gives
// "/dev/tpmrm0", "device" (or "device:") the device TCTI's own default
// "/dev/tpm0". Empty for every other TCTI (a simulator, a daemon), which has
// no node to look at.
std::string TpmDevicePath(const std::string& tcti);

// 0 when 'path' exists and this process, with its effective user, groups and
// capabilities, may open it for reading and writing; otherwise the errno the
// open would fail with (ENOENT, EACCES, ...). Opens nothing and sends nothing
// to the TPM.
int CheckTpmDeviceAccess(const std::string& path);

// One sentence for an open of the device node that failed with 'error':
// ENOENT says there is no TPM device, EACCES/EPERM names the node's owner,
// group and mode and the group the agent needs, anything else the system's
// text. Plain text: the caller escapes it where it is shown.
std::string DescribeTpmDeviceError(const std::string& path, int error);

}  // namespace vorn
