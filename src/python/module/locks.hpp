// The binding's mutex and lock, annotated for clang's thread-safety analysis (-Wthread-safety):
// a field marked QUARLO_GUARDED_BY(m) read or written without holding `m` fails the build of the
// free-threaded check (dev/ftcheck). Other compilers see a plain std::mutex.
//
// The rules every lock of the binding keeps:
// - held briefly, to copy, swap or move a value in or out; never across a wait;
// - never held while Python runs: no call into the interpreter, and no release of a Python
//   reference, under one of these locks (a release may run arbitrary code, and an attached thread
//   blocking on a lock that an attaching thread holds is a deadlock, with or without a GIL).
//   Take what must be released out of the guarded state and let it go after unlocking.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUARLO_TSA(x) __attribute__((x))
#else
#define QUARLO_TSA(x)
#endif

#define QUARLO_CAPABILITY(x) QUARLO_TSA(capability(x))
#define QUARLO_SCOPED_CAPABILITY QUARLO_TSA(scoped_lockable)
#define QUARLO_GUARDED_BY(x) QUARLO_TSA(guarded_by(x))
#define QUARLO_REQUIRES(...) QUARLO_TSA(requires_capability(__VA_ARGS__))
#define QUARLO_ACQUIRE(...) QUARLO_TSA(acquire_capability(__VA_ARGS__))
#define QUARLO_RELEASE(...) QUARLO_TSA(release_capability(__VA_ARGS__))
#define QUARLO_EXCLUDES(...) QUARLO_TSA(locks_excluded(__VA_ARGS__))

namespace quarlo::python {

class QUARLO_CAPABILITY("mutex") Mutex {
 public:
  void lock() QUARLO_ACQUIRE() { mutex_.lock(); }
  void unlock() QUARLO_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `mutex` for the scope's lifetime.
class QUARLO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QUARLO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() QUARLO_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace quarlo::python
