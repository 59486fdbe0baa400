// The lock of one shared recording store.
//
// A plain mutex with two additions. A scope that leaves by an exception while
// holding it poisons it: the store may be half-changed, so every later use
// fails with an internal invariant failure instead of reading it. Taking it
// again on the thread that already holds it is reported the same way instead
// of deadlocking (std::mutex does not allow recursion).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"

namespace vessa {

class StoreMutex {
 public:
  explicit StoreMutex(const char* what) : what_(what) {}
  StoreMutex(const StoreMutex&) = delete;
  StoreMutex& operator=(const StoreMutex&) = delete;

  void lock() {
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me)
      invariant_failure(std::string(what_) + " lock re-entered on the same thread");
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      invariant_failure(std::string(what_) + " lock poisoned");
    }
    owner_.store(me, std::memory_order_relaxed);
  }

  void unlock(bool poison) {
    if (poison) poisoned_ = true;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  const char* what_;
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  bool poisoned_ = false;  // guarded by mutex_
};

// Holds a StoreMutex for one scope; leaving the scope by an exception poisons it.
class StoreGuard {
 public:
  explicit StoreGuard(StoreMutex& m) : m_(&m), exceptions_(std::uncaught_exceptions()) {
    m.lock();
  }
  StoreGuard(StoreGuard&& o) noexcept
      : m_(std::exchange(o.m_, nullptr)), exceptions_(o.exceptions_) {}
  StoreGuard(const StoreGuard&) = delete;
  StoreGuard& operator=(const StoreGuard&) = delete;
  StoreGuard& operator=(StoreGuard&&) = delete;
  ~StoreGuard() {
    if (m_) m_->unlock(std::uncaught_exceptions() > exceptions_);
  }

 private:
  StoreMutex* m_;
  int exceptions_;
};

}  // namespace vessa
