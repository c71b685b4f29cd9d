// Limits on log lines caused by input from outside the process.
//
// A local user can send the agent any number of requests; if each one wrote
// its lines unchecked, the rotation would push the start-up lines and any
// evidence out of the last log generation within minutes. Two limits apply:
//
// - Per client: a thread that works for a local client says so with a
//   LogClientScope. Every line it writes meanwhile (whatever macro wrote it)
//   is charged, in bytes, to that client's allowance in the logger's
//   CLogClientBudget: clients of the Unix socket by the uid the kernel names,
//   the datagram port's clients together (a datagram names no user). Lines
//   past the allowance are counted, not written, and one summary line a
//   minute says how many were lost for which client.
// - Per call site: VORN_LOG_LIMITED lines written outside any client's work
//   (a failure no client can be named for) pass up to kLinesPerWindow a
//   window; the next line that passes is preceded by a count of the rest.
//
// The texts stay what they are; only their number is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log/vornlogger.h"
#include "common/sys/annotatedmutex.h"

namespace vorn {

class CLogRateLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr uint32_t kLinesPerWindow = 20;
    static constexpr std::chrono::milliseconds kWindow{1000};

    // 'clock' empty: the steady clock.
    explicit CLogRateLimiter(Clock clock = Clock(), uint32_t linesPerWindow = kLinesPerWindow,
                             std::chrono::milliseconds window = kWindow);

    // Whether one more line may be written now. When it may and lines were
    // suppressed since the last line that passed, 'suppressed' receives their
    // number (otherwise 0) and the count starts again. Any thread.
    bool Admit(uint64_t& suppressed);

private:
    Clock m_fnClock;
    const uint32_t m_nLinesPerWindow;
    const std::chrono::milliseconds m_window;
    Mutex m_mutex;
    std::chrono::steady_clock::time_point m_windowStart VORN_GUARDED_BY(m_mutex);
    bool m_bStarted VORN_GUARDED_BY(m_mutex) = false;
    uint32_t m_nLinesInWindow VORN_GUARDED_BY(m_mutex) = 0;
    uint64_t m_nSuppressed VORN_GUARDED_BY(m_mutex) = 0;
};

// Whom the lines of the calling thread's current work are charged to.
class LogClient {
public:
    // A client of the Unix socket, as SO_PEERCRED names it.
    static LogClient Uid(uint32_t uid) { return LogClient(uid); }
    // Every client of the datagram port: nothing names a datagram's user.
    static LogClient Datagram() { return LogClient(kDatagramKey); }
    // A connection whose user could not be learnt (the accept or the
    // credentials failed).
    static LogClient Unidentified() { return LogClient(kUnidentifiedKey); }

    bool IsUid() const { return m_nKey <= UINT32_MAX; }
    uint32_t GetUid() const { return static_cast<uint32_t>(m_nKey); }
    uint64_t Key() const { return m_nKey; }
    // "uid 65534", "datagram clients", "unidentified local clients".
    std::string Describe() const;

    bool operator==(const LogClient& other) const { return m_nKey == other.m_nKey; }

private:
    static constexpr uint64_t kDatagramKey = uint64_t{1} << 32;
    static constexpr uint64_t kUnidentifiedKey = kDatagramKey + 1;
    explicit LogClient(uint64_t key) : m_nKey(key) {}
    uint64_t m_nKey;
};

// The calling thread's client, if it works for one now.
std::optional<LogClient> CurrentLogClient();

// Charges the calling thread's lines to 'client' until destroyed, then puts
// back whatever was current before; std::nullopt stops charging (for work
// that is bounded otherwise, such as an exchange with the cloud). Scopes
// nest; not to be moved between threads.
class LogClientScope {
public:
    explicit LogClientScope(std::optional<LogClient> client);
    ~LogClientScope();
    LogClientScope(const LogClientScope&) = delete;
    LogClientScope& operator=(const LogClientScope&) = delete;

private:
    std::optional<LogClient> m_previous;
};

// Byte allowances for the lines local clients cause.
//
// Each client has a token bucket of bytes. Clients other than the privileged
// uids (root and the agent's own user) also draw on one shared bucket, so
// that no number of users, each within its own allowance, can together
// flush the log; the privileged ones cannot be starved by them. A line is
// admitted while the buckets it draws on are not empty and charged after it
// is formatted, so a bucket may go into debt by one line, which its refill
// pays back: over time the bytes written never exceed the refill rates.
//
// The defaults keep a sustained flood from any number of clients, when the
// agent runs as root, to about 170 bytes a second: root's 80, the shared 80
// and a summary line a minute. A day of that is some 15 MB, half the log's
// history, so the lines written at start-up are still there.
class CLogClientBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Limits {
        double bytesPerSecond = 80;  // each client's refill
        double burstBytes = 3000;    // each client's bucket, full at first
        double sharedBytesPerSecond = 80;
        double sharedBurstBytes = 3000;
        std::chrono::milliseconds summaryInterval{60000};
        // Clients tracked at once; beyond them, new clients are charged
        // together (uids are few on any machine; this bounds memory anyway).
        size_t maxClients = 256;
    };

    // 'clock' empty: the steady clock. 'privilegedUids' do not draw on the
    // shared bucket.
    CLogClientBudget(Clock clock, Limits limits, std::vector<uint32_t> privilegedUids);

    // Whether a line of 'client' may be written now; when not, it is counted
    // for the summary. Any thread.
    bool Admit(const LogClient& client);
    // Charges the bytes of a line that Admit let through.
    void Charge(const LogClient& client, size_t bytes);

    // Starts afresh with 'limits': every bucket full, nothing counted.
    void Reset(const Limits& limits);

    // Cheap test for the logger: whether TakeSummary may have a text.
    bool SummaryPending() const { return m_bCounted.load(std::memory_order_relaxed); }
    // When lines were counted and the summary interval has passed since the
    // last summary (or since the first count), the summary line's text, and
    // the counts start again; otherwise false.
    bool TakeSummary(std::string& text);

private:
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point filled;
    };
    struct ClientState {
        Bucket bucket;
        uint64_t suppressed = 0;
    };
    // The client's state, made when missing; m_mutex must be held.
    ClientState& stateOf(const LogClient& client, std::chrono::steady_clock::time_point now)
        VORN_REQUIRES(m_mutex);
    bool drawsOnShared(const LogClient& client) const;
    static void refill(Bucket& bucket, double rate, double burst,
                       std::chrono::steady_clock::time_point now);

    Clock m_fnClock;
    const std::vector<uint32_t> m_vecPrivileged;
    std::atomic<bool> m_bCounted{false};
    Mutex m_mutex;
    Limits m_limits VORN_GUARDED_BY(m_mutex);
    std::unordered_map<uint64_t, ClientState> m_mapClients VORN_GUARDED_BY(m_mutex);
    Bucket m_shared VORN_GUARDED_BY(m_mutex);
    // Charged for every client that found the table full.
    ClientState m_overflow VORN_GUARDED_BY(m_mutex);
    std::optional<std::chrono::steady_clock::time_point> m_lastSummary VORN_GUARDED_BY(m_mutex);
};

}  // namespace vorn

// VORN_LOG with a per-call-site limit, for lines that outside input can cause
// in any number (a datagram received, ignored or answered). The level check
// comes first, so lines below the logger's level use up no allowance. Inside
// a LogClientScope the client's allowance governs instead (it is charged in
// CVORNLogger::Log), so one client's flood does not silence the same line
// for the others.
#define VORN_LOG_LIMITED(level, ...)                                                 \
    do {                                                                             \
        CVORNLogger* vornLimitedLogger_ = CVORNLogger::TryGetInstance();             \
        if (vornLimitedLogger_ != nullptr && vornLimitedLogger_->IsEnabled(level)) { \
            if (::vorn::CurrentLogClient()) {                                        \
                VORN_LOG(level, __VA_ARGS__);                                        \
                break;                                                               \
            }                                                                        \
            static ::vorn::CLogRateLimiter vornLimiter_;                             \
            uint64_t vornSuppressed_ = 0;                                            \
            if (vornLimiter_.Admit(vornSuppressed_)) {                               \
                if (vornSuppressed_ != 0) {                                          \
                    VORN_LOG(level, "%llu similar lines suppressed",                 \
                             static_cast<unsigned long long>(vornSuppressed_));      \
                }                                                                    \
                VORN_LOG(level, __VA_ARGS__);                                        \
            }                                                                        \
        }                                                                            \
    } while (0)

#define VORN_LOG_LIMITED_ERROR(...) VORN_LOG_LIMITED(CVORNLogger::kError, __VA_ARGS__)
#define VORN_LOG_LIMITED_WARNING(...) VORN_LOG_LIMITED(CVORNLogger::kWarning, __VA_ARGS__)
#define VORN_LOG_LIMITED_DEBUG(...) VORN_LOG_LIMITED(CVORNLogger::kDebug, __VA_ARGS__)
