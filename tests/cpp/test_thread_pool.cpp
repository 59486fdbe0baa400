#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/thread_pool.h"

namespace vessa {
namespace {

class PoolSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PoolSizes, RunsEveryIndexExactlyOnce) {
  ThreadPool pool(GetParam());
  for (std::size_t n : {0u, 1u, 2u, 7u, 64u, 1000u, 4097u}) {
    std::vector<std::atomic<int>> hits(n);
    pool.parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
  }
}

TEST_P(PoolSizes, ResultsDoNotDependOnTheWorkerCount) {
  // Each index writes only its own slot: the same vector for every pool.
  const std::size_t n = 513;
  std::vector<double> expected(n);
  for (std::size_t i = 0; i < n; ++i) expected[i] = static_cast<double>(i) * 0.5 + 1.0 / (i + 1);
  ThreadPool pool(GetParam());
  std::vector<double> out(n, -1.0);
  pool.parallel_for(n, [&](std::size_t i) { out[i] = static_cast<double>(i) * 0.5 + 1.0 / (i + 1); });
  EXPECT_EQ(out, expected);
}

TEST_P(PoolSizes, LowestFailingIndexWinsAndEveryIndexStillRuns) {
  ThreadPool pool(GetParam());
  const std::size_t n = 300;
  std::vector<std::atomic<int>> hits(n);
  try {
    pool.parallel_for(n, [&](std::size_t i) {
      hits[i].fetch_add(1);
      if (i == 250 || i == 17 || i == 199) throw std::runtime_error("task " + std::to_string(i));
    });
    FAIL() << "no exception carried to the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 17");
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1);
  // The pool keeps working after a failed call.
  std::atomic<std::size_t> sum{0};
  pool.parallel_for(100, [&](std::size_t i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), 4950u);
}

TEST_P(PoolSizes, NestedCallsRunInline) {
  ThreadPool pool(GetParam());
  const std::size_t n = 40, m = 30;
  std::vector<std::atomic<int>> hits(n * m);
  std::atomic<int> outside_task{0};
  pool.parallel_for(n, [&](std::size_t i) {
    if (!ThreadPool::in_task()) outside_task.fetch_add(1);
    const std::thread::id self = std::this_thread::get_id();
    pool.parallel_for(m, [&](std::size_t j) {
      // A nested call stays on the thread that made it.
      if (std::this_thread::get_id() != self) outside_task.fetch_add(1000);
      hits[i * m + j].fetch_add(1);
    });
  });
  EXPECT_EQ(outside_task.load(), 0);
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_FALSE(ThreadPool::in_task());
}

INSTANTIATE_TEST_SUITE_P(Workers, PoolSizes, ::testing::Values(1u, 2u, 3u, 4u, 8u));

TEST(ThreadPool, OneIndexAndOneWorkerRunOnTheCallingThread) {
  const std::thread::id self = std::this_thread::get_id();
  ThreadPool wide(4);
  std::thread::id seen;
  wide.parallel_for(1, [&](std::size_t) { seen = std::this_thread::get_id(); });
  EXPECT_EQ(seen, self);
  ThreadPool single(1);
  EXPECT_EQ(single.workers(), 1u);
  std::vector<std::size_t> order;
  single.parallel_for(5, [&](std::size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), self);
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(ThreadPool, AThreadEndedInsideATaskEnds) {
  // pthread_exit unwinds the thread through the pool's catch-all, which lets
  // the end go on: the later indices and the caller's next line never run,
  // and the process does not abort.
  ThreadPool pool(1);
  std::vector<std::size_t> ran;
  bool after = false;
  std::thread t([&] {
    pool.parallel_for(3, [&](std::size_t i) {
      ran.push_back(i);
      if (i == 1) pthread_exit(nullptr);
    });
    after = true;
  });
  t.join();
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(after);
}

TEST(ThreadPool, UnequalTasksAreSharedOut) {
  // One very slow index must not hold back the others on the same worker:
  // with dynamic hand-out the remaining indices go to the other threads.
  ThreadPool pool(4);
  if (pool.workers() < 2) GTEST_SKIP() << "no background threads";
  std::atomic<int> done_while_slow{0};
  std::atomic<bool> slow_running{false}, slow_done{false};
  pool.parallel_for(64, [&](std::size_t i) {
    if (i == 0) {
      slow_running = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      slow_done = true;
    } else {
      // Index 0 is handed out first; wait (bounded) until it has started so
      // that a loaded machine cannot finish the rest before it begins.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!slow_running && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      if (slow_running && !slow_done) done_while_slow.fetch_add(1);
    }
  });
  EXPECT_GT(done_while_slow.load(), 0);
}

TEST(ThreadPool, CallersOnSeveralThreadsAreServedInTurn) {
  ThreadPool pool(3);
  std::vector<std::thread> callers;
  std::atomic<std::size_t> total{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int rep = 0; rep < 20; ++rep)
        pool.parallel_for(50, [&](std::size_t i) { total.fetch_add(i + 1); });
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 4u * 20u * 1275u);
}

TEST(ThreadPool, WorkerCountFromTheEnvironment) {
  const char* old = std::getenv("VESSA_NUM_THREADS");
  const std::string saved = old ? old : "";
  setenv("VESSA_NUM_THREADS", "3", 1);
  EXPECT_EQ(configured_worker_count(), 3u);
  unsetenv("VESSA_NUM_THREADS");
  const std::size_t fallback = configured_worker_count();
  EXPECT_GE(fallback, 1u);
  // Anything but a positive decimal integer falls back to the processors.
  for (const char* bad : {"0", "-2", "abc", "3x", "", " 4", "99999999999999999999999"}) {
    setenv("VESSA_NUM_THREADS", bad, 1);
    EXPECT_EQ(configured_worker_count(), fallback) << "'" << bad << "'";
  }
  if (old) setenv("VESSA_NUM_THREADS", saved.c_str(), 1);
  else unsetenv("VESSA_NUM_THREADS");
}

TEST(ThreadPool, GlobalPoolIsBuiltOnceAndRebuiltInAForkedChild) {
  ThreadPool& pool = global_thread_pool();
  EXPECT_EQ(&pool, &global_thread_pool());
  std::atomic<std::size_t> sum{0};
  pool.parallel_for(200, [&](std::size_t i) { sum.fetch_add(i); });
  ASSERT_EQ(sum.load(), 19900u);

#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork of a threaded process is not checked under ThreadSanitizer";
#else
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's workers are gone here; a pool built for the child runs.
    ThreadPool& fresh = global_thread_pool();
    std::vector<int> hits(1000, 0);
    fresh.parallel_for(hits.size(), [&](std::size_t i) { hits[i] += 1; });
    const bool ok = std::accumulate(hits.begin(), hits.end(), 0) == 1000;
    _exit(ok ? 0 : 3);
  }
  int status = 0;
  // A child stuck waiting on the parent's threads would hang: give it a
  // generous deadline and kill it then.
  for (int waited = 0; waited < 200; ++waited) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waited == 199) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "forked child did not finish";
    }
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool is untouched.
  EXPECT_EQ(&pool, &global_thread_pool());
#endif
}

}  // namespace
}  // namespace vessa
