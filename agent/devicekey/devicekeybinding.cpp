#include "agent/devicekey/devicekeybinding.h"

#include <unistd.h>

#include <cerrno>

#include "agent/devicekey/devicekeysigner.h"
#include "agent/devicekey/tpmdeviceaccess.h"
#include "agent/devicekey/tpmdevicekeychip.h"
#include "common/log/logratelimit.h"
#include "common/log/vornlogger.h"
#include "common/textescape.h"
#include "common/vornpath.h"

namespace vorn {

DeviceKeyBinding::DeviceKeyBinding() = default;
DeviceKeyBinding::~DeviceKeyBinding() = default;

std::string DeviceKeyBinding::Precheck(const CVORNConfig& config, bool judgePermission) {
    switch (config.m_eDeviceKey) {
        case CVORNConfig::DeviceKey::kNone:
            return {};
        case CVORNConfig::DeviceKey::kInvalid:
            return "device_key in id.json is neither \"none\" nor \"tpm\"";
        case CVORNConfig::DeviceKey::kTpm:
            break;
    }
    const std::string helper = TpmHelperPath();
    if (access(helper.c_str(), X_OK) != 0) {
        return "the TPM helper " + helper + " is not installed: install the vorn-tpm package";
    }
    const std::string tcti = config.m_strTpmTcti.empty() ? kDefaultTpmTcti : config.m_strTpmTcti;
    const std::string device = TpmDevicePath(tcti);
    if (!device.empty()) {
        const int error = CheckTpmDeviceAccess(device);
        if (error != 0 && (judgePermission || (error != EACCES && error != EPERM))) {
            return DescribeTpmDeviceError(device, error);
        }
    }
    return {};
}

bool DeviceKeyBinding::refuse(const std::string& why, std::string& failure) {
    failure = "device key: " + EscapeUntrusted(why);
    // Once per change of the reason: a client asking in a loop must not
    // turn one misconfiguration into a stream of log lines.
    if (failure != m_strLastRefusal) {
        m_strLastRefusal = failure;
        VORN_LOG_ERROR("Identity request not sent: %s", failure.c_str());
    } else {
        VORN_LOG_LIMITED_DEBUG("Identity request not sent: %s", failure.c_str());
    }
    return false;
}

bool DeviceKeyBinding::SignerFor(const CVORNConfig& config, RequestSigner& signer,
                                 std::string& failure) {
    signer = nullptr;
    failure.clear();
    const std::string problem = Precheck(config, true);
    if (!problem.empty()) {
        return refuse(problem, failure);
    }
    if (config.m_eDeviceKey != CVORNConfig::DeviceKey::kTpm) {
        m_strLastRefusal.clear();
        return true;
    }
    const std::string tcti = config.m_strTpmTcti.empty() ? kDefaultTpmTcti : config.m_strTpmTcti;
    if (!m_ptrSigner || tcti != m_strTcti || config.m_nTpmTimeoutSeconds != m_nTimeoutSeconds) {
        std::string dataDirectory;
        if (GetVORNDirectoryPath(dataDirectory) != VORN_OK) {
            return refuse("TPM " + tcti + ": no data directory for the device key", failure);
        }
        std::string error;
        std::unique_ptr<IDeviceKeyChip> chip =
            CreateTpmDeviceKeyChip(tcti, config.m_nTpmTimeoutSeconds * 1000, error);
        if (!chip) {
            return refuse("TPM " + tcti + ": " + error, failure);
        }
        m_ptrSigner =
            std::make_shared<DeviceKeySigner>(std::move(chip), dataDirectory + kKeyFileName);
        m_strTcti = tcti;
        m_nTimeoutSeconds = config.m_nTpmTimeoutSeconds;
    }
    m_strLastRefusal.clear();
    signer = [keySigner = m_ptrSigner](std::string& body, std::string& signature,
                                       std::string& failure, const WaitCanceller& cancel) {
        std::string error;
        if (!keySigner->SignRequest(body, signature, error, &cancel)) {
            VORN_LOG_ERROR("Identity request not sent: it cannot be bound to the device key: %s",
                           EscapeUntrusted(error).c_str());
            failure = "device key: " + EscapeUntrusted(error);
            return false;
        }
        return true;
    };
    return true;
}

}  // namespace vorn
