// Why a machine cannot be given an identity: the cloud refuses a request
// without the firmware serial number, the firmware UUID or the host name, and
// an administrator needs to know which source failed and how.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "agent/collect/attribute.h"

namespace vorn {

// One line per mandatory attribute ("serial_number", "uuid", "hostname")
// absent from 'attributes', saying which source failed and why, for example
// "no firmware serial number: /sys/class/dmi/id/product_serial does not exist
// (no DMI on this machine)". Empty when all three are present. Paths are those
// under 'sysRoot'; the text is escaped for a terminal.
//
// A machine without DMI that publishes a device tree takes its serial number
// from there, and has no firmware UUID: its line says "device-tree machine:
// the firmware publishes no UUID" and names the id.json setting that derives
// one ('deriveUuidFromDeviceTree' says whether it is on).
std::vector<std::string> ExplainMissingIdentity(const std::list<CAttribute>& attributes,
                                                const std::string& sysRoot,
                                                bool deriveUuidFromDeviceTree = false);

}  // namespace vorn
