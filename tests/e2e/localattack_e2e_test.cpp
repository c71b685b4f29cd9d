// What an unprivileged local user can try against a running agent, each tried
// for real: the agent binary, real loopback sockets, and the attacker's tools
// run as "nobody", uid 65534 (the tests run as root; otherwise they skip). Each test is
// one attack and shows it defeated.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log/vornlogger.h"
#include "tests/support/agenttest.h"
#include "tests/support/cloudservice.h"
#include "tests/support/ipcudpclient.h"
#include "tests/support/testsupport.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

const unsigned short kAgentPort = 60110;
const std::string kRequest("\x01\x00", 2);
const std::string kCommErrorAnswer("\x02\x00\x02\x00", 4);

// A descriptor closed on destruction.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = -1;
    }

private:
    int m_fd;
};

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// The socket as systemd binds it for vorn.socket: 127.0.0.1:60110, by root,
// with SO_REUSEADDR set (systemd sets it on every socket it listens on), or
// with 'option' in its place.
int BindAgentPortAsTheServiceManager(int option = SO_REUSEADDR) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(kAgentPort);
    const int on = 1;
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, option, &on, sizeof(on)) != 0 ||
                    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i == 11) {
            utime = std::stol(field);
        } else if (i == 12) {
            stime = std::stol(field);
        }
    }
    return utime + stime;
}

// One VmRSS reading of a process, in kB.
long RssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// The kernel's count of datagrams dropped for 127.0.0.1:port (last column of
// /proc/net/udp).
long DropsFor(unsigned short port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    char wanted[32];
    snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        if (local != wanted) {
            continue;
        }
        std::string last;
        while (fields >> field) {
            last = field;
        }
        return std::stol(last);
    }
    return -1;
}

class LocalAttackE2E : public AgentTest {
protected:
    LocalAttackE2E() : AgentTest(R"({"id":{"enable_verbose_logs":true}})") {
        // No business data: every request is answered at once with comm-error,
        // without any network.
        WriteBusinessData("", "", "");
    }

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the attacks run as the unprivileged user 'nobody', which needs root";
        }
    }

    // Starts the agent and waits until its refresh handler is registered.
    std::unique_ptr<ChildProcess> StartAgent(int listenFd = -1,
                                             const std::string& notifySocket = "") {
        ChildProcess::Options options = AgentOptions();
        // The account of the lines not written every 2 s instead of every
        // minute, so that a test of a few seconds sees it.
        options.env["VORN_LOG_SUMMARY_SECONDS"] = "2";
        if (!notifySocket.empty()) {
            options.env["NOTIFY_SOCKET"] = notifySocket;
        }
        options.listenFd = listenFd;
        return StartReady(options, 10s);
    }

    // A tool of the attacker, run as nobody. setpriv replaces itself with the
    // tool (runuser would stay its parent), so stopping the child stops the tool.
    static std::unique_ptr<ChildProcess> AsNobody(const std::vector<std::string>& args) {
        ChildProcess::Options options;
        options.args = {
            "/usr/bin/setpriv",   "--reuid=65534", "--regid=65534", "--clear-groups", "--",
            BinaryPath("udppeer")};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.stdinMode = ChildProcess::Stdin::DevNull;
        return std::make_unique<ChildProcess>(options);
    }

    static int ExitOf(ChildProcess& child, std::chrono::milliseconds timeout = 30s) {
        const auto status = child.Wait(timeout);
        return status ? ExitCode(*status) : -1;
    }

    // vornctl as root with the test's own environment, not the agent's.
    CtlResult RootCtl(const std::vector<std::string>& args) const { return CtlIn(args, {}, 30s); }
};

// Nobody binds the port while no agent holds it (at boot, or while the
// agent restarts) and answers "success" to everyone. vornctl asks the kernel
// who owns the socket and believes nothing from it.
TEST_F(LocalAttackE2E, AnswerFromASquatterIsNotBelieved) {
    auto squatter = AsNobody({"answer", std::to_string(kAgentPort), "02000100"});
    ASSERT_TRUE(WaitUntil([&] { return squatter->Stdout().find("bound") == 0; }, 10s))
        << squatter->Stderr();

    const CtlResult refused = RootCtl({"refresh", "--udp", "--timeout", "5"});
    EXPECT_EQ(6, refused.exitCode) << refused.out << refused.err;
    EXPECT_EQ("", refused.out) << "a forged outcome was printed";
    EXPECT_NE(std::string::npos, refused.err.find("belongs to uid 65534, process udppeer (pid "))
        << refused.err;

    // An administrator who runs the agent as that user says so.
    const CtlResult trusted =
        RootCtl({"refresh", "--udp", "--timeout", "5", "--agent-uid", "65534"});
    EXPECT_EQ(0, trusted.exitCode) << trusted.err;
    EXPECT_EQ("success\n", trusted.out);
}

// Nobody binds 127.0.0.2:60110, which does not conflict with the agent, watches
// /proc/net/udp for a client connected to 127.0.0.1:60110 and sends it
// "success" with the source address 127.0.0.1 while the real exchange hangs.
// On the datagram port the forgery is believed: nothing a client can check
// about a datagram proves who sent it. On the agent's Unix socket, where
// vornctl asks by default, the kernel names both ends of the connection and
// only the agent's real outcome arrives.
TEST_F(LocalAttackE2E, ForgedSourceAnswerReachesOnlyTheDatagramPath) {
    Fd stalled(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(stalled.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(stalled.get(), 64));
    ASSERT_EQ(0, getsockname(stalled.get(), reinterpret_cast<sockaddr*>(&address), &length));
    PointAt(ntohs(address.sin_port));
    auto agent = StartAgent();

    auto spoofer = AsNobody({"spoof", std::to_string(kAgentPort), "02000100", "20"});
    ASSERT_TRUE(WaitUntil([&] { return spoofer->Stdout().find("bound") == 0; }, 10s))
        << spoofer->Stderr();

    // The datagram path, kept for compatibility: the forgery gets through.
    // (This also shows the forger works, so the check below means something.)
    const CtlResult forged = RootCtl({"refresh", "--udp", "--timeout", "5"});
    EXPECT_EQ("success\n", forged.out)
        << "the forger did not reach the datagram client " << forged.err;

    // The default path: the same forger, and only the real outcome, once the
    // hanging exchange fails.
    ChildProcess::Options options;
    options.args = {BinaryPath("vornctl"), "refresh", "--timeout", "30", "--socket", SocketPath()};
    options.stdinMode = ChildProcess::Stdin::DevNull;
    ChildProcess ctl(options);
    std::this_thread::sleep_for(1500ms);
    stalled.reset();
    EXPECT_EQ(2, ExitOf(ctl, 40s)) << ctl.Stdout() << ctl.Stderr();
    EXPECT_EQ("comm-error\n", ctl.Stdout());
    spoofer->Signal(SIGKILL);
    StopAgent(agent);
}

// Nobody owns a directory and plants a socket there that answers "success".
// vornctl asks the kernel who listens on it before it sends and refuses,
// unless told that the agent runs as that user.
TEST_F(LocalAttackE2E, SocketPlantedByAnotherUserIsNotAsked) {
    TempDir planted;
    ASSERT_EQ(0, chown(planted.path().c_str(), 65534, 65534));
    const std::string path = planted.file("vorn.sock");
    auto squatter = AsNobody({"unixanswer", path, "02000100"});
    ASSERT_TRUE(WaitUntil([&] { return squatter->Stdout().find("bound") == 0; }, 10s))
        << squatter->Stderr();

    const CtlResult refused = RootCtl({"refresh", "--timeout", "5", "--socket", path});
    EXPECT_EQ(6, refused.exitCode) << refused.out << refused.err;
    EXPECT_EQ("", refused.out) << "a forged outcome was printed";
    EXPECT_NE(std::string::npos, refused.err.find("is served by uid 65534")) << refused.err;

    const CtlResult trusted =
        RootCtl({"refresh", "--timeout", "5", "--socket", path, "--agent-uid", "65534"});
    EXPECT_EQ(0, trusted.exitCode) << trusted.err;
    squatter->Signal(SIGKILL);

    // Nor does the agent serve from a directory another user controls.
    ChildProcess::Options options = AgentOptions();
    options.args.back() = path + ".agent";
    ChildProcess agent(options);
    const auto status = agent.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the agent served from a foreign directory";
    EXPECT_EQ(2, ExitCode(*status));
    EXPECT_NE(std::string::npos, Log().find("must be a directory of root or of the agent's user"))
        << Log();
}

// Nobody owns a directory two levels above the socket's and swaps the
// socket's directory with a root-owned one holding a root-owned 0600 file of
// the socket's name, without pause, while the agent is started again and
// again. Were any call to resolve the path a second time, the chmod to 0666
// or the stale socket's removal could land on that file. The agent refuses
// the path (a directory on its way is nobody's), and the file stays as it was.
TEST_F(LocalAttackE2E, SocketDirectorySwappedDuringStartsChangesNoOtherFile) {
    TempDir tree;
    ASSERT_EQ(0, chmod(tree.path().c_str(), 0755));
    const std::string grandparent = tree.file("g");
    const std::string run = grandparent + "/run";
    const std::string other = grandparent + "/other";
    const std::string victim = other + "/vorn.sock";
    ASSERT_EQ(0, mkdir(grandparent.c_str(), 0755));
    ASSERT_EQ(0, chown(grandparent.c_str(), 65534, 65534));
    ASSERT_EQ(0, mkdir(run.c_str(), 0755));
    ASSERT_EQ(0, mkdir(other.c_str(), 0755));
    WriteFile(victim, "root's");
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    struct stat before {};
    ASSERT_EQ(0, lstat(victim.c_str(), &before));

    auto swapper = AsNobody({"exchange", run, other, "90"});
    ASSERT_TRUE(WaitUntil([&] { return swapper->Stdout().find("swapping") == 0; }, 10s))
        << swapper->Stderr();

    ChildProcess::Options options = AgentOptions();
    options.args.back() = run + "/vorn.sock";
    const int kStarts = 50;
    int starts = 0;
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (; starts < kStarts && std::chrono::steady_clock::now() < deadline; ++starts) {
        const size_t ready = Count(Log(), "Registered refresh token handler");
        ChildProcess agent(options);
        std::optional<int> status;
        ASSERT_TRUE(WaitUntil(
            [&] {
                status = agent.Wait(0ms);
                return status.has_value() ||
                       Count(Log(), "Registered refresh token handler") > ready;
            },
            10s));
        if (!status) {
            agent.CloseStdin();
            status = agent.Wait(10s);
            ASSERT_TRUE(status.has_value()) << "the agent did not stop";
        } else if (ExitCode(*status) == 2) {
            ++refused;
        }
    }
    swapper->Signal(SIGKILL);
    (void)swapper->Wait(10s);

    // Wherever the swaps left it, the file is the same file, unchanged.
    const std::string now = FileExists(victim) ? victim : run + "/vorn.sock";
    struct stat after {};
    ASSERT_EQ(0, lstat(now.c_str(), &after)) << "the root-owned file was removed";
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(0600u, after.st_mode & 07777) << "its mode changed";
    EXPECT_EQ(0u, after.st_uid);
    EXPECT_EQ("root's", ReadFile(now));
    EXPECT_GE(starts, 20) << "too few starts to mean anything";
    EXPECT_EQ(starts, refused) << Log();
    EXPECT_NE(std::string::npos,
              Log().find("on its way must belong to root or to the agent's user"))
        << Log();
}

// Under systemd the port is bound by root from boot and handed to the agent:
// the agent serves on it, tells the service manager it is ready and how the
// identity stands, and while it is down (crashed, waiting to be restarted)
// nobody still cannot take the port.
TEST_F(LocalAttackE2E, PortHeldForTheAgentAcrossARestart) {
    Fd port(BindAgentPortAsTheServiceManager());
    ASSERT_GE(port.get(), 0) << "port 60110 is in use";

    Fd notify(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un notifyAddress{};
    notifyAddress.sun_family = AF_UNIX;
    const std::string notifyPath = m_cwd.file("notify");
    ASSERT_LT(notifyPath.size(), sizeof(notifyAddress.sun_path));
    notifyPath.copy(notifyAddress.sun_path, notifyPath.size());
    ASSERT_EQ(
        0, bind(notify.get(), reinterpret_cast<sockaddr*>(&notifyAddress), sizeof(notifyAddress)));
    std::string notified;
    auto readNotifications = [&] {
        pollfd entry{notify.get(), POLLIN, 0};
        while (poll(&entry, 1, 0) == 1) {
            char buffer[4096];
            const ssize_t n = recv(notify.get(), buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            notified.append(buffer, static_cast<size_t>(n)).push_back('|');
        }
        return notified;
    };

    auto agent = StartAgent(port.get(), notifyPath);
    EXPECT_NE(std::string::npos,
              Log().find("Using the socket passed by the service manager for port 60110"));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return readNotifications().find(
                       "STATUS=no identity: configuration missing: " + m_config.file("bs.json") +
                       " has an empty business_id") != std::string::npos;
        },
        10s))
        << notified;
    EXPECT_EQ(0u, notified.find("READY=1|")) << notified;
    const CtlResult served = RootCtl({"refresh", "--udp", "--timeout", "5"});
    EXPECT_EQ(2, served.exitCode) << served.err;
    EXPECT_EQ("comm-error\n", served.out);

    agent->Signal(SIGKILL);
    ASSERT_TRUE(agent->Wait(10s).has_value());
    agent.reset();
    auto squatter = AsNobody({"bind", std::to_string(kAgentPort)});
    EXPECT_EQ(3, ExitOf(*squatter))
        << "the port was free while the agent was down: " << squatter->Stderr();

    agent = StartAgent(port.get());
    const CtlResult again = RootCtl({"refresh", "--udp", "--timeout", "5"});
    EXPECT_EQ(2, again.exitCode) << again.err;
    StopAgent(agent);
}

// systemd sets SO_REUSEADDR on the port it passes; a user who sets it too could
// bind 127.0.0.1:60110 beside it and take clients' requests. The agent clears
// it before serving, and refuses a socket that allows SO_REUSEPORT.
TEST_F(LocalAttackE2E, PassedPortCannotBeBoundBeside) {
    {
        Fd port(BindAgentPortAsTheServiceManager());
        ASSERT_GE(port.get(), 0) << "port 60110 is in use";
        auto agent = StartAgent(port.get());
        auto squatter = AsNobody({"bind", std::to_string(kAgentPort), "reuse"});
        EXPECT_EQ(3, ExitOf(*squatter)) << "nobody bound the agent's port beside it";
        const CtlResult served = RootCtl({"refresh", "--udp", "--timeout", "5"});
        EXPECT_EQ(2, served.exitCode) << served.err;
        StopAgent(agent);
    }

    Fd shared(BindAgentPortAsTheServiceManager(SO_REUSEPORT));
    ASSERT_GE(shared.get(), 0) << "port 60110 is in use";
    ChildProcess::Options options = AgentOptions();
    options.listenFd = shared.get();
    ChildProcess agent(options);
    const auto status = agent.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the agent served a port others may share";
    EXPECT_EQ(2, ExitCode(*status));
    EXPECT_NE(std::string::npos, Log().find("allows SO_REUSEPORT; it is not used")) << Log();
}

// Nobody binds 127.0.0.2:P, where P is another user's waiting client on
// 127.0.0.1:P, and asks for a refresh: the answer would land in the victim's
// socket. The agent serves 127.0.0.1 only, and answers where a request came
// from.
TEST_F(LocalAttackE2E, ReplyCannotBeMisdirected) {
    auto agent = StartAgent();
    const UdpClient victim;
    const size_t logged = Log().size();
    auto forger = AsNobody(
        {"send", "127.0.0.2", std::to_string(victim.port()), std::to_string(kAgentPort), "0100"});
    EXPECT_EQ(1, ExitOf(*forger)) << "the forger got an answer " << forger->Stderr();
    EXPECT_FALSE(victim.Receive(500ms)) << "the victim's socket received a datagram";
    EXPECT_NE(std::string::npos,
              Log().find("Ignored a datagram from 127.0.0.2 port " + std::to_string(victim.port()) +
                             ": only 127.0.0.1 is served",
                         logged))
        << Log().substr(logged);

    // The victim's own request is answered as always.
    ASSERT_TRUE(victim.SendTo(kAgentPort, kRequest));
    EXPECT_EQ(kCommErrorAnswer, victim.Receive(5s).value_or("<none>"));
    StopAgent(agent);
}

// Nobody floods refresh requests from one socket while the exchange hangs on
// a peer that never answers: each port is kept once, so memory stays flat,
// and the one socket gets at most eight answers per refresh.
TEST_F(LocalAttackE2E, WaitingListFloodDuringAStalledExchangeKeepsMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers hold freed memory back (quarantine, shadow and history
    // pages), so the agent's resident size says nothing about its own
    // bookkeeping there; the plain build measures it.
    GTEST_SKIP() << "resident size is the sanitizer's, not the agent's, under a sanitizer";
#endif
    // The identity service: a listener that never accepts, so the agent's
    // TLS handshake waits (until its transport gives up, or this closes).
    Fd stalled(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(stalled.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(stalled.get(), 64));
    ASSERT_EQ(0, getsockname(stalled.get(), reinterpret_cast<sockaddr*>(&address), &length));
    PointAt(ntohs(address.sin_port));

    auto agent = StartAgent();
    // Warm-up from another socket, so the baseline includes whatever the
    // receive path allocates once.
    {
        const UdpClient warmUp;
        for (int i = 0; i < 2000; ++i) {
            (void)warmUp.SendTo(kAgentPort, kRequest);
        }
        std::this_thread::sleep_for(200ms);
    }
    const long before = RssKb(agent->pid());
    const long dropsBefore = DropsFor(kAgentPort);

    constexpr long kRequests = 200000;
    auto flood =
        AsNobody({"flood", std::to_string(kAgentPort), std::to_string(kRequests), "0100", "20"});
    ASSERT_TRUE(WaitUntil([&] { return flood->Stdout().find("sent ") == 0; }, 120s))
        << flood->Stderr();
    // Let the receiver drain its queue before the reading.
    std::this_thread::sleep_for(200ms);
    const long after = RssKb(agent->pid());
    const long dropped = DropsFor(kAgentPort) - dropsBefore;
    std::cout << "RSS " << before << " kB before, " << after << " kB after " << kRequests
              << " requests from one socket (" << dropped << " dropped by the kernel)\n";
    EXPECT_LT(after - before, 2048) << "RSS grew from " << before << " to " << after << " kB";
    EXPECT_LT(dropped, kRequests / 2) << "the flood did not reach the agent";

    // The peer goes away: the exchanges fail and the waiting socket is
    // answered, a bounded number of times.
    stalled.reset();
    ASSERT_EQ(0, ExitOf(*flood, 40s)) << flood->Stderr();
    const std::string out = flood->Stdout();
    const long answers = std::stol(out.substr(out.find("answers ") + 8));
    // The warm-up already started one refresh, which the flood joined.
    const size_t refreshes = Count(Log(), "Refresh token callback received");
    EXPECT_GE(answers, 1) << out;
    EXPECT_LE(answers, static_cast<long>(8 * refreshes)) << out << refreshes << " refreshes";
    StopAgent(agent);
}

// Nobody asks from 40,000 distinct ports while the exchange hangs: every
// port waits for the answer, and the agent's memory stays flat while they
// wait and while the answers leave.
TEST_F(LocalAttackE2E, FortyThousandWaitingPortsKeepMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "resident size is the sanitizer's, not the agent's, under a sanitizer";
#endif
    Fd stalled(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(stalled.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(stalled.get(), 64));
    ASSERT_EQ(0, getsockname(stalled.get(), reinterpret_cast<sockaddr*>(&address), &length));
    PointAt(ntohs(address.sin_port));
    auto agent = StartAgent();
    {
        // Warm-up: the receive and answer paths allocate what they keep.
        auto warmUp = AsNobody({"ports", "2000", "2000", std::to_string(kAgentPort)});
        ASSERT_EQ(0, ExitOf(*warmUp, 60s)) << warmUp->Stderr();
    }
    std::this_thread::sleep_for(300ms);
    const long before = RssKb(agent->pid());
    auto ports = AsNobody({"ports", "10000", "40000", std::to_string(kAgentPort)});
    ASSERT_EQ(0, ExitOf(*ports, 120s)) << ports->Stderr();
    std::this_thread::sleep_for(300ms);
    const long waiting = RssKb(agent->pid());
    stalled.reset();  // the exchange fails: every waiting port is answered
    ASSERT_TRUE(WaitForAgentLog("Sent RspMsg to Client[", 60s));
    std::this_thread::sleep_for(1s);
    const long answered = RssKb(agent->pid());
    std::string sent = ports->Stdout();
    sent.erase(sent.find_last_not_of('\n') + 1);
    std::cout << "RSS " << before << " kB before, " << waiting << " kB with " << sent
              << " waiting ports, " << answered << " kB after the answers\n";
    EXPECT_LT(waiting - before, 2048);
    EXPECT_LT(answered - before, 2048);
    StopAgent(agent);
}

// Nobody asks for one refresh after another, each as soon as the last was
// answered: the agent spaces the exchanges its local clients cause by
// min_refresh_interval_seconds, so the cloud sees at most one per interval
// (plus the one at start), and every request is still answered.
TEST_F(LocalAttackE2E, HammeringClientDrivesAtMostOneExchangePerInterval) {
    CloudService cloud;
    ASSERT_NE(cloud.port(), 0);
    PointAt(cloud.url());
    // A short interval, so a few of them fit in the test.
    WriteFile(m_config.file("id.json"),
              R"({"id":{"enable_verbose_logs":true,"min_refresh_interval_seconds":1}})");
    auto agent = StartAgent();
    ASSERT_TRUE(WaitUntil([&] { return cloud.IdentityRequests() == 1; }, 10s));
    const auto started = std::chrono::steady_clock::now();
    auto hammer = AsNobody({"hammer", std::to_string(kAgentPort), "4"});
    ASSERT_EQ(0, ExitOf(*hammer, 30s)) << hammer->Stderr();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string out = hammer->Stdout();
    const long answers = std::stol(out.substr(out.find("answers ") + 8));
    const int exchanges = cloud.IdentityRequests() - 1;
    std::cout << answers << " refreshes answered in " << seconds << " s, " << exchanges
              << " exchanges with the cloud\n";
    EXPECT_GE(answers, 2) << out;
    // One interval may have begun before the hammering did.
    EXPECT_LE(exchanges, static_cast<int>(seconds) + 1);
    StopAgent(agent);
}

// Nobody asks a rate-limited agent again the moment each answer arrives, for
// eight seconds. Every answer comes from the state the agent already knows
// (no collection, no store read) and every line it causes is limited, so the
// start-up lines stay in the log.
TEST_F(LocalAttackE2E, HammeringARateLimitedAgentLeavesTheStartUpLines) {
    const long long retryAt = static_cast<long long>(time(nullptr)) + 3600;
    WriteFile(StorePath(), R"({"retry-after":")" + std::to_string(retryAt) + R"("})");
    auto agent = StartAgent();
    const long ticksBefore = CpuTicks(agent->pid());
    auto hammer = AsNobody({"hammer", std::to_string(kAgentPort), "8"});
    ASSERT_EQ(0, ExitOf(*hammer, 30s)) << hammer->Stderr();
    const long ticks = CpuTicks(agent->pid()) - ticksBefore;
    const std::string out = hammer->Stdout();
    const long answers = std::stol(out.substr(out.find("answers ") + 8));
    const std::string log = Log();
    std::cout << answers << " rate-limited answers in 8 s, agent CPU "
              << (ticks * 1e6 / sysconf(_SC_CLK_TCK)) / std::max(answers, 1L)
              << " us per answer; log " << log.size() << " bytes\n";
    EXPECT_GT(answers, 100) << out;
    EXPECT_NE(std::string::npos, log.find("S: debug :: version: ")) << "start-up lines lost";
    EXPECT_NE(std::string::npos,
              log.find("Lines caused by local clients and not written in the last "));
    StopAgent(agent);
}

// Three users (nobody, daemon and root) ask in a loop at once, on the Unix
// socket (several connections each, reconnecting for every request) and on
// the datagram port, first a rate-limited agent, then one whose device key
// setting is invalid: every answer is immediate. Once the first allowances
// are spent the log grows by less than 300 bytes a second, which a whole
// day of rotation keeps well within the log's history, and the summary line
// says whose lines were not written.
TEST_F(LocalAttackE2E, FloodFromSeveralUsersKeepsTheLogGrowthBounded) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
    };
    const Case cases[] = {
        {"rate-limited",
         [&] {
             const long long retryAt = static_cast<long long>(time(nullptr)) + 3600;
             WriteFile(StorePath(), R"({"retry-after":")" + std::to_string(retryAt) + R"("})");
         }},
        {"invalid device key",
         [&] {
             ASSERT_EQ(0, unlink(StorePath().c_str()));
             PointAt("https://127.0.0.1:1/v1/identity");
             WriteFile(m_config.file("id.json"),
                       R"({"id":{"enable_verbose_logs":true,"device_key":"bogus"}})");
         }},
    };
    constexpr int kSettleSeconds = 2;   // the first allowances are spent
    constexpr int kMeasureSeconds = 3;  // then the growth is measured
    constexpr int kFloodSeconds = kSettleSeconds + kMeasureSeconds + 2;
    constexpr double kTargetBytesPerSecond = 300;
    const std::string summary = "Lines caused by local clients and not written in the last ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        ChildProcess::Options options = AgentOptions();
        // A summary every 2 s instead of every minute, so one shows here.
        options.env["VORN_LOG_SUMMARY_SECONDS"] = "2";
        auto agent = StartReady(options, 10s);
        const std::string seconds = std::to_string(kFloodSeconds);
        auto tool = [&](const char* uid, std::vector<std::string> args) {
            ChildProcess::Options tool;
            tool.args = {"/usr/bin/setpriv",
                         std::string("--reuid=") + uid,
                         std::string("--regid=") + uid,
                         "--clear-groups",
                         "--",
                         BinaryPath("udppeer")};
            tool.args.insert(tool.args.end(), args.begin(), args.end());
            tool.stdinMode = ChildProcess::Stdin::DevNull;
            return std::make_unique<ChildProcess>(tool);
        };
        std::vector<std::unique_ptr<ChildProcess>> attackers;
        for (const char* uid : {"65534", "1", "0"}) {
            attackers.push_back(tool(uid, {"unixhammer", SocketPath(), "4", seconds}));
            attackers.push_back(tool(uid, {"hammer", std::to_string(kAgentPort), seconds}));
        }
        std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
        const size_t before = Log().size();
        std::this_thread::sleep_for(std::chrono::seconds(kMeasureSeconds));
        const std::string grown = Log().substr(before);
        long answers = 0;
        for (auto& attacker : attackers) {
            ASSERT_EQ(0, ExitOf(*attacker, 30s)) << attacker->Stderr();
            const std::string out = attacker->Stdout();
            answers += std::stol(out.substr(out.find("answers ") + 8));
        }
        // The summaries come every 2 s here, every 60 s in the product:
        // counted at the product's rate.
        size_t summaryBytes = 0;
        size_t summaries = 0;
        for (size_t at = grown.find(summary); at != std::string::npos;
             at = grown.find(summary, at + 1)) {
            const size_t start =
                grown.rfind('\n', at) == std::string::npos ? 0 : grown.rfind('\n', at) + 1;
            summaryBytes += grown.find('\n', at) + 1 - start;
            ++summaries;
        }
        const double perSecond =
            (static_cast<double>(grown.size() - summaryBytes) +
             (summaries == 0 ? 0.0 : summaryBytes / static_cast<double>(summaries)) *
                 kMeasureSeconds / CVORNLogger::kClientSummaryIntervalSeconds) /
            kMeasureSeconds;
        std::cout << c.name << ": " << answers << " answers in " << kFloodSeconds
                  << " s to 3 users; log grew " << grown.size() << " bytes in " << kMeasureSeconds
                  << " s (" << summaries << " summaries), " << perSecond
                  << " bytes a second at the product's summary interval\n";
        EXPECT_GT(answers, 300);
        EXPECT_LT(perSecond, kTargetBytesPerSecond) << grown;
        const std::string log = Log();
        EXPECT_NE(std::string::npos, log.find("S: debug :: version: ")) << "start-up lines lost";
        const size_t said = log.find(summary);
        ASSERT_NE(std::string::npos, said) << grown;
        const std::string line = log.substr(said, log.find('\n', said) - said);
        std::cout << line << "\n";
        for (const char* who : {"uid 65534: ", "uid 1: ", "datagram clients: "}) {
            EXPECT_NE(std::string::npos, line.find(who)) << line;
        }
        StopAgent(agent);
    }
}

// Nobody sends a million one-byte datagrams. Every line they cause is charged
// to the datagram clients' allowance, so the log stays small and the start-up
// lines stay in it.
TEST_F(LocalAttackE2E, MillionDatagramsLeaveTheStartUpLines) {
    auto agent = StartAgent();
    const auto started = std::chrono::steady_clock::now();
    const long dropsBefore = DropsFor(kAgentPort);
    constexpr long kDatagrams = 1000000;
    auto flood =
        AsNobody({"flood", std::to_string(kAgentPort), std::to_string(kDatagrams), "01", "0"});
    ASSERT_EQ(0, ExitOf(*flood, 180s)) << flood->Stderr();
    EXPECT_NE(std::string::npos, flood->Stdout().find("sent " + std::to_string(kDatagrams)));
    const long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count() +
        1;
    const long dropped = DropsFor(kAgentPort) - dropsBefore;

    // Still serving.
    const UdpClient client;
    ASSERT_TRUE(client.SendTo(kAgentPort, kRequest));
    EXPECT_EQ(kCommErrorAnswer, client.Receive(10s).value_or("<none>"));

    const std::string log = Log();
    std::cout << kDatagrams << " datagrams in about " << seconds << " s (" << dropped
              << " dropped by the kernel); log " << log.size() << " bytes\n";
    EXPECT_LT(dropped, kDatagrams / 2) << "the flood did not reach the agent";
    EXPECT_FALSE(FileExists(m_data.file("vornagent.log.1"))) << "the log rotated";
    EXPECT_NE(std::string::npos, log.find("S: debug :: version: "));
    EXPECT_NE(std::string::npos,
              log.find("Lines caused by local clients and not written in the last "));
    // At most one allowance per second per call site.
    EXPECT_LE(Count(log, "Failed to get the msg type"), static_cast<size_t>(20 * (seconds + 1)));
    EXPECT_LE(Count(log, "Invalid Message received from IPC"),
              static_cast<size_t>(20 * (seconds + 1)));
    StopAgent(agent);
}

// Nobody holds connections to the agent's Unix socket: 300 that never send
// anything, then 4,500 (more than every slot and the kernel's backlog
// together) reopened the moment the agent closes one. Each user holds only
// its share, idle ones are closed, and the rest are refused at once rather
// than left in the backlog, so root's refresh is answered well within its
// time-out, the connection included.
TEST_F(LocalAttackE2E, ConnectionsHeldByAnotherUserDoNotLockRootOut) {
    auto agent = StartAgent();
    for (const long count : {300L, 4500L}) {
        auto holder = AsNobody({"unixhold", SocketPath(), std::to_string(count), "25"});
        ASSERT_TRUE(WaitUntil([&] { return holder->Stdout().find("held ") == 0; }, 15s))
            << holder->Stderr();
        const long held = std::stol(holder->Stdout().substr(5));

        ChildProcess::Options options;
        options.args = {BinaryPath("vornctl"), "refresh", "--timeout", "10", "--socket",
                        SocketPath()};
        options.stdinMode = ChildProcess::Stdin::DevNull;
        const auto started = std::chrono::steady_clock::now();
        ChildProcess ctl(options);
        const int code = ExitOf(ctl, 15s);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << held << " connections held by nobody: root's refresh answered in " << seconds
                  << " s\n";
        EXPECT_EQ(2, code) << held << " held: " << ctl.Stdout() << ctl.Stderr();
        EXPECT_EQ("comm-error\n", ctl.Stdout());
        EXPECT_LT(seconds, 5) << "with " << held << " connections held";
        EXPECT_GE(held, count * 9 / 10) << "the attacker could not open its connections";
        holder->Signal(SIGKILL);
        (void)holder->Wait(10s);
    }
    StopAgent(agent);
}

// A device key that cannot be used, and nobody asking over one connection
// without pause: each answer is found without collecting the device's
// attributes (held for a second, then found again from the configuration
// alone), and the log grows by a few lines, not a collection's worth per
// request. The status says why.
TEST_F(LocalAttackE2E, UnusableDeviceKeyAskedInALoopCostsNoCollection) {
    WriteFile(m_config.file("id.json"),
              R"({"id":{"enable_verbose_logs":true,"device_key":"bogus"}})");
    PointAt("https://127.0.0.1:9/v1/identity");
    auto agent = StartAgent();
    const size_t logged = Log().size();
    const long cpuBefore = CpuTicks(agent->pid());

    const int seconds = 3;
    auto hammer = AsNobody({"unixloop", SocketPath(), std::to_string(seconds)});
    ASSERT_EQ(0, ExitOf(*hammer, 30s)) << hammer->Stderr();
    long answers = 0;
    long commErrors = 0;
    ASSERT_EQ(2,
              sscanf(hammer->Stdout().c_str(), "answers %ld commerror %ld", &answers, &commErrors))
        << hammer->Stdout();
    const long cpu = CpuTicks(agent->pid()) - cpuBefore;
    const std::string log = Log().substr(logged);
    std::cout << answers << " answers in " << seconds << " s, agent CPU "
              << (cpu * 1e6 / sysconf(_SC_CLK_TCK)) / std::max(answers, 1L)
              << " us an answer, log +" << log.size() << " bytes\n";

    EXPECT_GT(answers, 100);
    EXPECT_EQ(answers, commErrors);
    EXPECT_EQ(0u, Count(log, "Collecting attributes")) << log.substr(0, 4000);
    // Found again once a second at most.
    EXPECT_LE(Count(log, "Identity request not sent: device key:"),
              static_cast<size_t>(seconds + 1))
        << log.substr(0, 4000);
    EXPECT_GE(Count(log, "Refresh answered with the outcome found less than 1 s ago"), 1u);
    // Nothing is stored yet: each store read warns that there is no file, so
    // a held answer reads nothing.
    EXPECT_LE(Count(log, "Couldn't open file : "), static_cast<size_t>(seconds + 2));
    // Far below one line of each request.
    EXPECT_LT(Count(log, "\n"), static_cast<size_t>(answers / 4)) << log.substr(0, 4000);
    const std::string status = ReadFile(m_data.file("vornagent.status"));
    EXPECT_EQ(0u, status.find("no identity: device key: device_key in id.json is neither"))
        << status;
    StopAgent(agent);
}

// The datagram answer comes with a warning that nothing vouches for it, and
// a client that shuts its sending side after its request is still answered.
TEST_F(LocalAttackE2E, UdpAnswerIsFlaggedAndHalfClosedClientIsAnswered) {
    auto agent = StartAgent();
    const CtlResult udp = RootCtl({"refresh", "--udp", "--timeout", "5"});
    EXPECT_EQ("comm-error\n", udp.out);
    EXPECT_NE(std::string::npos, udp.err.find("is not authenticated")) << udp.err;

    auto shut = AsNobody({"unixshut", SocketPath()});
    EXPECT_EQ(0, ExitOf(*shut, 20s)) << "no answer after shutdown(SHUT_WR) " << shut->Stderr();
    EXPECT_EQ("answer 02000200\n", shut->Stdout());
    StopAgent(agent);
}

}  // namespace
}  // namespace vorn::test
