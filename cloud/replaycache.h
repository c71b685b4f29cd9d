// What the service has accepted under each device key, so that a captured
// request cannot be sent again.
//
// A signed request is good for as long as its device_key_time is within the
// allowed skew of the service's clock; within that time the same bytes, sent
// again by whoever captured them, verify just as well. The cache keeps, per
// key, the digest of every body accepted until its time can no longer pass
// the skew check, and refuses that digest meanwhile. Keyed on the body, not
// on the signature: ECDSA signatures are malleable (s and n - s both verify)
// and randomised, so a second signature over the same body is the same
// request.
//
// Bounded: at most kMaxEntriesPerKey digests per key and kMaxEntries in all.
// A key that has more accepted requests in one window than that is refused
// until some expire (no genuine device asks that often); entries expire with
// their window. Not thread-safe: the identity service holds its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace vorn::cloud {

class CReplayCache {
public:
    static constexpr size_t kMaxEntriesPerKey = 64;
    static constexpr size_t kMaxEntries = 100000;

    enum class Verdict {
        kFresh,    // never accepted within its window
        kReplay,   // accepted before; 'device' names the device it went to
        kTooMany,  // the key or the whole cache is full of unexpired entries
    };

    explicit CReplayCache(size_t maxPerKey = kMaxEntriesPerKey, size_t maxEntries = kMaxEntries);

    // Whether the body with 'bodyDigest' (raw SHA-256) under the key
    // 'fingerprint' may be accepted at 'now' (seconds since 1970). Expired
    // entries are dropped first. On kReplay 'device' is the VORN id the
    // earlier request was answered with.
    Verdict Check(const std::string& fingerprint, const std::string& bodyDigest, int64_t now,
                  std::string& device);

    // Records an accepted body until 'expiresAt' (the last second its time
    // still passes the skew check). Call only after Check said kFresh.
    void Remember(const std::string& fingerprint, const std::string& bodyDigest, int64_t expiresAt,
                  const std::string& device);

    size_t Size() const { return m_nEntries; }

private:
    struct Entry {
        int64_t expiresAt = 0;
        std::string device;
    };
    void expire(int64_t now);

    const size_t m_nMaxPerKey;
    const size_t m_nMaxEntries;
    size_t m_nEntries = 0;
    // fingerprint -> body digest -> entry.
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> m_mapKeys;
    // Expiry order: (expiresAt) -> (fingerprint, digest).
    std::multimap<int64_t, std::pair<std::string, std::string>> m_mapExpiry;
};

}  // namespace vorn::cloud
