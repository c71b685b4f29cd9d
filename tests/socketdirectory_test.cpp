// Which directories may hold the agent's socket, tried on real trees with
// real owners, and what a directory renamed after the check changes.
#include "common/ipc/socketdirectory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "tests/support/testsupport.h"

namespace vorn {
namespace {

using test::TempDir;

constexpr uid_t kNobody = 65534;
constexpr uid_t kAgentUid = 4321;  // an agent that does not run as root

void MakeDir(const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path;
    ASSERT_EQ(0, ::chown(path.c_str(), owner, 0)) << path;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class SocketDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "directories of other owners need root to make";
        }
    }
    TempDir m_root;  // root's, 0700, under the sticky /tmp
};

// Each case builds a tree under the temporary directory and names a socket
// path in it; 'refusal' is a piece of the expected message, empty when the
// directory is accepted.
TEST_F(SocketDirectoryTest, AcceptsOnlyDirectoriesNobodyElseCanChange) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> build;
        const char* socket;  // below the temporary directory
        const char* refusal;
    } cases[] = {
        {"root's directory, closed", [](const std::string& r) { MakeDir(r + "/run", 0755); },
         "/run/vorn.sock", ""},
        {"the agent's own directory",
         [](const std::string& r) { MakeDir(r + "/run", 0700, kAgentUid); }, "/run/vorn.sock", ""},
        {"an ancestor of the agent's user",
         [](const std::string& r) {
             MakeDir(r + "/home", 0755, kAgentUid);
             MakeDir(r + "/home/run", 0755);
         },
         "/home/run/vorn.sock", ""},
        {"a sticky world-writable ancestor",
         [](const std::string& r) {
             MakeDir(r + "/tmp", 01777);
             MakeDir(r + "/tmp/run", 0755);
         },
         "/tmp/run/vorn.sock", ""},
        {"the directory group-writable", [](const std::string& r) { MakeDir(r + "/run", 0775); },
         "/run/vorn.sock",
         "must be a directory of root or of the agent's user, writable by its owner only"},
        {"the directory sticky and world-writable",
         [](const std::string& r) { MakeDir(r + "/run", 01777); }, "/run/vorn.sock",
         "must be a directory of root or of the agent's user"},
        {"the directory another user's",
         [](const std::string& r) { MakeDir(r + "/run", 0755, kNobody); }, "/run/vorn.sock",
         "must be a directory of root or of the agent's user"},
        {"a grandparent another user owns",
         [](const std::string& r) {
             MakeDir(r + "/g", 0755, kNobody);
             MakeDir(r + "/g/run", 0755);
         },
         "/g/run/vorn.sock", "on its way must belong to root or to the agent's user"},
        {"a world-writable ancestor without the sticky bit",
         [](const std::string& r) {
             MakeDir(r + "/open", 0777);
             MakeDir(r + "/open/run", 0755);
         },
         "/open/run/vorn.sock", "on its way must belong to root"},
        {"a group-writable ancestor",
         [](const std::string& r) {
             MakeDir(r + "/grp", 0770);
             MakeDir(r + "/grp/run", 0755);
         },
         "/grp/run/vorn.sock", "on its way must belong to root"},
        {"a sticky ancestor that another user owns",
         [](const std::string& r) {
             MakeDir(r + "/tmp", 01777, kNobody);
             MakeDir(r + "/tmp/run", 0755);
         },
         "/tmp/run/vorn.sock", "on its way must belong to root"},
        {"a symbolic link on the way",
         [](const std::string& r) {
             MakeDir(r + "/real", 0755);
             MakeDir(r + "/real/run", 0755);
             ASSERT_EQ(0, ::symlink("real", (r + "/link").c_str()));
         },
         "/link/run/vorn.sock", "is a symbolic link or not a directory"},
        {"the directory a symbolic link",
         [](const std::string& r) {
             MakeDir(r + "/real", 0755);
             ASSERT_EQ(0, ::symlink("real", (r + "/run").c_str()));
         },
         "/run/vorn.sock", "is a symbolic link or not a directory"},
        {"a file on the way", [](const std::string& r) { test::WriteFile(r + "/run", ""); },
         "/run/vorn.sock", "is a symbolic link or not a directory"},
        {"a missing ancestor", [](const std::string&) {}, "/none/run/vorn.sock",
         "cannot open the directory"},
        {"a climb out", [](const std::string& r) { MakeDir(r + "/run", 0755); },
         "/run/../run/vorn.sock", "must not hold \"..\""},
        {"no file name", [](const std::string& r) { MakeDir(r + "/run", 0755); }, "/run/",
         "names no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tree;
        c.build(tree.path());
        const std::string path = tree.path() + c.socket;
        std::string message;
        try {
            CSocketDirectory directory(path, kAgentUid);
            EXPECT_EQ("vorn.sock", directory.Name());
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        if (std::string(c.refusal).empty()) {
            EXPECT_EQ("", message);
        } else {
            EXPECT_NE(std::string::npos, message.find(c.refusal)) << message;
            EXPECT_EQ(0u, message.find("local socket " + path + ": ")) << message;
        }
    }
    EXPECT_THROW(CSocketDirectory("run/vorn.sock", 0), std::runtime_error);
}

// A missing socket directory is made for every local user to reach, whatever
// the umask; its parent must already be there.
TEST_F(SocketDirectoryTest, CreatesTheMissingDirectoryOpenToAll) {
    const mode_t old = ::umask(077);
    CSocketDirectory directory(m_root.file("run/vorn.sock"), 0);
    ::umask(old);
    EXPECT_EQ(0755u, ModeOf(m_root.file("run")));
}

// Once opened, the directory is the one the socket goes to: the directory
// renamed away and another put at its path with a root-owned file of the
// socket's name changes nothing of that file, whatever is done to the socket.
TEST_F(SocketDirectoryTest, ARenameAfterTheCheckChangesNothingElsewhere) {
    MakeDir(m_root.file("run"), 0755);
    CSocketDirectory directory(m_root.file("run/vorn.sock"), 0);

    ASSERT_EQ(0, ::rename(m_root.file("run").c_str(), m_root.file("moved").c_str()));
    MakeDir(m_root.file("run"), 0755);
    const std::string victim = m_root.file("run/vorn.sock");
    test::WriteFile(victim, "keep");
    ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));

    struct stat info {};
    EXPECT_FALSE(directory.Stat(info)) << "the victim was seen through the old path";
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_un& address = directory.Address();
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    ASSERT_TRUE(directory.Stat(info));
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_TRUE(directory.Chmod(0666));
    EXPECT_EQ(0666u, ModeOf(m_root.file("moved/vorn.sock")));
    EXPECT_TRUE(directory.Remove());
    ::close(fd);

    EXPECT_FALSE(test::FileExists(m_root.file("moved/vorn.sock")));
    EXPECT_EQ(0600u, ModeOf(victim));
    EXPECT_EQ("keep", test::ReadFile(victim));
}

}  // namespace
}  // namespace vorn
