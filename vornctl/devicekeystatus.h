// What `vornctl status` shows of the device key: whether the identity is
// bound to a TPM-held key, and the key's fingerprint.
#pragma once

#include <string>

struct cJSON;

namespace vorn::ctl {

struct DeviceKeyStatus {
    bool m_bEnabled = false;  // id.json asks for "tpm"
    bool m_bInvalid = false;  // id.json names something else
    // Enabled, a well-formed key file is there, the TPM it needs is there
    // and the agent's last status names no failure of the device key.
    bool m_bBound = false;
    bool m_bPermissionDenied = false;
    std::string m_strFingerprint;  // hex SHA-256 of the public key, when bound
    std::string m_strProblem;      // why not bound although enabled, or empty
    std::string m_strKeyPath;
};

// Reads id.json in 'configDirectory' and the key file in 'dataDirectory'
// (which ends in '/'), looks for the TPM helper and the TPM device as the
// agent does, and takes 'agentStatus' (the agent's last status line, "" when
// unknown) into account: a key file alone does not make a key usable.
DeviceKeyStatus ReadDeviceKeyStatus(const std::string& dataDirectory,
                                    const std::string& configDirectory,
                                    const std::string& agentStatus = {});

// The device key's failure in an agent status line ("device key: <why>"
// anywhere in it gives "<why>"); "" when it names none.
std::string DeviceKeyFailureIn(const std::string& agentStatus);

// The text line ("" when the key is off and no key file exists) and the
// JSON members ("device_key", "device_key_bound", "device_key_fingerprint").
std::string DeviceKeyStatusLine(const DeviceKeyStatus& status);
void AddDeviceKeyStatus(const DeviceKeyStatus& status, cJSON* doc);

}  // namespace vorn::ctl
