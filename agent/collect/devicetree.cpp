#include "agent/collect/devicetree.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include "agent/collect/sysfsreader.h"
#include "common/vornutils.h"

namespace vorn {

namespace {

std::string JoinPath(const std::string& root, const std::string& relativePath) {
    if (root.empty() || root.back() == '/') {
        return root + relativePath;
    }
    return root + "/" + relativePath;
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ParseUuid(const std::string& text, unsigned char bytes[16]) {
    if (text.size() != 36) {
        return false;
    }
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return false;
            }
            ++i;
            continue;
        }
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[n++] = static_cast<unsigned char>(high << 4 | low);
        i += 2;
    }
    return n == 16;
}

}  // namespace

bool HasDmi(const std::string& sysRoot) {
    struct stat info {};
    return stat(JoinPath(sysRoot, kDmiDirectory).c_str(), &info) == 0;
}

bool IsDeviceTreeMachine(const std::string& sysRoot) {
    return !HasDmi(sysRoot) && IsDirectory(JoinPath(sysRoot, kDeviceTreeBase));
}

bool ReadDeviceTreeString(const std::string& sysRoot, const std::string& property,
                          std::string& text) {
    std::string bytes;
    if (ReadSysBytes(sysRoot, std::string(kDeviceTreeBase) + "/" + property, bytes) !=
        eSysFileResult::Read) {
        return false;
    }
    // A string property ends in NUL; a list of strings holds several, of
    // which the first is the value.
    const size_t end = bytes.find('\0');
    text = bytes.substr(0, end);
    Trim(text);
    return true;
}

std::string ReadDeviceTreeCompatible(const std::string& sysRoot) {
    std::string bytes;
    if (ReadSysBytes(sysRoot, std::string(kDeviceTreeBase) + "/compatible", bytes) !=
            eSysFileResult::Read ||
        bytes.empty()) {
        return std::string();
    }
    if (bytes.back() != '\0') {
        bytes.push_back('\0');
    }
    return bytes;
}

std::string NameBasedUuidV5(const std::string& namespaceUuid, const std::string& name) {
    unsigned char space[16];
    if (!ParseUuid(namespaceUuid, space)) {
        return std::string();
    }
    std::string input(reinterpret_cast<const char*>(space), sizeof space);
    input += name;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1 ||
        length < 16) {
        return std::string();
    }
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 9562 variant
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    return text;
}

std::string DeviceTreeUuid(const std::string& serial, const std::string& compatible) {
    std::string name = serial;
    name += '\0';
    name += compatible;
    return NameBasedUuidV5(kDeviceTreeUuidNamespace, name);
}

}  // namespace vorn
