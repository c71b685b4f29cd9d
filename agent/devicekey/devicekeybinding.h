// Chooses, for each identity request, whether it is bound to the device key,
// as id.json says, and keeps the signer between requests once it has been
// needed (each signing session runs the TPM helper as a process of its own).
// Without "device_key" nothing here starts or logs anything.
#pragma once

#include <memory>
#include <string>

#include "agent/cloud/cloudcommunicator.h"
#include "agent/vornconfig.h"

namespace vorn {

class DeviceKeySigner;

// Used by the agent's main thread only; the signers it hands out run on the
// cloud communicator's worker and keep what they use alive themselves.
class DeviceKeyBinding {
public:
    DeviceKeyBinding();
    ~DeviceKeyBinding();
    DeviceKeyBinding(const DeviceKeyBinding&) = delete;
    DeviceKeyBinding& operator=(const DeviceKeyBinding&) = delete;

    // The file the key is kept in, in the data directory.
    static constexpr const char* kKeyFileName = "vorndevicekey.tpm";

    // True with 'signer' empty when the device key is off, true with a
    // signer when it is "tpm". False when the key cannot be used, with
    // 'failure' saying why for an administrator (escaped, ready for the
    // status line): the setting is invalid, the TPM helper is not installed,
    // the TPM device node is missing or closed to the agent. The request must
    // then not be sent at all, nor anything collected for it. Cheap: nothing
    // is started and the TPM is not asked; an error line is logged when the
    // reason differs from the last one, a rate-limited debug line otherwise.
    // The signer sets its failure reason likewise when the TPM fails later.
    bool SignerFor(const CVORNConfig& config, RequestSigner& signer, std::string& failure);

    // What the agent can know of the device key without asking the TPM: ""
    // when it looks usable (or is off), else why not (plain text). vornctl
    // asks the same, as root, so permission is not judged there.
    static std::string Precheck(const CVORNConfig& config, bool judgePermission);

private:
    bool refuse(const std::string& why, std::string& failure);

    std::shared_ptr<DeviceKeySigner> m_ptrSigner;
    std::string m_strTcti;
    int m_nTimeoutSeconds = 0;
    std::string m_strLastRefusal;
};

}  // namespace vorn
