#include "kernels/thread_pool.h"

#include "common/thread_end.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

namespace vessa {
namespace {

thread_local int t_task_depth = 0;

struct TaskDepth {
  TaskDepth() { ++t_task_depth; }
  ~TaskDepth() { --t_task_depth; }
  TaskDepth(const TaskDepth&) = delete;
  TaskDepth& operator=(const TaskDepth&) = delete;
};

// How long a thread watches for a change before it sleeps on a condition
// variable: about what waking a sleeping thread costs on a busy or virtual
// machine, so watching never costs much more than sleeping would.
constexpr auto kSpinFor = std::chrono::microseconds(100);

template <class Done>
void spin_until(Done&& done) {
  const auto give_up = std::chrono::steady_clock::now() + kSpinFor;
  for (unsigned i = 1;; ++i) {
    if (done()) return;
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= give_up) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// Blocks of indices per participant: small enough for the counter to even
// out unequal tasks, large enough that cheap tasks do not all meet at it.
constexpr std::size_t kBlocksPerWorker = 16;

std::size_t parse_positive(const char* text) {
  if (!text || !*text) return 0;
  std::size_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    const std::size_t digit = static_cast<std::size_t>(*p - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The process-wide pool and the pid it was built in. The mutex is taken by
// the fork handlers, so a child never inherits it locked.
std::mutex g_pool_mutex;
std::atomic<ThreadPool*> g_pool{nullptr};
std::atomic<pid_t> g_pool_pid{0};
std::once_flag g_atfork_once;

void before_fork() { g_pool_mutex.lock(); }
void after_fork_parent() { g_pool_mutex.unlock(); }
void after_fork_child() {
  // The parent's threads do not exist here; its pool is abandoned (its
  // locks may be held by threads that are gone) and the next use builds a
  // new one.
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_pool_pid.store(0, std::memory_order_relaxed);
  g_pool_mutex.unlock();
}

}  // namespace

ThreadPool::ThreadPool(std::size_t workers) {
  if (workers < 1) workers = 1;
  threads_.reserve(workers - 1);
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error&) {
      break;  // run with the threads that did start
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool ThreadPool::in_task() { return t_task_depth > 0; }

void ThreadPool::work_on(Job& job) {
  TaskDepth depth;
  for (;;) {
    const std::size_t begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
    if (begin >= job.n) return;
    const std::size_t end = job.n - begin < job.grain ? job.n : begin + job.grain;
    for (std::size_t i = begin; i < end; ++i) {
      try {
        job.fn(job.ctx, i);
      } catch (...) {
        pass_thread_end();
        std::lock_guard<std::mutex> lock(job.error_mutex);
        if (!job.error || i < job.error_index) {
          job.error = std::current_exception();
          job.error_index = i;
        }
      }
    }
  }
}

void ThreadPool::worker_loop() {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (generation_.load(std::memory_order_relaxed) == seen && !stopping_) {
      // Jobs often come in quick succession (the phases of one tick, ticks
      // run back to back); a thread that went to sleep takes far longer to
      // wake than such a gap, so it watches for the next job for a while
      // first.
      lock.unlock();
      spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; });
      lock.lock();
    }
    work_cv_.wait(lock, [&] {
      return stopping_ || generation_.load(std::memory_order_relaxed) != seen;
    });
    if (stopping_) return;
    seen = generation_.load(std::memory_order_relaxed);
    Job* job = job_;
    if (!job) continue;  // woke after the job was already finished
    busy_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    work_on(*job);
    lock.lock();
    if (busy_.fetch_sub(1, std::memory_order_release) == 1) done_cv_.notify_all();
  }
}

void ThreadPool::run_indexed(std::size_t n, RawTask fn, void* ctx) {
  if (n == 0) return;
  if (n == 1 || threads_.empty() || in_task()) {
    // In order on this thread, with the same rules as the shared form:
    // every index runs, the first (lowest) failure is rethrown.
    TaskDepth depth;
    std::exception_ptr error;
    for (std::size_t i = 0; i < n; ++i) {
      try {
        fn(ctx, i);
      } catch (...) {
        pass_thread_end();
        if (!error) error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
    return;
  }
  std::lock_guard<std::mutex> submit(submit_mutex_);
  Job job;
  job.fn = fn;
  job.ctx = ctx;
  job.n = n;
  const std::size_t blocks = workers() * kBlocksPerWorker;
  job.grain = n / blocks > 1 ? n / blocks : 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    generation_.fetch_add(1, std::memory_order_release);
  }
  work_cv_.notify_all();
  work_on(job);
  {
    // Every index is claimed now; no thread joins any more. Wait for the
    // threads still running one, watching first (they are about to finish),
    // then asleep.
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = nullptr;
    lock.unlock();
    spin_until([&] { return busy_.load(std::memory_order_acquire) == 0; });
    lock.lock();
    done_cv_.wait(lock, [&] { return busy_.load(std::memory_order_relaxed) == 0; });
  }
  if (job.error) std::rethrow_exception(job.error);
}

std::size_t configured_worker_count() {
  if (std::size_t n = parse_positive(std::getenv("VESSA_NUM_THREADS"))) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

ThreadPool& global_thread_pool() {
  std::call_once(g_atfork_once,
                 [] { pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child); });
  ThreadPool* pool = g_pool.load(std::memory_order_acquire);
  const pid_t pid = getpid();
  if (pool && g_pool_pid.load(std::memory_order_acquire) == pid) return *pool;
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  pool = g_pool.load(std::memory_order_relaxed);
  if (!pool || g_pool_pid.load(std::memory_order_relaxed) != pid) {
    // Never deleted: its threads live until the process ends.
    pool = new ThreadPool(configured_worker_count());
    g_pool.store(pool, std::memory_order_release);
    g_pool_pid.store(pid, std::memory_order_release);
  }
  return *pool;
}

}  // namespace vessa
