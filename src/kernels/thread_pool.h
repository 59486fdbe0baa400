// A data-parallel thread pool for indexed work: run task(i) for every i in
// [0, n) exactly once and return when all are done.
//
// The spatial session uses it to run the per-deme lifecycles of one tick.
// Deme costs differ (empty demes are cheap, crowded ones are not), so the
// indices are handed out dynamically: every participant claims the next
// small block of indices from a shared counter until none is left. The
// calling thread takes part, so a pool of W workers keeps W - 1 background
// threads.
//
// Between jobs the background threads first watch for the next one for about
// 100 microseconds and only then sleep, and the caller watches the same way
// for the last running task: waking a sleeping thread costs more than that
// on a loaded or virtual machine, and the phases of one tick follow each
// other closely.
//
// Which thread runs which index is not fixed, so a task must write only what
// belongs to its own index; results then do not depend on the worker count.
//
// Inline cases: n <= 1, a pool of one worker, and a call made from inside a
// task (a nested call) run every index on the calling thread, in order.
//
// An exception thrown by a task does not stop the other indices; when all
// have run, the exception of the lowest failing index is rethrown on the
// calling thread. Nothing escapes on a worker thread.
//
// The process-wide pool (`global_thread_pool`) starts on first use with
// `VESSA_NUM_THREADS` workers when that environment variable holds a
// positive integer, else one per logical processor the process may run on
// (its affinity mask), at least 1. After `fork()` the child has none of the
// parent's threads: the child's first use builds a new pool (the parent's
// pool object is abandoned, never waited on). The pool is never destroyed,
// so process exit and interpreter finalisation never join its threads.
//
// Nothing here touches Python, and no task may run Python code: a thread
// inside Python code can be ended by the interpreter at exit, and a task's
// thread must finish its job (the job lives on the caller's stack while the
// workers read it). A spatial tick whose program holds Python callables runs
// its demes in order on the calling thread instead. Should a thread be ended
// inside a task anyway, the catch-alls let that end go on
// (`pass_thread_end`): swallowing it would abort the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vessa {

class ThreadPool {
 public:
  // A pool of `workers` participants (at least 1): the caller plus
  // `workers - 1` background threads. Threads that cannot be started are
  // left out; `workers()` tells how many took part in the end.
  explicit ThreadPool(std::size_t workers);
  // Joins the background threads. The process-wide pool never runs this.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t workers() const { return threads_.size() + 1; }

  // Runs task(i) for every i in [0, n), blocking until all are done. Calls
  // from several threads at once are served one after the other.
  template <class F>
  void parallel_for(std::size_t n, F&& task) {
    using Fn = std::remove_reference_t<F>;
    run_indexed(n, [](void* ctx, std::size_t i) { (*static_cast<Fn*>(ctx))(i); },
                static_cast<void*>(&task));
  }

  // True on a thread while it runs a task of any pool.
  static bool in_task();

 private:
  using RawTask = void (*)(void* ctx, std::size_t index);

  struct Job {
    RawTask fn = nullptr;
    void* ctx = nullptr;
    std::size_t n = 0;
    std::size_t grain = 1;
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::size_t error_index = 0;
    std::exception_ptr error;
  };

  void run_indexed(std::size_t n, RawTask fn, void* ctx);
  static void work_on(Job& job);
  void worker_loop();

  std::mutex submit_mutex_;  // one job at a time
  std::mutex mutex_;         // guards job_, generation_, busy_, stopping_
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  Job* job_ = nullptr;
  // Both changed under mutex_ only; read without it by threads watching for
  // a change before they sleep.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::size_t> busy_{0};  // background threads inside the current job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The worker count the process-wide pool starts with: `VESSA_NUM_THREADS`
// when it is a positive integer (decimal digits only), else the processors
// of the affinity mask, else the hardware concurrency, at least 1.
std::size_t configured_worker_count();

// The process-wide pool, started on first use (rebuilt in a forked child).
ThreadPool& global_thread_pool();

}  // namespace vessa
