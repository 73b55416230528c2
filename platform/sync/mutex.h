#pragma once
// The critical-section wrapper and its scope guard. A critical section may be re-entered by the
// thread that holds it, so the mutex is recursive.
#include <mutex>

namespace Project::Tools {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }
  bool TryLock() { return m_mutex.try_lock(); }
  std::recursive_mutex& Native() { return m_mutex; }

 private:
  std::recursive_mutex m_mutex;
};

// Enters the mutex for its lifetime; never leaves a mutex it did not enter.
class ScopedLock {
 public:
  explicit ScopedLock(Mutex& mutex) : m_mutex(&mutex) { m_mutex->Lock(); }
  explicit ScopedLock(Mutex* mutex) : m_mutex(mutex) {
    if (m_mutex) m_mutex->Lock();
  }
  ~ScopedLock() {
    if (m_mutex) m_mutex->Unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Mutex* m_mutex;
};

}  // namespace Project::Tools
