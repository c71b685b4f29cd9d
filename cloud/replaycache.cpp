#include "cloud/replaycache.h"

#include <utility>

namespace vorn::cloud {

CReplayCache::CReplayCache(size_t maxPerKey, size_t maxEntries)
    : m_nMaxPerKey(maxPerKey), m_nMaxEntries(maxEntries) {}

void CReplayCache::expire(int64_t now) {
    while (!m_mapExpiry.empty() && m_mapExpiry.begin()->first < now) {
        const auto& [fingerprint, digest] = m_mapExpiry.begin()->second;
        auto key = m_mapKeys.find(fingerprint);
        if (key != m_mapKeys.end()) {
            auto entry = key->second.find(digest);
            // Only the entry this expiry was made for: a digest remembered
            // again carries a later one of its own.
            if (entry != key->second.end() &&
                entry->second.expiresAt == m_mapExpiry.begin()->first) {
                key->second.erase(entry);
                --m_nEntries;
            }
            if (key->second.empty()) {
                m_mapKeys.erase(key);
            }
        }
        m_mapExpiry.erase(m_mapExpiry.begin());
    }
}

CReplayCache::Verdict CReplayCache::Check(const std::string& fingerprint,
                                          const std::string& bodyDigest, int64_t now,
                                          std::string& device) {
    expire(now);
    const auto key = m_mapKeys.find(fingerprint);
    if (key != m_mapKeys.end()) {
        const auto entry = key->second.find(bodyDigest);
        if (entry != key->second.end()) {
            device = entry->second.device;
            return Verdict::kReplay;
        }
        if (key->second.size() >= m_nMaxPerKey) {
            return Verdict::kTooMany;
        }
    }
    // Refusing beats forgetting: an entry dropped early is a replay let in.
    if (m_nEntries >= m_nMaxEntries) {
        return Verdict::kTooMany;
    }
    return Verdict::kFresh;
}

void CReplayCache::Remember(const std::string& fingerprint, const std::string& bodyDigest,
                            int64_t expiresAt, const std::string& device) {
    auto& entries = m_mapKeys[fingerprint];
    auto [entry, added] = entries.try_emplace(bodyDigest);
    if (added) {
        ++m_nEntries;
    }
    entry->second.expiresAt = expiresAt;
    entry->second.device = device;
    m_mapExpiry.emplace(expiresAt, std::make_pair(fingerprint, bodyDigest));
}

}  // namespace vorn::cloud
