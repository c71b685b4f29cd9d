// The device key: its file, the request members it adds, and signing with a
// real TPM implementation (swtpm) checked by the reference service's verifier.
#include <cjson/cJSON.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "agent/devicekey/devicekeyblob.h"
#include "agent/devicekey/devicekeychip.h"
#include "agent/devicekey/devicekeysigner.h"
#include "agent/devicekey/tpmdevicekeychip.h"
#include "agent/devicekey/tpmhelper/tpmhelperprotocol.h"
#include "cloud/devicekeyverifier.h"
#include "common/sys/fdio.h"
#include "tests/support/cloudservice.h"
#include "tests/support/swtpm.h"
#include "tests/support/testsupport.h"

namespace vorn::test {
namespace {

DeviceKeyBlob SampleBlob() {
    DeviceKeyBlob blob;
    blob.m_strSpki = std::string(91, 'k');
    blob.m_strPublicPart = std::string(90, 'p');
    blob.m_strPrivatePart = std::string(126, 'q');
    return blob;
}

TEST(DeviceKeyBlobTest, RoundTripsAndRefusesMalformedFiles) {
    const std::string good = SerializeDeviceKeyBlob(SampleBlob());
    DeviceKeyBlob parsed;
    std::string why;
    ASSERT_TRUE(ParseDeviceKeyBlob(good, parsed, why)) << why;
    EXPECT_EQ(parsed.m_strSpki, SampleBlob().m_strSpki);
    EXPECT_EQ(parsed.m_strPrivatePart, SampleBlob().m_strPrivatePart);

    const struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"empty", ""},
        {"wrong magic", "VORNTPMX" + good.substr(8)},
        {"wrong version", good.substr(0, 8) + '\x02' + good.substr(9)},
        {"truncated in a length", good.substr(0, 10)},
        {"truncated in a field", good.substr(0, good.size() - 1)},
        {"trailing byte", good + 'x'},
        {"zero-length field", good.substr(0, 9) + std::string("\0\0", 2)},
        {"overlong field", good.substr(0, 9) + "\xff\xff" + std::string(70000, 'a')},
    };
    for (const auto& c : bad) {
        DeviceKeyBlob untouched = SampleBlob();
        EXPECT_FALSE(ParseDeviceKeyBlob(c.bytes, untouched, why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
        EXPECT_EQ(untouched.m_strSpki, SampleBlob().m_strSpki) << c.name;
    }
}

TEST(DeviceKeyBlobTest, FileIsWrittenPrivateAndReadBack) {
    TempDir dir;
    const std::string path = dir.file("vorndevicekey.tpm");
    DeviceKeyBlob read;
    std::string why;
    EXPECT_EQ(ReadDeviceKeyFile(path, read, why), DeviceKeyFileState::kMissing);
    ASSERT_TRUE(WriteDeviceKeyFile(path, SampleBlob(), why)) << why;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(FileExists(path + ".tmp"));
    ASSERT_EQ(ReadDeviceKeyFile(path, read, why), DeviceKeyFileState::kRead) << why;
    EXPECT_EQ(read.m_strPublicPart, SampleBlob().m_strPublicPart);

    WriteFile(path, "not a key");
    EXPECT_EQ(ReadDeviceKeyFile(path, read, why), DeviceKeyFileState::kUnusable);
    // A link in the file's place is not followed.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), path.c_str()), 0);
    EXPECT_EQ(ReadDeviceKeyFile(path, read, why), DeviceKeyFileState::kUnusable);
}

TEST(DeviceKeySignerTest, MembersAreAppendedToTheDocument) {
    std::string body = R"({"business":{"id":"b"}})";
    ASSERT_TRUE(DeviceKeySigner::AddDeviceKeyMembers(body, "\x01\x02\x03", 1767225600));
    EXPECT_EQ(body, R"({"business":{"id":"b"},"device_key":{"alg":"ES256","spki":"AQID"},)"
                    R"("device_key_time":"2026-01-01T00:00:00Z"})");
    std::string empty = "{}";
    ASSERT_TRUE(DeviceKeySigner::AddDeviceKeyMembers(empty, "a", 0));
    EXPECT_EQ(empty.rfind("{\"device_key\"", 0), 0u);
    for (std::string notObject : {"", "[]", "{", "\"x\""}) {
        const std::string before = notObject;
        EXPECT_FALSE(DeviceKeySigner::AddDeviceKeyMembers(notObject, "a", 0)) << before;
        EXPECT_EQ(notObject, before);
    }
}

TEST(DeviceKeyVerifierTest, TimesParse) {
    int64_t t = 0;
    ASSERT_TRUE(cloud::ParseRfc3339("2026-01-01T00:00:00Z", t));
    EXPECT_EQ(t, 1767225600);
    ASSERT_TRUE(cloud::ParseRfc3339("2026-01-01T01:00:00.25+01:00", t));
    EXPECT_EQ(t, 1767225600);
    for (const char* bad : {"", "2026-01-01", "2026-02-31T00:00:00Z", "2026-01-01T00:00:00",
                            "2026-01-01T24:00:00Z", "2026-01-01T00:00:00Zjunk"}) {
        EXPECT_FALSE(cloud::ParseRfc3339(bad, t)) << bad;
    }
}

// The signer against swtpm, checked as the service checks requests.
// A chip that keeps a software P-256 key, for what does not depend on the TPM.
class SoftChip : public IDeviceKeyChip {
public:
    std::string Name() const override { return "soft"; }
    std::unique_ptr<IDeviceKeySession> Open(const WaitCanceller*, std::string&) override {
        return std::make_unique<Session>();
    }

private:
    class Session : public IDeviceKeySession {
    public:
        LoadResult Load(const DeviceKeyBlob&, std::string&, std::string& error) override {
            error = "a new key each time";
            return LoadResult::kRefused;
        }
        bool Create(DeviceKeyBlob& blob, std::string&) override {
            m_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
            unsigned char* der = nullptr;
            const int length = i2d_PUBKEY(m_key.get(), &der);
            blob = SampleBlob();
            blob.m_strSpki.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
            OPENSSL_free(der);
            return true;
        }
        bool Sign(const unsigned char (&digest)[32], std::string& signature,
                  std::string&) override {
            std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
                EVP_PKEY_CTX_new(m_key.get(), nullptr), EVP_PKEY_CTX_free);
            unsigned char out[128];
            size_t size = sizeof out;
            if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
                EVP_PKEY_sign(ctx.get(), out, &size, digest, sizeof digest) != 1) {
                return false;
            }
            signature.assign(reinterpret_cast<char*>(out), size);
            return true;
        }

    private:
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key{nullptr, EVP_PKEY_free};
    };
};

// The service refuses a body it has accepted before, so the signer never
// makes the same body twice: the time has milliseconds and only goes
// forward, with a clock that stands still or goes back, and across signers.
TEST(DeviceKeySignerTest, SignedBodiesNeverRepeat) {
    TempDir dir;
    // An hour before the other tests' clocks, which the process-wide latest
    // signing time must not push on.
    int64_t nowMs = (int64_t{1767225600} - 3600) * 1000 + 999;
    auto clock = [&nowMs] { return nowMs; };
    DeviceKeySigner signer(std::make_unique<SoftChip>(), dir.file("key"), clock);
    std::vector<std::string> times;
    for (const int64_t step : {0, 0, -5000, 0}) {
        nowMs += step;
        std::string body = R"({"business":{"id":"b"}})", signature, error;
        ASSERT_TRUE(signer.SignRequest(body, signature, error)) << error;
        const size_t at = body.find("\"device_key_time\":\"");
        ASSERT_NE(at, std::string::npos) << body;
        times.push_back(body.substr(at + 19, body.size() - at - 21));
        int64_t signedAt = 0;
        ASSERT_TRUE(cloud::ParseRfc3339(times.back(), signedAt)) << times.back();
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(
            cJSON_ParseWithLength(body.data(), body.size()), cJSON_Delete);
        const cloud::DeviceKeyCheck check =
            cloud::CheckDeviceKey(root.get(), body, signature, signedAt);
        EXPECT_EQ(check.m_eResult, cloud::DeviceKeyCheck::kValid) << check.m_strWhy;
    }
    DeviceKeySigner another(std::make_unique<SoftChip>(), dir.file("key2"), clock);
    std::string body = "{}", signature, error;
    ASSERT_TRUE(another.SignRequest(body, signature, error)) << error;
    times.push_back(body.substr(body.find("\"device_key_time\":\"") + 19, 24));
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_LT(times[i - 1], times[i]) << i;
    }
    EXPECT_EQ(DeviceKeySigner::Rfc3339Millis(int64_t{1767225600} * 1000 + 7),
              "2026-01-01T00:00:00.007Z");
}

class DeviceKeyTpmTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = SoftwareTpm::Unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    static std::unique_ptr<DeviceKeySigner> Signer(const std::string& tcti,
                                                   const std::string& keyPath, int64_t now,
                                                   int timeoutMs = 5000) {
        std::string error;
        auto chip = CreateTpmDeviceKeyChip(tcti, timeoutMs, error);
        EXPECT_TRUE(chip) << error;
        if (!chip) {
            return nullptr;
        }
        return std::make_unique<DeviceKeySigner>(std::move(chip), keyPath,
                                                 [now] { return now * 1000; });
    }

    static cloud::DeviceKeyCheck Verify(const std::string& body, const std::string& signature,
                                        int64_t now) {
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(
            cJSON_ParseWithLength(body.data(), body.size()), cJSON_Delete);
        return cloud::CheckDeviceKey(root.get(), body, signature, now);
    }

    static constexpr int64_t kNow = 1767225600;
    TempDir m_data;
};

TEST_F(DeviceKeyTpmTest, SignsVerifiablyAndReloadsItsKey) {
    SoftwareTpm tpm;
    ASSERT_TRUE(tpm.Running());
    const std::string keyPath = m_data.file("vorndevicekey.tpm");
    auto signer = Signer(tpm.Tcti(), keyPath, kNow);
    ASSERT_TRUE(signer);

    std::string body = R"({"business":{"id":"b"}})";
    std::string signature, error;
    ASSERT_TRUE(signer->SignRequest(body, signature, error)) << error;
    const cloud::DeviceKeyCheck first = Verify(body, signature, kNow + 60);
    ASSERT_EQ(first.m_eResult, cloud::DeviceKeyCheck::kValid) << first.m_strWhy;
    DeviceKeyBlob blob;
    ASSERT_EQ(ReadDeviceKeyFile(keyPath, blob, error), DeviceKeyFileState::kRead);
    EXPECT_EQ(DeviceKeyFingerprint(blob.m_strSpki), first.m_strFingerprint);

    // One byte changed, or the time too far off, and the service refuses.
    std::string tampered = body;
    tampered[tampered.find("\"b\"") + 1] = 'c';
    EXPECT_EQ(Verify(tampered, signature, kNow).m_eResult, cloud::DeviceKeyCheck::kBadSignature);
    EXPECT_EQ(Verify(body, signature, kNow + 301).m_eResult, cloud::DeviceKeyCheck::kBadTime);
    EXPECT_EQ(Verify(body, "", kNow).m_eResult, cloud::DeviceKeyCheck::kMalformed);

    // The TPM restarted (its state kept) and a new signer: the same key.
    ASSERT_TRUE(tpm.Restart());
    const size_t mark = LogMark();
    auto again = Signer(tpm.Tcti(), keyPath, kNow);
    std::string body2 = "{}";
    ASSERT_TRUE(again->SignRequest(body2, signature, error)) << error;
    const cloud::DeviceKeyCheck second = Verify(body2, signature, kNow);
    ASSERT_EQ(second.m_eResult, cloud::DeviceKeyCheck::kValid) << second.m_strWhy;
    EXPECT_EQ(second.m_strFingerprint, first.m_strFingerprint);
    EXPECT_EQ(LogSince(mark).find("does not load"), std::string::npos);
}

TEST_F(DeviceKeyTpmTest, AnotherTpmMakesANewKeyAndSaysWhy) {
    const std::string keyPath = m_data.file("vorndevicekey.tpm");
    std::string fingerprint;
    {
        SoftwareTpm tpm;
        ASSERT_TRUE(tpm.Running());
        std::string body = "{}", signature, error;
        ASSERT_TRUE(Signer(tpm.Tcti(), keyPath, kNow)->SignRequest(body, signature, error))
            << error;
        fingerprint = Verify(body, signature, kNow).m_strFingerprint;
    }
    SoftwareTpm other;  // a cleared TPM, or another machine's
    ASSERT_TRUE(other.Running());
    const size_t mark = LogMark();
    std::string body = "{}", signature, error;
    ASSERT_TRUE(Signer(other.Tcti(), keyPath, kNow)->SignRequest(body, signature, error)) << error;
    const cloud::DeviceKeyCheck check = Verify(body, signature, kNow);
    ASSERT_EQ(check.m_eResult, cloud::DeviceKeyCheck::kValid) << check.m_strWhy;
    EXPECT_NE(check.m_strFingerprint, fingerprint);
    const std::string log = LogSince(mark);
    EXPECT_NE(log.find("does not load into the TPM at " + other.Tcti()), std::string::npos) << log;
    EXPECT_NE(log.find("the TPM was cleared or this is another machine"), std::string::npos);
}

TEST_F(DeviceKeyTpmTest, FailuresNameTheTpmAndLeaveTheBodyAlone) {
    const std::string keyPath = m_data.file("vorndevicekey.tpm");
    const std::string original = "{}";
    {
        // Nothing listens: the connection fails at once.
        auto signer = Signer("swtpm:host=127.0.0.1,port=" + std::to_string(ClosedLoopbackTcpPort()),
                             keyPath, kNow);
        std::string body = original, signature, error;
        EXPECT_FALSE(signer->SignRequest(body, signature, error));
        EXPECT_EQ(body, original);
        EXPECT_NE(error.find("TPM swtpm:host=127.0.0.1"), std::string::npos) << error;
        EXPECT_NE(error.find("0x"), std::string::npos) << error;
    }
    {
        // A TPM that never answers: each command gives up after its time-out.
        SilentTpm silent;
        auto signer = Signer(silent.Tcti(), keyPath, kNow, 500);
        std::string body = original, signature, error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(signer->SignRequest(body, signature, error));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(body, original);
        EXPECT_NE(error.find(silent.Tcti()), std::string::npos) << error;
    }
    EXPECT_FALSE(FileExists(keyPath));
}

// The helper's first answer when started on 'tcti', run as 'uid' (0: as
// this process) with no supplementary group; false when it gives none.
bool HelperStartAnswer(const std::string& helper, const std::string& tcti, uid_t uid,
                       std::string& payload) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        (void)dup2(fds[1], STDIN_FILENO);
        (void)dup2(fds[1], STDOUT_FILENO);
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                         setresuid(uid, uid, uid) != 0)) {
            _exit(126);
        }
        execl(helper.c_str(), helper.c_str(), tcti.c_str(), "2000", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char header[4];
    bool ok = pid > 0 && ReadExactly(fds[0], header, sizeof header);
    if (ok) {
        const size_t length = (static_cast<size_t>(static_cast<unsigned char>(header[2])) << 8) |
                              static_cast<unsigned char>(header[3]);
        payload.assign(length, '\0');
        ok = header[0] == 0 && header[1] == 0 && length > 0 &&
             ReadExactly(fds[0], &payload[0], length);
    }
    close(fds[0]);
    if (pid > 0) {
        int status = 0;
        (void)waitpid(pid, &status, 0);
    }
    return ok;
}

// The device TCTI says "I/O failure" for every node it cannot open: the
// helper opens the node first and tells the agent which failure it was, in a
// cause of its own, with words an administrator can act on.
TEST(TpmHelperTest, DeviceOpenFailuresReachTheAgentAsWhatTheyAre) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run the helper as another user";
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    // A copy nobody may run: the build tree may be closed to other users.
    const std::string helper = dir.file("vorn-tpm");
    WriteFile(helper, ReadFile(TpmHelperPath()));
    ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
    const std::string node = dir.file("tpmrm0");
    WriteFile(node, "");
    ASSERT_EQ(chmod(node.c_str(), 0660), 0);
    const uid_t nobody = 65534;
    const struct {
        const char* name;
        std::string tcti;
        uid_t uid;
        tpmhelper::Cause cause;
        uint32_t code;
        std::string text;
    } cases[] = {
        {"missing node", "device:" + dir.file("none"), 0, tpmhelper::kCauseNoDevice, ENOENT,
         "no TPM device: " + dir.file("none") + " does not exist"},
        {"refused node", "device:" + node, nobody, tpmhelper::kCauseDeviceDenied, EACCES,
         "permission denied on the TPM device " + node +
             " (owner root, group root, mode 0660): the agent must run in the group root "
             "(SupplementaryGroups=root in vorn.service)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload;
        ASSERT_TRUE(HelperStartAnswer(helper, c.tcti, c.uid, payload));
        ASSERT_EQ(payload[0], tpmhelper::kFailed);
        std::vector<std::string> fields;
        ASSERT_TRUE(tpmhelper::GetFields(payload, 1, fields));
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0].substr(0, c.text.size()), c.text) << fields[0];
        tpmhelper::Cause cause = tpmhelper::kCauseUnknown;
        uint32_t code = 0;
        ASSERT_TRUE(tpmhelper::ParseCauseField(fields[1], cause, code));
        EXPECT_EQ(cause, c.cause);
        EXPECT_EQ(code, c.code);
    }

    // The agent's side passes the words on, naming the TPM.
    std::string error;
    auto chip = CreateTpmDeviceKeyChip("device:" + dir.file("none"), 2000, error);
    ASSERT_TRUE(chip) << error;
    EXPECT_EQ(chip->Open(nullptr, error), nullptr);
    EXPECT_EQ(error.rfind("no TPM device: " + dir.file("none") + " does not exist", 0), 0u)
        << error;
}

}  // namespace
}  // namespace vorn::test
