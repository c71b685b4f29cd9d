#include "common/log/logratelimit.h"

#include <algorithm>
#include <utility>

namespace vorn {

namespace {

thread_local std::optional<LogClient> t_currentClient;

std::chrono::steady_clock::time_point SteadyNow() {
    return std::chrono::steady_clock::now();
}

// Clients named in one summary line; the rest are added up, so the line
// stays short whatever the number of users.
constexpr size_t kClientsNamed = 8;

}  // namespace

CLogRateLimiter::CLogRateLimiter(Clock clock, uint32_t linesPerWindow,
                                 std::chrono::milliseconds window)
    : m_fnClock(clock ? std::move(clock) : Clock(SteadyNow)),
      m_nLinesPerWindow(linesPerWindow),
      m_window(window) {}

bool CLogRateLimiter::Admit(uint64_t& suppressed) {
    suppressed = 0;
    const auto now = m_fnClock();
    MutexLock lock(m_mutex);
    // A clock that went backwards (only an injected one can) also opens a new
    // window rather than closing this site for good.
    if (!m_bStarted || now - m_windowStart >= m_window || now < m_windowStart) {
        m_bStarted = true;
        m_windowStart = now;
        m_nLinesInWindow = 0;
    }
    if (m_nLinesInWindow >= m_nLinesPerWindow) {
        ++m_nSuppressed;
        return false;
    }
    ++m_nLinesInWindow;
    suppressed = m_nSuppressed;
    m_nSuppressed = 0;
    return true;
}

std::string LogClient::Describe() const {
    if (IsUid()) {
        return "uid " + std::to_string(GetUid());
    }
    return m_nKey == kDatagramKey ? "datagram clients" : "unidentified local clients";
}

std::optional<LogClient> CurrentLogClient() {
    return t_currentClient;
}

LogClientScope::LogClientScope(std::optional<LogClient> client) : m_previous(t_currentClient) {
    t_currentClient = client;
}

LogClientScope::~LogClientScope() {
    t_currentClient = m_previous;
}

CLogClientBudget::CLogClientBudget(Clock clock, Limits limits, std::vector<uint32_t> privilegedUids)
    : m_fnClock(clock ? std::move(clock) : Clock(SteadyNow)),
      m_vecPrivileged(std::move(privilegedUids)) {
    Reset(limits);
}

void CLogClientBudget::Reset(const Limits& limits) {
    const auto now = m_fnClock();
    MutexLock lock(m_mutex);
    m_limits = limits;
    m_mapClients.clear();
    m_shared = Bucket{m_limits.sharedBurstBytes, now};
    m_overflow = ClientState{Bucket{m_limits.burstBytes, now}, 0};
    m_lastSummary.reset();
    m_bCounted.store(false, std::memory_order_relaxed);
}

void CLogClientBudget::refill(Bucket& bucket, double rate, double burst,
                              std::chrono::steady_clock::time_point now) {
    // A clock that went back (only an injected one can) restarts the count
    // from there rather than freezing the bucket.
    if (now > bucket.filled) {
        const double seconds = std::chrono::duration<double>(now - bucket.filled).count();
        bucket.tokens = std::min(burst, bucket.tokens + seconds * rate);
    }
    bucket.filled = now;
}

bool CLogClientBudget::drawsOnShared(const LogClient& client) const {
    return !client.IsUid() || std::find(m_vecPrivileged.begin(), m_vecPrivileged.end(),
                                        client.GetUid()) == m_vecPrivileged.end();
}

CLogClientBudget::ClientState& CLogClientBudget::stateOf(
    const LogClient& client, std::chrono::steady_clock::time_point now) {
    auto it = m_mapClients.find(client.Key());
    if (it != m_mapClients.end()) {
        return it->second;
    }
    if (m_mapClients.size() >= m_limits.maxClients) {
        // Clients with a full bucket and nothing to report are as good as new.
        for (auto idle = m_mapClients.begin(); idle != m_mapClients.end();) {
            refill(idle->second.bucket, m_limits.bytesPerSecond, m_limits.burstBytes, now);
            if (idle->second.suppressed == 0 && idle->second.bucket.tokens >= m_limits.burstBytes) {
                idle = m_mapClients.erase(idle);
            } else {
                ++idle;
            }
        }
        if (m_mapClients.size() >= m_limits.maxClients) {
            return m_overflow;
        }
    }
    ClientState& state = m_mapClients[client.Key()];
    state.bucket.tokens = m_limits.burstBytes;
    state.bucket.filled = now;
    return state;
}

bool CLogClientBudget::Admit(const LogClient& client) {
    const auto now = m_fnClock();
    MutexLock lock(m_mutex);
    ClientState& state = stateOf(client, now);
    refill(state.bucket, m_limits.bytesPerSecond, m_limits.burstBytes, now);
    bool admitted = state.bucket.tokens > 0;
    if (admitted && drawsOnShared(client)) {
        refill(m_shared, m_limits.sharedBytesPerSecond, m_limits.sharedBurstBytes, now);
        admitted = m_shared.tokens > 0;
    }
    if (!admitted) {
        ++state.suppressed;
        m_bCounted.store(true, std::memory_order_relaxed);
        if (!m_lastSummary) {
            // The first summary comes one interval after the first count.
            m_lastSummary = now;
        }
    }
    return admitted;
}

void CLogClientBudget::Charge(const LogClient& client, size_t bytes) {
    const auto now = m_fnClock();
    MutexLock lock(m_mutex);
    ClientState& state = stateOf(client, now);
    state.bucket.tokens -= static_cast<double>(bytes);
    if (drawsOnShared(client)) {
        m_shared.tokens -= static_cast<double>(bytes);
    }
}

bool CLogClientBudget::TakeSummary(std::string& text) {
    if (!SummaryPending()) {
        return false;
    }
    const auto now = m_fnClock();
    MutexLock lock(m_mutex);
    if (!m_bCounted.load(std::memory_order_relaxed) || !m_lastSummary ||
        (now >= *m_lastSummary && now - *m_lastSummary < m_limits.summaryInterval)) {
        return false;
    }
    std::vector<std::pair<uint64_t, std::string>> counts;
    for (auto& [key, state] : m_mapClients) {
        if (state.suppressed != 0) {
            const LogClient client = key <= UINT32_MAX ? LogClient::Uid(static_cast<uint32_t>(key))
                                     : key == LogClient::Datagram().Key()
                                         ? LogClient::Datagram()
                                         : LogClient::Unidentified();
            counts.emplace_back(state.suppressed, client.Describe());
            state.suppressed = 0;
        }
    }
    if (m_overflow.suppressed != 0) {
        counts.emplace_back(m_overflow.suppressed, "further clients");
        m_overflow.suppressed = 0;
    }
    // The heaviest first.
    std::sort(counts.begin(), counts.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - *m_lastSummary).count();
    text = "Lines caused by local clients and not written in the last " +
           std::to_string(std::max(seconds, 0LL)) + " s:";
    uint64_t rest = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (i < kClientsNamed) {
            text +=
                (i == 0 ? " " : ", ") + counts[i].second + ": " + std::to_string(counts[i].first);
        } else {
            rest += counts[i].first;
        }
    }
    if (rest != 0) {
        text += ", " + std::to_string(counts.size() - kClientsNamed) +
                " other clients: " + std::to_string(rest);
    }
    m_lastSummary = now;
    m_bCounted.store(false, std::memory_order_relaxed);
    return true;
}

}  // namespace vorn
