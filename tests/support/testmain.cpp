// Test entry point: every test binary logs into its own scratch file, so log
// lines can be asserted and no test writes outside its temporary directories.
#include <gtest/gtest.h>

#include <memory>

#include "common/log/logratelimit.h"
#include "common/log/vornlogger.h"
#include "tests/support/testsupport.h"

namespace vorn::test {

namespace {
std::unique_ptr<TempDir>& LogDir() {
    static std::unique_ptr<TempDir> dir;
    return dir;
}
}  // namespace

std::string TestLogPath() {
    return LogDir()->file("test.log");
}

}  // namespace vorn::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    vorn::test::LogDir() = std::make_unique<vorn::test::TempDir>();
    CVORNLogger& logger = CVORNLogger::GetInstance(vorn::test::TestLogPath());
    logger.SetLogLevel(CVORNLogger::kVerbose);
    // The tests in one process act as many clients over its whole run and
    // look for their lines: no allowance runs out here. The allowances'
    // own tests set theirs.
    vorn::CLogClientBudget::Limits unbounded;
    unbounded.bytesPerSecond = unbounded.sharedBytesPerSecond = 1e12;
    unbounded.burstBytes = unbounded.sharedBurstBytes = 1e12;
    logger.ClientBudget().Reset(unbounded);
    const int result = RUN_ALL_TESTS();
    return result;
}
