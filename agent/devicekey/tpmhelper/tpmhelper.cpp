// "vorn-tpm": runs one TPM session for the agent over its standard input
// and output (agent/devicekey/tpmhelper/tpmhelperprotocol.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/devicekey/tpmdeviceaccess.h"
#include "common/sys/fdio.h"

#include "agent/devicekey/tpmhelper/tpmhelperprotocol.h"
#include "agent/devicekey/tpmhelper/tpmmodule.h"

namespace {

using namespace vorn::tpmhelper;
using vorn::ReadExactly;
using vorn::WriteAll;

bool ReadFrame(std::string& payload) {
    unsigned char header[4];
    if (!ReadExactly(STDIN_FILENO, reinterpret_cast<char*>(header), sizeof header)) {
        return false;
    }
    const size_t length = (static_cast<size_t>(header[0]) << 24) |
                          (static_cast<size_t>(header[1]) << 16) |
                          (static_cast<size_t>(header[2]) << 8) | header[3];
    if (length == 0 || length > kMaxFrame) {
        return false;
    }
    payload.resize(length);
    return ReadExactly(STDIN_FILENO, &payload[0], length);
}

bool Answer(Status status, const std::vector<std::string>& fields) {
    std::string payload(1, static_cast<char>(status));
    for (const std::string& field : fields) {
        PutField(payload, field);
    }
    return WriteAll(STDOUT_FILENO, Frame(payload));
}

// A failure of the module: its message and, from the TSS return code, its
// cause. Bits 16-23 of a return code name the layer that made it (0: the TPM
// itself); the low 16 bits of a layer's own code 9 mean "try again", which
// is how the stack reports a TPM that did not answer within the time-out.
bool Failed(const char* error) {
    const uint32_t rc = vorn::tpm::LastRc();
    Cause cause = kCauseUnknown;
    if (rc != 0) {
        cause = (rc & 0xFF0000u) == 0  ? kCauseTpm
                : (rc & 0xFFFFu) == 9u ? kCauseTimeout
                                       : kCauseStack;
    }
    return Answer(kFailed, {error, CauseField(cause, rc)});
}

// The device TCTI reports every failure to open its node as one "I/O
// failure": the node is opened here first, so that a missing device and a
// refused one reach the agent as what they are. It is closed again at once
// (the direct device /dev/tpm0 admits one user at a time).
bool DeviceOpens(const std::string& tcti) {
    const std::string path = vorn::TpmDevicePath(tcti);
    if (path.empty()) {
        return true;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    const int error = errno;
    const Cause cause = error == ENOENT || error == ENOTDIR ? kCauseNoDevice
                        : error == EACCES || error == EPERM ? kCauseDeviceDenied
                                                            : kCauseDeviceOpen;
    (void)Answer(kFailed, {vorn::DescribeTpmDeviceError(path, error),
                           CauseField(cause, static_cast<uint32_t>(error))});
    return false;
}

std::string Bytes(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        const char usage[] =
            "Usage: vorn-tpm <tcti> <timeout ms>\n"
            "Started by the vorn agent for its device key; not meant to be run by hand.\n";
        (void)!write(STDERR_FILENO, usage, sizeof usage - 1);
        return 2;
    }
    // The stack's own diagnostics would reach the agent's journal as stray
    // lines; every failure is reported through the answer instead.
    setenv("TSS2_LOG", "all+none", 1);
    const int timeoutMs = std::atoi(argv[2]);
    char error[512] = "";
    if (!DeviceOpens(argv[1])) {
        return 1;
    }
    vorn::tpm::Session* session =
        vorn::tpm::Open(argv[1], timeoutMs > 0 ? timeoutMs : 10000, error, sizeof error);
    if (session == nullptr) {
        (void)Failed(error);
        return 1;
    }
    if (!Answer(kOk, {})) {
        vorn::tpm::Close(session);
        return 1;
    }
    std::string payload;
    std::vector<std::string> fields;
    while (ReadFrame(payload) && GetFields(payload, 1, fields)) {
        error[0] = '\0';
        bool written = false;
        switch (payload[0]) {
            case 'L': {
                if (fields.size() != 2) {
                    written = Answer(kFailed, {"malformed load command"});
                    break;
                }
                uint8_t spki[vorn::tpm::kMaxSpki];
                size_t spkiSize = 0;
                const int rc = vorn::tpm::Load(
                    session, reinterpret_cast<const uint8_t*>(fields[0].data()), fields[0].size(),
                    reinterpret_cast<const uint8_t*>(fields[1].data()), fields[1].size(), spki,
                    &spkiSize, error, sizeof error);
                written = rc == 0    ? Answer(kOk, {Bytes(spki, spkiSize)})
                          : rc == -1 ? Answer(kRefused, {error})
                                     : Failed(error);
                break;
            }
            case 'C': {
                uint8_t pub[vorn::tpm::kMaxBlobPart], priv[vorn::tpm::kMaxBlobPart];
                uint8_t spki[vorn::tpm::kMaxSpki];
                size_t pubSize = 0, privSize = 0, spkiSize = 0;
                written = vorn::tpm::Create(session, pub, &pubSize, priv, &privSize, spki,
                                            &spkiSize, error, sizeof error) == 0
                              ? Answer(kOk, {Bytes(pub, pubSize), Bytes(priv, privSize),
                                             Bytes(spki, spkiSize)})
                              : Failed(error);
                break;
            }
            case 'S': {
                if (fields.size() != 1 || fields[0].size() != 32) {
                    written = Answer(kFailed, {"malformed sign command"});
                    break;
                }
                uint8_t signature[vorn::tpm::kMaxSignature];
                size_t signatureSize = 0;
                written =
                    vorn::tpm::Sign(session, reinterpret_cast<const uint8_t*>(fields[0].data()),
                                    signature, &signatureSize, error, sizeof error) == 0
                        ? Answer(kOk, {Bytes(signature, signatureSize)})
                        : Failed(error);
                break;
            }
            default:
                written = Answer(kFailed, {"unknown command"});
                break;
        }
        if (!written) {
            break;
        }
    }
    vorn::tpm::Close(session);
    return 0;
}
