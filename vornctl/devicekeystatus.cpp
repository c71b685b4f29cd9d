#include "vornctl/devicekeystatus.h"

#include <cjson/cJSON.h>
#include <sha2.h>
#include <unistd.h>

#include <cerrno>

#include "agent/devicekey/devicekeybinding.h"
#include "agent/devicekey/devicekeyblob.h"
#include "agent/vornconfig.h"
#include "common/textescape.h"
#include "common/vornpath.h"

namespace vorn::ctl {

std::string DeviceKeyFailureIn(const std::string& agentStatus) {
    static const std::string kMarker = "device key: ";
    const size_t at = agentStatus.find(kMarker);
    return at == std::string::npos ? std::string() : agentStatus.substr(at + kMarker.size());
}

DeviceKeyStatus ReadDeviceKeyStatus(const std::string& dataDirectory,
                                    const std::string& configDirectory,
                                    const std::string& agentStatus) {
    DeviceKeyStatus status;
    (void)SetVORNConfigDirectory(configDirectory);
    const CVORNConfig config;
    status.m_bEnabled = config.m_eDeviceKey == CVORNConfig::DeviceKey::kTpm;
    status.m_bInvalid = config.m_eDeviceKey == CVORNConfig::DeviceKey::kInvalid;
    status.m_strKeyPath = dataDirectory + DeviceKeyBinding::kKeyFileName;
    // What keeps the agent from using the key now: the helper or the TPM
    // device missing (looked at here; permission only the agent can judge,
    // vornctl runs with other rights), or the failure its last status names.
    std::string unusable = DeviceKeyBinding::Precheck(config, false);
    if (unusable.empty() && (status.m_bEnabled || status.m_bInvalid)) {
        unusable = DeviceKeyFailureIn(agentStatus);
    }
    DeviceKeyBlob blob;
    std::string why;
    switch (ReadDeviceKeyFile(status.m_strKeyPath, blob, why)) {
        case DeviceKeyFileState::kRead: {
            // libmd rather than the TLS library: status loads no TLS code.
            char hex[SHA256_DIGEST_STRING_LENGTH];
            if (SHA256Data(reinterpret_cast<const uint8_t*>(blob.m_strSpki.data()),
                           blob.m_strSpki.size(), hex) != nullptr) {
                status.m_strFingerprint = hex;
            }
            status.m_bBound = status.m_bEnabled && unusable.empty();
            if (!unusable.empty()) {
                status.m_strProblem = unusable;
            } else if (!status.m_bEnabled) {
                status.m_strProblem = "device_key is not \"tpm\"; the key file is unused";
            }
            break;
        }
        case DeviceKeyFileState::kMissing:
            if (!unusable.empty()) {
                status.m_strProblem = unusable;
            } else if (status.m_bEnabled) {
                status.m_strProblem = "no key yet: the agent makes one at its next exchange";
            }
            break;
        case DeviceKeyFileState::kUnreadable:
            status.m_bPermissionDenied = access(status.m_strKeyPath.c_str(), R_OK) != 0 &&
                                         (errno == EACCES || errno == EPERM);
            status.m_strProblem = "key file unreadable: " + why;
            break;
        case DeviceKeyFileState::kUnusable:
            status.m_strProblem = "key file unusable: " + why;
            break;
    }
    return status;
}

std::string DeviceKeyStatusLine(const DeviceKeyStatus& status) {
    if (!status.m_bEnabled && !status.m_bInvalid && status.m_strFingerprint.empty() &&
        status.m_strProblem.empty()) {
        return {};
    }
    std::string line = "device key:    ";
    if (status.m_bBound) {
        line += "TPM-bound, fingerprint SHA256:" + status.m_strFingerprint;
    } else {
        line += std::string(status.m_bEnabled   ? "tpm"
                            : status.m_bInvalid ? "invalid"
                                                : "off") +
                ", not bound (" + EscapeUntrusted(status.m_strProblem) + ")";
    }
    return line + "\n";
}

void AddDeviceKeyStatus(const DeviceKeyStatus& status, cJSON* doc) {
    cJSON_AddStringToObject(doc, "device_key",
                            status.m_bEnabled   ? "tpm"
                            : status.m_bInvalid ? "invalid"
                                                : "none");
    if (status.m_strProblem.empty()) {
        cJSON_AddNullToObject(doc, "device_key_problem");
    } else {
        cJSON_AddStringToObject(doc, "device_key_problem",
                                EscapeUntrusted(status.m_strProblem).c_str());
    }
    cJSON_AddBoolToObject(doc, "device_key_bound", status.m_bBound);
    if (status.m_strFingerprint.empty()) {
        cJSON_AddNullToObject(doc, "device_key_fingerprint");
    } else {
        cJSON_AddStringToObject(doc, "device_key_fingerprint", status.m_strFingerprint.c_str());
    }
}

}  // namespace vorn::ctl
