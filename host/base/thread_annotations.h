#pragma once
// Clang's thread-safety analysis for the host's few locks: a mutex that is
// a capability, a scoped lock, and the attributes that say which data a
// lock guards. Built with clang and -Wthread-safety, a field used without
// its lock is a compile error; other compilers ignore the attributes.

#include <mutex>

#if defined(__clang__)
#define TEPLOTA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TEPLOTA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TEPLOTA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TEPLOTA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TEPLOTA_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) TEPLOTA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TEPLOTA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TEPLOTA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TEPLOTA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

namespace host {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace host
