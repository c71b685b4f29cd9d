// Machines described by a device tree instead of SMBIOS (most ARM boards and
// QEMU's "virt" machine booted without UEFI): the kernel publishes no DMI, but
// the firmware's flattened device tree under sys/firmware/devicetree/base,
// whose root node may carry the board's "serial-number" and "model".
//
// The device tree has no UUID. A machine may send one derived from its serial
// number when the administrator asks for it (id.json
// "derive_uuid_from_devicetree_serial"): a name-based UUID, version 5
// (SHA-1, RFC 9562), in the namespace kDeviceTreeUuidNamespace, over these
// bytes, in this order:
//   1. the serial number as sent in "serial_number" (UTF-8, before Base64:
//      the property's text up to its first NUL, blanks trimmed at both ends);
//   2. one byte 0x00;
//   3. the root node's "compatible" property as the firmware gives it: each
//      entry followed by its NUL ("raspberrypi,4-model-b\0brcm,bcm2711\0");
//      nothing when the property is absent; a final NUL added when the
//      property lacks one.
// The identity is then exactly as unique as the serial within a board family.
#pragma once

#include <string>

namespace vorn {

// The project's namespace for device-tree UUIDs; fixed for good, since every
// derived identity depends on it.
constexpr const char* kDeviceTreeUuidNamespace = "1acc3aa0-b4ca-4db9-b049-47987a71d50a";

// The id.json setting that lets a device-tree machine send a derived UUID.
constexpr const char* kDeriveUuidSetting = "derive_uuid_from_devicetree_serial";

// Paths under the system root.
constexpr const char* kDmiDirectory = "sys/class/dmi";
constexpr const char* kDeviceTreeBase = "sys/firmware/devicetree/base";

// A device-tree machine: no sys/class/dmi at all under 'sysRoot' (a DMI
// machine with empty values is not one), and the device tree is published.
bool IsDeviceTreeMachine(const std::string& sysRoot);

// Whether sys/class/dmi exists under 'sysRoot'.
bool HasDmi(const std::string& sysRoot);

// The text of a string property of the device tree's root node ("model",
// "serial-number"): its bytes up to the first NUL, blanks trimmed at both
// ends (possibly empty). False when the property cannot be read.
bool ReadDeviceTreeString(const std::string& sysRoot, const std::string& property,
                          std::string& text);

// The root node's "compatible" list as hashed (see above): entries each ended
// by a NUL; empty when absent or unreadable.
std::string ReadDeviceTreeCompatible(const std::string& sysRoot);

// The name-based UUID (version 5, SHA-1) of 'name' in the namespace given as
// text ("xxxxxxxx-xxxx-..."), in upper case like the firmware UUIDs the
// collector reports. Empty when the namespace text is malformed.
std::string NameBasedUuidV5(const std::string& namespaceUuid, const std::string& name);

// The UUID a device-tree machine sends: NameBasedUuidV5 over the bytes listed
// above. 'compatible' is as ReadDeviceTreeCompatible gives it.
std::string DeviceTreeUuid(const std::string& serial, const std::string& compatible);

}  // namespace vorn
