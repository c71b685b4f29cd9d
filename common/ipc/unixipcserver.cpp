#include "common/ipc/unixipcserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/errnotext.h"
#include "common/ipc/ipcmessage.h"
#include "common/ipc/listensocket.h"
#include "common/ipc/socketdirectory.h"
#include "common/log/logratelimit.h"
#include "common/log/vornlogger.h"
#include "common/sys/processstop.h"
#include "common/textescape.h"

namespace vorn {

namespace {

// Packets read from one connection before the thread turns to the others: a
// client that sends without pause cannot starve the rest.
constexpr int kReadsPerTurn = 16;
// Connections accepted before the thread turns to the others: a user who
// connects again the moment each refusal arrives cannot keep it accepting.
constexpr int kAcceptsPerTurn = 64;

// The connection whose packet this thread is handing to the callback, if
// any: an answer the callback queues for it needs no wake-up, since the
// server thread sends what is queued for a connection right after reading it.
thread_local const void* tl_readingServer = nullptr;
thread_local uint64_t tl_readingClient = 0;

std::runtime_error Failure(const std::string& path, const std::string& what, int error) {
    return std::runtime_error("local socket " + EscapeUntrusted(path) + ": " + what + ": " +
                              ErrnoText(error));
}

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path) ||
        path.find('\0') != std::string::npos) {
        throw std::invalid_argument("local socket path is empty or too long: " +
                                    EscapeUntrusted(path));
    }
    path.copy(address.sun_path, path.size());
    return address;
}

}  // namespace

CUnixIpcServer::CUnixIpcServer(const std::string& path, MsgCallback callback, Clock clock)
    : m_path(path),
      m_callback(std::move(callback)),
      m_clock(std::move(clock)),
      m_slots(kMaxClients, kMaxClientsPerUid, kReservedClients, {0, ::geteuid()}) {
    if (!m_callback || !m_clock) {
        throw std::invalid_argument("callback or clock function is null");
    }
    (void)AddressOf(path);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        throw Failure(path, "eventfd", errno);
    }
    m_listenFd = TakeUnixListenSocket(path);
    if (m_listenFd >= 0) {
        const int flags = ::fcntl(m_listenFd, F_GETFL);
        (void)::fcntl(m_listenFd, F_SETFL, flags | O_NONBLOCK);
    } else {
        try {
            bindPath();
        } catch (...) {
            ::close(m_wakeFd);
            throw;
        }
    }
    try {
        m_thread = std::thread(&CUnixIpcServer::run, this);
    } catch (const std::exception& e) {
        ::close(m_listenFd);
        ::close(m_wakeFd);
        if (m_boundHere) {
            (void)m_directory->Remove();
        }
        throw std::runtime_error(std::string("local socket thread: ") + e.what());
    }
    VORN_LOG_DEBUG("Serving local clients on %s", EscapeUntrusted(m_path).c_str());
}

CUnixIpcServer::~CUnixIpcServer() {
    {
        MutexLock lock(m_mutex);
        m_stopping = true;
    }
    const uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (auto& entry : m_clients) {
        ::close(entry.second.fd);
    }
    m_clients.clear();
    // Only our own socket: an agent started after this one was declared dead
    // may have replaced it already, and then the file is another.
    struct stat info {};
    if (m_boundHere && m_directory->Stat(info) && info.st_dev == m_boundDev &&
        info.st_ino == m_boundIno) {
        (void)m_directory->Remove();
    }
    ::close(m_listenFd);
    ::close(m_wakeFd);
}

void CUnixIpcServer::bindPath() {
    // Opened and checked once; from here on only through its descriptor, so
    // a directory of the path renamed in the meantime changes nothing.
    m_directory = std::make_unique<CSocketDirectory>(m_path, ::geteuid());
    const sockaddr_un& address = m_directory->Address();

    m_listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0) {
        throw Failure(m_path, "socket", errno);
    }
    auto fail = [this](const std::string& what, int error) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return Failure(m_path, what, error);
    };

    struct stat info {};
    if (m_directory->Stat(info)) {
        if (!S_ISSOCK(info.st_mode)) {
            throw fail("a file that is not a socket is in the way", EEXIST);
        }
        // A socket nobody accepts on is what a dead agent leaves behind; one
        // that answers belongs to a running agent and is kept.
        const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool live =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (live) {
            throw fail("another agent serves it", EADDRINUSE);
        }
        if (!m_directory->Remove() && errno != ENOENT) {
            throw fail("cannot remove the stale socket", errno);
        }
    }
    if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw fail("bind", errno);
    }
    m_boundHere = true;
    if (m_directory->Stat(info)) {
        m_boundDev = info.st_dev;
        m_boundIno = info.st_ino;
    }
    if (!m_directory->Chmod(0666) || ::listen(m_listenFd, SOMAXCONN) != 0) {
        const int error = errno;
        (void)m_directory->Remove();
        m_boundHere = false;
        throw fail("cannot open it to local clients", error);
    }
}

bool CUnixIpcServer::SendAsync(uint64_t clientId, const std::string& message) {
    {
        MutexLock lock(m_mutex);
        auto it = m_clients.find(clientId);
        if (it == m_clients.end() || m_stopping) {
            return false;
        }
        it->second.answers.push_back(message);
        // Every answer owed goes out at once (the agent answers all of a
        // connection's requests together), so none is owed any more.
        it->second.owed = false;
    }
    if (tl_readingServer == this && tl_readingClient == clientId) {
        // Answered from inside the callback for the packet being read: the
        // server thread flushes this connection next, without polling.
        return true;
    }
    const uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
    return true;
}

void CUnixIpcServer::run() {
    try {
        std::vector<pollfd> fds;
        std::vector<uint64_t> ids;
        for (;;) {
            const int timeout = closeIdleClients();
            fds.clear();
            ids.clear();
            fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
            {
                MutexLock lock(m_mutex);
                if (m_stopping) {
                    return;
                }
                // Always read, full or not: a client beyond its share is
                // told so at once instead of waiting in the backlog.
                fds.push_back(pollfd{m_listenFd, POLLIN, 0});
                for (const auto& entry : m_clients) {
                    // Once a client has shut its sending side the socket stays
                    // readable (end of file); only its answers and its hang-up
                    // matter then.
                    short events = entry.second.readShut ? 0 : POLLIN;
                    if (!entry.second.answers.empty()) {
                        events |= POLLOUT;
                    }
                    fds.push_back(pollfd{entry.second.fd, events, 0});
                    ids.push_back(entry.first);
                }
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::runtime_error(std::string("poll: ") + ErrnoText(errno));
            }
            if (fds[0].revents != 0) {
                uint64_t count = 0;
                (void)!::read(m_wakeFd, &count, sizeof count);
            }
            // Idle connections go first, so a newcomer finds their slots.
            (void)closeIdleClients();
            if ((fds[1].revents & POLLIN) != 0) {
                acceptClients();
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                const uint64_t id = ids[i - 2];
                Connection* connection = nullptr;
                {
                    MutexLock lock(m_mutex);
                    auto it = m_clients.find(id);
                    connection = it == m_clients.end() ? nullptr : &it->second;
                }
                // Only this thread erases entries, so the pointer stays valid.
                if (connection == nullptr) {
                    continue;
                }
                bool keep = true;
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    keep = readClient(*connection);
                }
                // Both sides shut: the client has gone and can take no
                // answer (a client that shut only its sending side is kept).
                if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) {
                    keep = false;
                }
                // Answers queued while polling, or just now by the callback.
                if (keep) {
                    keep = flushClient(*connection);
                }
                if (!keep) {
                    closeClient(id);
                }
            }
        }
    } catch (const std::exception& e) {
        EndProcessAfterThreadFailure("local IPC", e.what());
    }
}

void CUnixIpcServer::acceptClients() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Until the kernel names the user, the lines are charged to all the
        // clients it cannot name.
        std::optional<LogClientScope> charged;
        charged.emplace(LogClient::Unidentified());
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != ECONNABORTED) {
                VORN_LOG_LIMITED_ERROR("Failed to accept a local client: %s",
                                       ErrnoText(errno).c_str());
            }
            return;
        }
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            VORN_LOG_LIMITED_ERROR("Failed to get a local client's credentials: %s",
                                   ErrnoText(errno).c_str());
            ::close(fd);
            continue;
        }
        charged.reset();
        charged.emplace(LogClient::Uid(credentials.uid));
        if (!m_slots.Take(credentials.uid)) {
            VORN_LOG_LIMITED_WARNING(
                "Refused local client uid %u pid %d: its user holds its share of the "
                "connections (%zu connected)",
                static_cast<unsigned>(credentials.uid), static_cast<int>(credentials.pid),
                m_slots.Held());
            // One packet the client can recognise; it does not wait for it.
            (void)::send(fd, kLocalBusyPacket, sizeof kLocalBusyPacket,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
            ::close(fd);
            continue;
        }
        Connection connection;
        connection.fd = fd;
        connection.client = LocalClient{m_nextId++, credentials.uid, credentials.pid};
        connection.lastActivity = m_clock();
        VORN_LOG_LIMITED_DEBUG("Local client connected: uid %u pid %d",
                               static_cast<unsigned>(credentials.uid),
                               static_cast<int>(credentials.pid));
        MutexLock lock(m_mutex);
        m_clients.emplace(connection.client.id, std::move(connection));
    }
}

bool CUnixIpcServer::readClient(Connection& connection) {
    const LogClientScope charged(LogClient::Uid(connection.client.uid));
    char buffer[kIpcMaxMessageSize];
    for (int i = 0; i < kReadsPerTurn; ++i) {
        // MSG_TRUNC: the packet's real length, so one longer than the buffer
        // is recognised, as on the datagram endpoint.
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        if (n == 0) {
            // The client shut its sending side: it may still be waiting
            // for the answers to what it sent before.
            connection.readShut = true;
            return true;
        }
        connection.lastActivity = m_clock();
        if (static_cast<size_t>(n) > sizeof buffer) {
            VORN_LOG_LIMITED_ERROR("Local client uid %u pid %d sent %zd bytes, more than %zu",
                                   static_cast<unsigned>(connection.client.uid),
                                   static_cast<int>(connection.client.pid), n, sizeof buffer);
            continue;
        }
        // Marked owed before the callback, so that an answer queued while
        // it runs (which clears the mark) is not followed by a stale mark.
        bool owedBefore = false;
        {
            MutexLock lock(m_mutex);
            owedBefore = connection.owed;
            connection.owed = true;
        }
        bool owes = false;
        tl_readingServer = this;
        tl_readingClient = connection.client.id;
        try {
            owes = m_callback(std::string(buffer, static_cast<size_t>(n)), connection.client);
        } catch (const std::exception& e) {
            VORN_LOG_LIMITED_ERROR("Exception while handling a local request: %s", e.what());
        }
        tl_readingServer = nullptr;
        if (!owes) {
            MutexLock lock(m_mutex);
            if (connection.owed) {
                connection.owed = owedBefore;
            }
        }
    }
    return true;
}

bool CUnixIpcServer::flushClient(Connection& connection) {
    std::vector<std::string> answers;
    {
        MutexLock lock(m_mutex);
        answers.swap(connection.answers);
    }
    size_t sent = 0;
    for (; sent < answers.size(); ++sent) {
        const std::string& answer = answers[sent];
        if (::send(connection.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            return false;  // the client has gone
        }
        connection.lastActivity = m_clock();
    }
    if (sent == answers.size()) {
        return true;
    }
    MutexLock lock(m_mutex);
    // Put back what the client has not taken yet, ahead of anything newer.
    answers.erase(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(sent));
    answers.insert(answers.end(), connection.answers.begin(), connection.answers.end());
    connection.answers.swap(answers);
    if (connection.answers.size() > kMaxQueuedAnswers) {
        const LogClientScope charged(LogClient::Uid(connection.client.uid));
        VORN_LOG_LIMITED_WARNING(
            "Disconnected local client uid %u pid %d: it does not read its "
            "answers",
            static_cast<unsigned>(connection.client.uid), static_cast<int>(connection.client.pid));
        return false;
    }
    return true;
}

void CUnixIpcServer::closeClient(uint64_t id) {
    MutexLock lock(m_mutex);
    auto it = m_clients.find(id);
    if (it != m_clients.end()) {
        m_slots.Release(it->second.client.uid);
        ::close(it->second.fd);
        m_clients.erase(it);
    }
}

int CUnixIpcServer::closeIdleClients() {
    const auto now = m_clock();
    auto next = std::chrono::steady_clock::duration::max();
    MutexLock lock(m_mutex);
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        Connection& connection = it->second;
        if (connection.owed || !connection.answers.empty()) {
            ++it;
            continue;
        }
        const auto idle = now - connection.lastActivity;
        if (connection.readShut || idle >= kIdleTimeout) {
            if (!connection.readShut) {
                const LogClientScope charged(LogClient::Uid(connection.client.uid));
                VORN_LOG_LIMITED_DEBUG("Closed idle local client uid %u pid %d",
                                       static_cast<unsigned>(connection.client.uid),
                                       static_cast<int>(connection.client.pid));
            }
            m_slots.Release(connection.client.uid);
            ::close(connection.fd);
            it = m_clients.erase(it);
            continue;
        }
        next = std::min(next, kIdleTimeout - idle);
        ++it;
    }
    if (next == std::chrono::steady_clock::duration::max()) {
        return -1;
    }
    // Rounded up, so the wake-up does not come a moment early and spin.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next).count());
}

}  // namespace vorn
