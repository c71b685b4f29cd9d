// A mutex that clang's thread-safety analysis (-Wthread-safety, on in every
// clang build) knows as a capability, and the scoped lock that holds it. A
// member declared VORN_GUARDED_BY(m_mutex) may then only be read or written
// with m_mutex held, and a function declared VORN_REQUIRES(m_mutex) only be
// called so: a forgotten lock fails the clang build instead of racing. Under
// GCC the annotations are empty and the types are std::mutex and
// std::unique_lock, unchanged.
//
// std::lock_guard and std::unique_lock are not annotated, so code that holds
// a vorn::Mutex takes it through MutexLock. A wait on a std::condition_variable
// passes lock.native(); the wait's predicate runs with the mutex held, which a
// lambda says with VORN_REQUIRES: [&]() VORN_REQUIRES(m_mutex) { ... }.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

#define VORN_CAPABILITY(name) VORN_THREAD_ANNOTATION(capability(name))
#define VORN_SCOPED_CAPABILITY VORN_THREAD_ANNOTATION(scoped_lockable)
#define VORN_GUARDED_BY(mutex) VORN_THREAD_ANNOTATION(guarded_by(mutex))
#define VORN_REQUIRES(...) VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VORN_EXCLUDES(...) VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VORN_ACQUIRE(...) VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORN_RELEASE(...) VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VORN_RETURN_CAPABILITY(x) VORN_THREAD_ANNOTATION(lock_returned(x))

namespace vorn {

class VORN_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VORN_ACQUIRE() { m_mutex.lock(); }
    void unlock() VORN_RELEASE() { m_mutex.unlock(); }

    // The mutex itself, for MutexLock; to the analysis it is this capability.
    std::mutex& native() VORN_RETURN_CAPABILITY(this) { return m_mutex; }

private:
    std::mutex m_mutex;
};

// Holds the mutex from construction to destruction, like std::lock_guard;
// Unlock and Lock let it go and take it again in between.
class VORN_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) VORN_ACQUIRE(mutex) : m_lock(mutex.native()) {}
    ~MutexLock() VORN_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() VORN_RELEASE() { m_lock.unlock(); }
    void Lock() VORN_ACQUIRE() { m_lock.lock(); }

    // For std::condition_variable's waits, which give the mutex up while
    // they sleep and hold it again when they return (and when they test
    // their predicate): to the analysis it stays held throughout.
    std::unique_lock<std::mutex>& native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace vorn
