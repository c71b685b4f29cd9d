// The agent's authenticated local endpoint: a Unix sequential-packet socket
// (default /run/vorn/vorn.sock) that speaks the same two-byte request and
// four-byte answer as the loopback datagram endpoint.
//
// Unlike a UDP answer, which any local user can forge, every packet here
// travels on a connection whose ends the kernel names: a client learns the
// agent's uid from SO_PEERCRED before it sends, and the agent learns each
// client's uid and pid when it accepts. Nobody else can read a request or
// inject an answer on that connection.
//
// Threading: one server thread owns the listening socket and every
// connection; it accepts, reads, and performs every send. The callback runs on
// it, one packet at a time. Other threads only queue answers (SendAsync),
// which wake the thread through an eventfd; the destructor wakes it the same
// way and joins it. Nothing the thread does blocks: every socket is
// non-blocking, so a client that never reads its answers is disconnected
// instead of holding anyone up.
//
// Slots: no user can lock another out. Each user other than root and the
// agent's own holds at most kMaxClientsPerUid connections, kMaxClients
// together; root and the agent's user draw from a reserve of their own
// (see CConnectionSlots). A connection that has sent nothing for kIdleTimeout,
// and is owed no answer, is closed. The listener is read even when every slot
// is taken: a connection beyond its share is accepted, sent kLocalBusyPacket
// and closed at once, so nobody is left waiting in the kernel's backlog.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/ipc/connectionslots.h"
#include "common/sys/annotatedmutex.h"

namespace vorn {

class CSocketDirectory;

// Where the agent's trusted local socket lives unless told otherwise.
constexpr const char* kLocalSocketPath = "/run/vorn/vorn.sock";

// The one packet a connection refused for want of a slot receives before it
// is closed: message type 3, which no request or answer uses, so a client
// can tell "too many connections" from an agent that stopped.
constexpr char kLocalBusyPacket[] = {3, 0};

// Who is on the other end of an accepted connection, as the kernel reports
// it. 'id' is never reused within a process, so an answer for a client that
// has gone cannot reach a later one that got the same descriptor.
struct LocalClient {
    uint64_t id = 0;
    uid_t uid = 0;
    pid_t pid = 0;
};

class CUnixIpcServer {
public:
    // Handles one packet; returns whether an answer is owed for it (one that
    // will come later through SendAsync). A connection owed an answer is
    // never closed for being idle.
    using MsgCallback = std::function<bool(const std::string&, const LocalClient&)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Connections of users other than root and the agent's own, together.
    // One beyond a share is accepted and closed at once, so a user who opens
    // thousands cannot exhaust the agent's descriptors or its memory.
    static constexpr size_t kMaxClients = 256;
    // The share of one such user.
    static constexpr size_t kMaxClientsPerUid = 16;
    // Connections of root and the agent's user, beside kMaxClients.
    static constexpr size_t kReservedClients = 64;
    // How long a connection may send nothing while it is owed no answer.
    static constexpr std::chrono::seconds kIdleTimeout{5};
    // Answers queued for one connection and not yet taken by its client;
    // beyond it the client is disconnected.
    static constexpr size_t kMaxQueuedAnswers = 64;

    // Serves 'path': takes the socket the service manager passed for it, or
    // else binds it and makes it 0666, so that every local user may ask. The
    // path is checked and its directory opened (and created 0755 when
    // missing) as CSocketDirectory says; the stale socket of a dead agent is
    // replaced, a live one is not. Returns
    // once the thread serves. Throws std::invalid_argument for an empty
    // callback or a path too long for a socket address, std::runtime_error
    // with a text naming the path and the reason otherwise. 'clock' measures
    // idleness (tests pass a fake one; the thread looks at it again whenever
    // a socket wakes it).
    CUnixIpcServer(const std::string& path, MsgCallback callback,
                   Clock clock = std::chrono::steady_clock::now);
    // Stops and joins the thread, closes every connection and, when this
    // process bound the path, removes it. Not from inside the callback.
    ~CUnixIpcServer();

    CUnixIpcServer(const CUnixIpcServer&) = delete;
    CUnixIpcServer& operator=(const CUnixIpcServer&) = delete;

    // Queues 'message' for the client with this id and returns at once. False
    // when the client is not connected any more (its answer is dropped). Any
    // thread, including the callback; an answer the callback queues for the
    // client whose packet it handles goes out as soon as it returns, without
    // waking the server thread through its event descriptor.
    bool SendAsync(uint64_t clientId, const std::string& message);

    const std::string& Path() const { return m_path; }

private:
    struct Connection {
        int fd = -1;
        LocalClient client;
        std::vector<std::string> answers;  // oldest first; guarded by m_mutex
        bool owed = false;                 // an answer is to come; guarded by m_mutex
        // Server thread only: when it last sent or was sent something, and
        // whether it has shut its sending side (it may still be owed answers).
        std::chrono::steady_clock::time_point lastActivity;
        bool readShut = false;
    };

    void bindPath();
    void run();
    void acceptClients();
    // Reads what one connection sent; false when it is to be closed.
    bool readClient(Connection& connection);
    // Sends what is queued; false when the connection is to be closed.
    bool flushClient(Connection& connection);
    void closeClient(uint64_t id);
    // Closes the connections idle for kIdleTimeout, and those that have shut
    // their sending side and are owed nothing more; returns the time until
    // the next one may become idle (-1: none can).
    int closeIdleClients();

    std::string m_path;
    MsgCallback m_callback;
    Clock m_clock;
    CConnectionSlots m_slots;  // server thread only
    // The checked directory of a socket bound here; null for a passed one.
    std::unique_ptr<CSocketDirectory> m_directory;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    bool m_boundHere = false;
    dev_t m_boundDev = 0;  // the socket file this process created
    ino_t m_boundIno = 0;
    uint64_t m_nextId = 1;  // server thread only
    Mutex m_mutex;
    std::unordered_map<uint64_t, Connection> m_clients VORN_GUARDED_BY(m_mutex);
    bool m_stopping VORN_GUARDED_BY(m_mutex) = false;
    std::thread m_thread;
};

}  // namespace vorn
