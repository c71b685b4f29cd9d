#include "tests/support/agenttest.h"

#include <sys/stat.h>

#include <algorithm>

#include "tests/support/cloudservice.h"

namespace vorn::test {

std::string MachineFixture(const std::string& name) {
    return std::string(VORN_TEST_DATA_DIR) + "/machines/" + name;
}

AgentTest::AgentTest(const std::string& settings) {
    // Every local user may reach the socket, as under /run/vorn.
    ::chmod(m_run.path().c_str(), 0755);
    WriteFile(m_reg.file("vorn.reg"), DataDirRegFile(m_data.path() + "/"));
    WriteFile(m_config.file("id.json"), settings);
}

void AgentTest::WriteBusinessData(const std::string& businessId, const std::string& installerKey,
                                  const std::string& url) {
    WriteFile(m_config.file("bs.json"), R"({"id":{"business_id":")" + businessId +
                                            R"(","installer_key":")" + installerKey +
                                            R"(","url":")" + url + R"("}})");
}

void AgentTest::PointAt(int port) {
    PointAt("https://127.0.0.1:" + std::to_string(port) + "/v1/identity");
}

std::map<std::string, std::string> AgentTest::AgentEnv(const std::string& machine) const {
    return {{"VORN_REGISTRY_DIR", m_reg.path()},
            {"VORN_SYSROOT", MachineFixture(machine)},
            {"SSL_CERT_FILE", CloudServiceCertificates().file("ca.pem")}};
}

ChildProcess::Options AgentTest::AgentOptions(const std::string& machine) const {
    ChildProcess::Options options;
    options.args = {BinaryPath("vorn"), "--config-path", m_config.path(), "--socket", SocketPath()};
    options.env = AgentEnv(machine);
    options.workingDirectory = m_cwd.path();
    return options;
}

std::unique_ptr<ChildProcess> AgentTest::StartReady(const ChildProcess::Options& options,
                                                    std::chrono::milliseconds wait) {
    const size_t logged = Log().size();
    auto agent = std::make_unique<ChildProcess>(options);
    EXPECT_TRUE(WaitForAgentLog("Registered refresh token handler", wait, logged))
        << Log() << agent->Stderr();
    return agent;
}

void AgentTest::StopAgent(std::unique_ptr<ChildProcess>& agent, std::chrono::milliseconds wait) {
    agent->CloseStdin();
    const auto status = agent->Wait(wait);
    ASSERT_TRUE(status.has_value()) << "the agent did not stop";
    EXPECT_EQ(ExitCode(*status), 0) << agent->Stderr();
    agent.reset();
}

std::string AgentTest::Log() const {
    const std::string path = m_data.file("vornagent.log");
    return FileExists(path) ? ReadFile(path) : std::string();
}

bool AgentTest::WaitForAgentLog(const std::string& text, std::chrono::milliseconds wait,
                                size_t from) const {
    return WaitUntil(
        [&] {
            const std::string log = Log();
            return log.find(text, log.size() < from ? 0 : from) != std::string::npos;
        },
        wait);
}

CtlResult AgentTest::Ctl(const std::vector<std::string>& args, const std::string& machine) const {
    return CtlIn(args, AgentEnv(machine));
}

CtlResult AgentTest::CtlIn(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds wait) const {
    ChildProcess::Options options;
    options.args = {BinaryPath("vornctl")};
    options.args.insert(options.args.end(), args.begin(), args.end());
    const auto says = [&](const char* word) {
        return std::find(args.begin(), args.end(), word) != args.end();
    };
    if (!args.empty() && args[0] == "refresh" && !says("--udp") && !says("--socket")) {
        options.args.insert(options.args.end(), {"--socket", SocketPath()});
    }
    options.env = env;
    options.stdinMode = ChildProcess::Stdin::DevNull;
    ChildProcess ctl(options);
    const auto status = ctl.Wait(wait);
    EXPECT_TRUE(status.has_value()) << "vornctl did not end";
    return {status ? ExitCode(*status) : -1, ctl.Stdout(), ctl.Stderr()};
}

}  // namespace vorn::test
