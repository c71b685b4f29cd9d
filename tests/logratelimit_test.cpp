#include "common/log/logratelimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/testsupport.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
using test::Count;

// A fake clock walks the limiter through windows: what passes, what is
// counted, and when the count is handed over.
TEST(LogRateLimiterTest, WindowsAndSuppressedCounts) {
    TimePoint now{};
    CLogRateLimiter limiter([&now] { return now; }, 3, 1000ms);
    uint64_t suppressed = 99;
    const struct {
        const char* name;
        std::chrono::milliseconds advance;  // before the call
        bool admitted;
        uint64_t suppressed;
    } steps[] = {
        {"first line", 0ms, true, 0},
        {"second", 10ms, true, 0},
        {"third fills the window", 10ms, true, 0},
        {"fourth is counted", 10ms, false, 0},
        {"fifth is counted", 500ms, false, 0},
        {"still the same window", 469ms, false, 0},
        {"a new window passes the line and hands over the count", 1ms, true, 3},
        {"the count started again", 0ms, true, 0},
        {"a clock that went back opens a window", -5000ms, true, 0},
        {"long quiet", 3600s, true, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        now += step.advance;
        EXPECT_EQ(step.admitted, limiter.Admit(suppressed));
        EXPECT_EQ(step.suppressed, suppressed);
    }
}

// Through the logger: a burst from one call site writes its allowance, and
// another call site keeps its own.
TEST(LogRateLimiterTest, MacroBoundsOneCallSiteAndNotTheOthers) {
    const size_t mark = test::LogMark();
    for (int i = 0; i < 500; ++i) {
        VORN_LOG_LIMITED_DEBUG("burst line %d from outside", i);
    }
    VORN_LOG_LIMITED_ERROR("another site after the burst");
    const std::string log = test::LogSince(mark);
    // The burst takes far less than a window, unless the machine stalls
    // across a window's end, which lets one more allowance through.
    const size_t written = Count(log, "from outside");
    EXPECT_GE(written, CLogRateLimiter::kLinesPerWindow);
    EXPECT_LE(written, 2 * CLogRateLimiter::kLinesPerWindow);
    EXPECT_EQ(1u, Count(log, "another site after the burst"));
    // The same texts, unchanged.
    EXPECT_NE(std::string::npos, log.find("S: debug :: burst line 0 from outside"));
}

// A fake clock walks the byte allowances through a flood: each client's
// burst, its refill, the bucket the unprivileged clients share, and root's
// allowance that no crowd of other users can spend.
TEST(LogClientBudgetTest, AllowancesPerClientAndShared) {
    TimePoint now{};
    CLogClientBudget::Limits limits;
    limits.bytesPerSecond = 100;
    limits.burstBytes = 300;
    limits.sharedBytesPerSecond = 100;
    limits.sharedBurstBytes = 500;
    CLogClientBudget budget([&now] { return now; }, limits, {0});
    // Writes 100-byte lines for 'client' while they are admitted (at most
    // 50); returns how many were.
    auto lines = [&](const LogClient& client) {
        int admitted = 0;
        while (admitted < 50 && budget.Admit(client)) {
            budget.Charge(client, 100);
            ++admitted;
        }
        return admitted;
    };
    const struct {
        const char* name;
        std::chrono::milliseconds advance;
        LogClient client;
        int admitted;
    } steps[] = {
        {"a client's burst", 0ms, LogClient::Uid(65534), 3},
        {"then nothing", 0ms, LogClient::Uid(65534), 0},
        {"a second of refill", 1000ms, LogClient::Uid(65534), 1},
        {"another user has its own burst, but the shared bucket ends it", 0ms, LogClient::Uid(1),
         2},
        {"the datagram clients draw on the shared bucket too", 0ms, LogClient::Datagram(), 0},
        {"root is not starved by them", 0ms, LogClient::Uid(0), 3},
        {"after a quiet minute every bucket is full again", 60s, LogClient::Datagram(), 3},
        {"and the shared one has two lines left", 0ms, LogClient::Uid(7), 2},
        {"a clock that went back refills nothing", -10s, LogClient::Uid(7), 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        now += step.advance;
        EXPECT_EQ(step.admitted, lines(step.client));
    }
}

// The counts become one summary line per interval, heaviest client first,
// naming a bounded number of clients; nothing counted, no line.
TEST(LogClientBudgetTest, SummaryOncePerIntervalWithTheCounts) {
    TimePoint now{};
    CLogClientBudget::Limits limits;
    limits.burstBytes = 0;
    limits.bytesPerSecond = 0;
    limits.summaryInterval = 60s;
    CLogClientBudget budget([&now] { return now; }, limits, {0});
    std::string text;
    EXPECT_FALSE(budget.TakeSummary(text)) << "nothing was counted";

    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(budget.Admit(LogClient::Uid(65534)));
    }
    EXPECT_FALSE(budget.Admit(LogClient::Datagram()));
    EXPECT_TRUE(budget.SummaryPending());
    now += 59s;
    EXPECT_FALSE(budget.TakeSummary(text)) << "before the interval is over";
    now += 1s;
    ASSERT_TRUE(budget.TakeSummary(text));
    EXPECT_EQ(
        "Lines caused by local clients and not written in the last 60 s: uid 65534: 5, "
        "datagram clients: 1",
        text);
    now += 120s;
    EXPECT_FALSE(budget.TakeSummary(text)) << "the counts started again";

    // Twenty users: eight are named, the rest added up.
    for (uint32_t uid = 1000; uid < 1020; ++uid) {
        for (uint32_t i = 0; i <= uid - 1000; ++i) {
            EXPECT_FALSE(budget.Admit(LogClient::Uid(uid)));
        }
    }
    ASSERT_TRUE(budget.TakeSummary(text)) << "the last summary was long ago";
    EXPECT_EQ(0u, text.find("Lines caused by local clients and not written in the last 120 s: "
                            "uid 1019: 20, uid 1018: 19, "))
        << text;
    EXPECT_NE(std::string::npos, text.find(", 12 other clients: 78")) << text;
}

// More clients than the table holds share one allowance rather than grow it;
// idle clients make room.
TEST(LogClientBudgetTest, TableOfClientsIsBounded) {
    TimePoint now{};
    CLogClientBudget::Limits limits;
    limits.bytesPerSecond = 100;
    limits.burstBytes = 100;
    limits.sharedBurstBytes = 1e9;
    limits.maxClients = 2;
    CLogClientBudget budget([&now] { return now; }, limits, {});
    for (uint32_t uid : {1u, 2u}) {
        ASSERT_TRUE(budget.Admit(LogClient::Uid(uid)));
        budget.Charge(LogClient::Uid(uid), 100);
    }
    // Both busy: users 3 and 4 share the overflow allowance.
    ASSERT_TRUE(budget.Admit(LogClient::Uid(3)));
    budget.Charge(LogClient::Uid(3), 100);
    EXPECT_FALSE(budget.Admit(LogClient::Uid(4)));
    // A second later users 1 and 2 are idle with full buckets: room again.
    now += 1s;
    EXPECT_TRUE(budget.Admit(LogClient::Uid(5)));
    std::string text;
    now += 60s;
    ASSERT_TRUE(budget.TakeSummary(text));
    EXPECT_NE(std::string::npos, text.find("further clients: 1")) << text;
}

// Through the logger: inside a client's scope a flood writes about its
// allowance whatever the call site, another user still writes, and the
// lines of no client are not charged.
TEST(LogClientBudgetTest, LoggerChargesTheScopedClient) {
    CLogClientBudget& budget = CVORNLogger::GetInstance("").ClientBudget();
    const CLogClientBudget::Limits product;
    budget.Reset(product);
    const size_t mark = test::LogMark();
    {
        const LogClientScope flood(LogClient::Uid(4242));
        for (int i = 0; i < 500; ++i) {
            VORN_LOG_DEBUG("unlimited site %d of the flood", i);
            VORN_LOG_LIMITED_DEBUG("limited site %d of the flood", i);
        }
        {
            const LogClientScope other(LogClient::Uid(0));
            VORN_LOG_DEBUG("root's line during the flood");
        }
        const LogClientScope none(std::nullopt);
        VORN_LOG_DEBUG("a line of no client during the flood");
    }
    EXPECT_FALSE(CurrentLogClient()) << "the scopes put back what was there";
    const std::string log = test::LogSince(mark);
    const size_t flood = Count(log, "of the flood");
    EXPECT_GE(flood, 4u);
    // The allowance (3000 bytes) plus the refill of a slow machine.
    EXPECT_LE(flood, 40u) << log;
    EXPECT_EQ(1u, Count(log, "root's line during the flood"));
    EXPECT_EQ(1u, Count(log, "a line of no client during the flood"));
}

}  // namespace
}  // namespace vorn
