#include "agent/ipcagent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ipclocalclient.h"
#include "tests/support/ipcudpclient.h"
#include "tests/support/testsupport.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Rsp = IpcRefreshTokenRsp;
using test::Count;
using test::UdpClient;
using LocalSocketClient = test::LocalClient;

const std::string kRequest("\x01\x00", 2);
std::string Answer(Rsp::eRefreshTokenResponse outcome) {
    return std::string("\x02\x00", 2) + static_cast<char>(outcome) + '\0';
}

// The agent core as the service sees it: keeps the callback on success and
// completes it later, from the test thread, after releasing its own lock.
class FakeCore {
public:
    explicit FakeCore(VORN_STATUS status = VORN_OK) : m_status(status) {}

    RefreshTokenHandler Handler() {
        return [this](RefreshTokenCallback callback) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nCalls;
            if (m_status == VORN_OK) {
                m_fnPending = std::move(callback);
            }
            return m_status;
        };
    }

    int Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nCalls;
    }

    // Calls the kept callback once; false when none is kept.
    bool Complete(Rsp::eRefreshTokenResponse outcome) {
        RefreshTokenCallback callback;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            callback = std::move(m_fnPending);
            m_fnPending = nullptr;
        }
        if (!callback) {
            return false;
        }
        callback(outcome);
        return true;
    }

private:
    std::mutex m_mutex;
    const VORN_STATUS m_status;
    int m_nCalls = 0;
    RefreshTokenCallback m_fnPending;
};

// Receives exactly 'expected' from the client, then nothing more for a moment.
void ExpectAnswers(const UdpClient& client, const std::vector<std::string>& expected) {
    for (const std::string& answer : expected) {
        EXPECT_EQ(answer, client.Receive(2s).value_or("<none>"));
    }
    EXPECT_FALSE(client.Receive(50ms)) << "unexpected extra answer";
}

struct Step {
    int client;  // -1: the core completes the refresh with 'outcome'
    std::string bytes;
    Rsp::eRefreshTokenResponse outcome;
};
Step Req(int client, std::string bytes = kRequest) {
    return {client, std::move(bytes), Rsp::eRefreshTokenFailed};
}
Step Done(Rsp::eRefreshTokenResponse outcome) {
    return {-1, std::string(), outcome};
}

TEST(IpcAgentTest, RefreshRequestsAndAnswers) {
    struct Case {
        const char* name;
        bool registerHandler;
        VORN_STATUS handlerStatus;
        std::vector<Step> steps;
        int handlerCalls;
        std::vector<std::vector<std::string>> answers;  // per client 0..2
        std::vector<std::string> logs;
    };
    const std::string ok = Answer(Rsp::eRefreshTokenSuccess);
    const std::string failed = Answer(Rsp::eRefreshTokenFailed);
    const Case cases[] = {
        {"three clients share one refresh",
         true,
         VORN_OK,
         {Req(0), Req(1), Req(2), Done(Rsp::eRefreshTokenSuccess)},
         1,
         {{ok}, {ok}, {ok}},
         {"Invoking Refresh Token Handler Registered by Agent", "Sent RspMsg to Client["}},
        {"the same client twice is answered twice",
         true,
         VORN_OK,
         {Req(0), Req(0), Done(Rsp::eRefreshTokenSuccess)},
         1,
         {{ok, ok}, {}, {}},
         {}},
        {"a port asking a hundred times is answered eight times, after the ports before it",
         true,
         VORN_OK,
         [] {
             std::vector<Step> steps{Req(1)};
             steps.insert(steps.end(), 100, Req(0));
             steps.push_back(Req(2));
             steps.push_back(Req(1));
             steps.push_back(Done(Rsp::eRefreshTokenSuccess));
             return steps;
         }(),
         1,
         {std::vector<std::string>(CIPCAgent::kMaxAnswersPerPort, ok), {ok, ok}, {ok}},
         {}},
        {"rate limit reaches every waiting client",
         true,
         VORN_OK,
         {Req(0), Req(1), Done(Rsp::eRefreshTokenRateLimited)},
         1,
         {{Answer(Rsp::eRefreshTokenRateLimited)}, {Answer(Rsp::eRefreshTokenRateLimited)}, {}},
         {}},
        {"a completed refresh makes the service idle again",
         true,
         VORN_OK,
         {Req(0), Done(Rsp::eRefreshTokenSuccess), Req(0), Done(Rsp::eRefreshTokenErrorResponse)},
         2,
         {{ok, Answer(Rsp::eRefreshTokenErrorResponse)}, {}, {}},
         {}},
        {"a longer datagram of type 1 is a request",
         true,
         VORN_OK,
         {Req(0, std::string("\x01\x00\xFF\xFF", 4)), Done(Rsp::eRefreshTokenCommError)},
         1,
         {{Answer(Rsp::eRefreshTokenCommError)}, {}, {}},
         {}},
        {"no handler: failed at once, client not kept",
         false,
         VORN_OK,
         {Req(0), Req(1)},
         0,
         {{failed}, {failed}, {}},
         {"No Refresh Token Handler Registered by Agent", "Sent FailRspMsg to Client["}},
        {"a refusing handler: failed at once, next request asks again",
         true,
         VORN_BUSY,
         {Req(0), Req(1)},
         2,
         {{failed}, {failed}, {}},
         {"Refresh Token Handler failed [-5]", "Sent FailRspMsg to Client["}},
        {"malformed and unknown messages get nothing",
         true,
         VORN_OK,
         {Req(0, std::string("\x01", 1)), Req(1, std::string("\x02\x00", 2)),
          Req(2, std::string("\x07\x00\x01", 3))},
         0,
         {{}, {}, {}},
         {"Failed to get the msg type", "Invalid Message received from IPC",
          "Invalid message [type = 2 ] received from VORN Client",
          "Invalid message [type = 7 ] received from VORN Client"}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CIPCAgent agent(0);
        FakeCore core(c.handlerStatus);
        if (c.registerHandler) {
            EXPECT_EQ(VORN_OK, agent.RegisterRefreshTokenHandler(core.Handler()));
        }
        const UdpClient clients[3];
        const size_t mark = test::LogMark();
        // Driven directly, so the order of requests and completions is exact;
        // the answers still travel over real sockets.
        for (const Step& step : c.steps) {
            if (step.client < 0) {
                EXPECT_TRUE(core.Complete(step.outcome));
            } else {
                agent.handleReceivedIpcMessage(step.bytes, clients[step.client].port());
            }
        }
        EXPECT_EQ(c.handlerCalls, core.Calls());
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            ExpectAnswers(clients[i], c.answers[i]);
        }
        const std::string log = test::LogSince(mark);
        for (const std::string& text : c.logs) {
            EXPECT_NE(std::string::npos, log.find(text)) << text;
        }
        (void)agent.RegisterRefreshTokenHandler(nullptr);
    }
}

// The whole road over real sockets: three raw clients ask while idle, one
// handler call, the core completes from its own thread, each client answered.
TEST(IpcAgentSocketTest, ThreeClientsOverTheEndpoint) {
    CIPCAgent agent(0);
    FakeCore core;
    EXPECT_EQ(VORN_OK, agent.RegisterRefreshTokenHandler(core.Handler()));
    const UdpClient clients[3];
    const size_t mark = test::LogMark();
    for (const UdpClient& client : clients) {
        ASSERT_TRUE(client.SendTo(agent.GetLocalPort(), kRequest));
    }
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Count(test::LogSince(mark), "Received IPC Message from client[") == 3; }, 2s));
    EXPECT_EQ(1, core.Calls());
    std::thread coreThread([&] { EXPECT_TRUE(core.Complete(Rsp::eRefreshTokenSuccess)); });
    coreThread.join();
    for (const UdpClient& client : clients) {
        ExpectAnswers(client, {Answer(Rsp::eRefreshTokenSuccess)});
    }
    (void)agent.RegisterRefreshTokenHandler(nullptr);
}

// Bad datagrams over the socket: the logged texts, no answer, and the next
// request is still served.
TEST(IpcAgentSocketTest, BadDatagramsGetNoAnswerAndLeaveTheServiceWorking) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* log;  // nullptr: nothing reaches the service
    };
    std::string oversized(4097, '\0');
    oversized[0] = '\x01';
    const Case cases[] = {
        {"empty", std::string(), nullptr},
        {"one byte", std::string("\x01", 1), "Invalid Message received from IPC"},
        {"three bytes, response type", std::string("\x02\x00\x00", 3),
         "Invalid message [type = 2 ] received from VORN Client"},
        {"unknown type", std::string("\x63\x00", 2),
         "Invalid message [type = 99 ] received from VORN Client"},
        {"request longer than the buffer", oversized, "exceeds 4096 bytes, ignored."},
    };
    CIPCAgent agent(0);  // no handler: a valid request is answered at once
    const UdpClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = test::LogMark();
        ASSERT_TRUE(client.SendTo(agent.GetLocalPort(), c.bytes));
        ASSERT_TRUE(client.SendTo(agent.GetLocalPort(), kRequest));
        EXPECT_EQ(Answer(Rsp::eRefreshTokenFailed), client.Receive(2s).value_or("<none>"));
        EXPECT_FALSE(client.Receive(50ms)) << "the bad datagram was answered";
        const std::string log = test::LogSince(mark);
        EXPECT_EQ(1u, Count(log, "Sent FailRspMsg to Client[")) << log;
        if (c.log != nullptr) {
            EXPECT_NE(std::string::npos, log.find(c.log));
        }
    }
}

// A core that completes every refresh at once from its own thread, as fast as
// the lock order allows.
class PromptCore {
public:
    PromptCore() : m_thread([this] { run(); }) {}
    ~PromptCore() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

    RefreshTokenHandler Handler() {
        return [this](RefreshTokenCallback callback) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fnPending = std::move(callback);
            ++m_nCalls;
            m_cv.notify_all();
            return VORN_OK;
        };
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nCalls;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_bStop || m_fnPending; });
            if (m_bStop) {
                return;
            }
            RefreshTokenCallback callback = std::move(m_fnPending);
            m_fnPending = nullptr;
            lock.unlock();
            callback(Rsp::eRefreshTokenSuccess);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    RefreshTokenCallback m_fnPending;
    int m_nCalls = 0;
    bool m_bStop = false;
    std::thread m_thread;
};

TEST(IpcAgentMeasureTest, RoundTripAndBurstOfAThousandClients) {
    CIPCAgent agent(0);
    auto core = std::make_unique<PromptCore>();
    EXPECT_EQ(VORN_OK, agent.RegisterRefreshTokenHandler(core->Handler()));
    const std::string ok = Answer(Rsp::eRefreshTokenSuccess);

    // Debug logging stays on: the figures include the agent's log lines.
    const UdpClient single;
    std::vector<double> roundTrips;
    for (int i = 0; i < 200; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(single.SendTo(agent.GetLocalPort(), kRequest));
        ASSERT_EQ(ok, single.Receive(2s).value_or("<none>"));
        roundTrips.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::nth_element(roundTrips.begin(), roundTrips.begin() + 100, roundTrips.end());
    const double medianUs = roundTrips[100];

    constexpr int kClients = 1000;
    std::vector<std::unique_ptr<UdpClient>> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<UdpClient>());
    }
    const int callsBefore = core->Calls();
    const auto burstStart = std::chrono::steady_clock::now();
    for (const auto& client : clients) {
        ASSERT_TRUE(client->SendTo(agent.GetLocalPort(), kRequest));
    }
    // One deadline for all: lost answers must not cost five seconds each.
    const auto deadline = burstStart + 5s;
    int answered = 0;
    for (const auto& client : clients) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (client->Receive(std::max(left, 0ms)).value_or("") == ok) {
            ++answered;
        }
    }
    const double burstMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - burstStart)
            .count();
    const int refreshes = core->Calls() - callsBefore;
    int strays = 0;
    for (const auto& client : clients) {
        strays += client->strays();
    }
    std::cout << "round trip median: " << medianUs << " us; burst: " << answered << "/" << kClients
              << " answered in " << burstMs << " ms with " << refreshes << " handler calls ("
              << strays << " datagrams from other programs ignored)\n";
    ::testing::Test::RecordProperty("round_trip_median_us", std::to_string(medianUs));
    ::testing::Test::RecordProperty("burst_answered", answered);
    EXPECT_EQ(kClients, answered);
    EXPECT_LT(refreshes, kClients);  // requests arriving during a refresh coalesce

    (void)agent.RegisterRefreshTokenHandler(nullptr);
    core.reset();
}

// The local socket and the loopback port feed one refresh and one waiting
// list: one handler call, every requester answered, a connection that asked
// three times answered three times, and bad packets answered with nothing
// while the connection keeps serving.
TEST(IpcAgentSocketTest, LocalSocketSharesTheRefreshWithTheLoopbackPort) {
    test::TempDir dir;
    const std::string path = dir.file("vorn.sock");
    CIPCAgent agent(0, path);
    FakeCore core;
    (void)agent.RegisterRefreshTokenHandler(core.Handler());
    const LocalSocketClient first(path), second(path);
    const UdpClient udp;
    const size_t mark = test::LogMark();

    // The packet beyond the size limit is dropped before the service sees it.
    for (const std::string& bad : {std::string("\x01", 1), std::string("\x02\x00", 2),
                                   std::string(kIpcMaxMessageSize + 1, '\x01')}) {
        ASSERT_TRUE(first.Send(bad));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(first.Send(kRequest));
    }
    ASSERT_TRUE(second.Send(kRequest + "\xFF\xFF"));
    ASSERT_TRUE(udp.SendTo(agent.GetLocalPort(), kRequest));
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            return Count(test::LogSince(mark), "Received local request from uid " +
                                                   std::to_string(geteuid()) + " pid " +
                                                   std::to_string(getpid())) == 6 &&
                   Count(test::LogSince(mark), "Received IPC Message from client[") == 1;
        },
        2s))
        << test::LogSince(mark);
    EXPECT_EQ(1, core.Calls());
    EXPECT_FALSE(first.Receive(50ms)) << "answered before the refresh completed";

    std::thread coreThread([&] { EXPECT_TRUE(core.Complete(Rsp::eRefreshTokenRateLimited)); });
    coreThread.join();
    const std::string answer = Answer(Rsp::eRefreshTokenRateLimited);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(answer, first.Receive(2s).value_or("<none>"));
    }
    EXPECT_FALSE(first.Receive(50ms)) << "unexpected extra answer";
    EXPECT_EQ(answer, second.Receive(2s).value_or("<none>"));
    ExpectAnswers(udp, {answer});
    (void)agent.RegisterRefreshTokenHandler(nullptr);
}

// A client that hangs up while waiting is skipped; the others still get the
// outcome, and a request before any handler is registered gets 02 00 00 00.
TEST(IpcAgentSocketTest, LocalClientThatLeftIsSkipped) {
    test::TempDir dir;
    const std::string path = dir.file("vorn.sock");
    CIPCAgent agent(0, path);
    {
        const LocalSocketClient early(path);
        ASSERT_TRUE(early.Send(kRequest));
        EXPECT_EQ(Answer(Rsp::eRefreshTokenFailed), early.Receive(2s).value_or("<none>"));
    }
    FakeCore core;
    (void)agent.RegisterRefreshTokenHandler(core.Handler());
    const LocalSocketClient stays(path);
    {
        const LocalSocketClient leaves(path);
        ASSERT_TRUE(leaves.Send(kRequest));
        ASSERT_TRUE(test::WaitUntil([&] { return core.Calls() == 1; }, 2s));
    }
    // Marked before sending: the line may be written before Send returns.
    const size_t mark = test::LogMark();
    ASSERT_TRUE(stays.Send(kRequest));
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Count(test::LogSince(mark), "Received local request") == 1; }, 2s));
    EXPECT_TRUE(core.Complete(Rsp::eRefreshTokenSuccess));
    EXPECT_EQ(Answer(Rsp::eRefreshTokenSuccess), stays.Receive(2s).value_or("<none>"));
    (void)agent.RegisterRefreshTokenHandler(nullptr);
}

// A standing answer is given at once on both endpoints without calling the
// handler, answering one connection asking in a loop each time; a refresh in
// progress is joined instead; once it no longer stands (or is withdrawn) the
// handler is called again.
TEST(IpcAgentSocketTest, StandingAnswerIsGivenWithoutTheHandler) {
    test::TempDir dir;
    const std::string path = dir.file("vorn.sock");
    CIPCAgent agent(0, path);
    FakeCore core;
    (void)agent.RegisterRefreshTokenHandler(core.Handler());
    std::atomic<bool> stands{true};
    agent.SetStandingAnswer(Rsp::eRefreshTokenRateLimited, [&] { return stands.load(); });
    const std::string limited = Answer(Rsp::eRefreshTokenRateLimited);
    const LocalSocketClient local(path);
    const UdpClient udp;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(local.Send(kRequest));
        ASSERT_EQ(limited, local.Receive(2s).value_or("<none>")) << i;
    }
    ASSERT_TRUE(udp.SendTo(agent.GetLocalPort(), kRequest));
    ExpectAnswers(udp, {limited});
    EXPECT_EQ(0, core.Calls());

    // It no longer stands: the next request reaches the handler and starts a
    // refresh; a standing answer set meanwhile does not cut in before it.
    stands = false;
    ASSERT_TRUE(local.Send(kRequest));
    ASSERT_TRUE(test::WaitUntil([&] { return core.Calls() == 1; }, 2s));
    agent.SetStandingAnswer(Rsp::eRefreshTokenRateLimited, [] { return true; });
    const size_t mark = test::LogMark();
    ASSERT_TRUE(udp.SendTo(agent.GetLocalPort(), kRequest));
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Count(test::LogSince(mark), "Received IPC Message from client[") == 1; }, 2s));
    EXPECT_FALSE(local.Receive(50ms)) << "answered before the refresh completed";
    EXPECT_TRUE(core.Complete(Rsp::eRefreshTokenSuccess));
    EXPECT_EQ(Answer(Rsp::eRefreshTokenSuccess), local.Receive(2s).value_or("<none>"));
    ExpectAnswers(udp, {Answer(Rsp::eRefreshTokenSuccess)});

    // Standing again, then withdrawn.
    ASSERT_TRUE(local.Send(kRequest));
    EXPECT_EQ(limited, local.Receive(2s).value_or("<none>"));
    agent.ClearStandingAnswer();
    ASSERT_TRUE(local.Send(kRequest));
    ASSERT_TRUE(test::WaitUntil([&] { return core.Calls() == 2; }, 2s));
    EXPECT_TRUE(core.Complete(Rsp::eRefreshTokenSuccess));
    EXPECT_EQ(Answer(Rsp::eRefreshTokenSuccess), local.Receive(2s).value_or("<none>"));
    (void)agent.RegisterRefreshTokenHandler(nullptr);
}

}  // namespace
}  // namespace vorn
