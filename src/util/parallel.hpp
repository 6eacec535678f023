#pragma once
// Work over many independent items (run folders, mostly) spread over a few threads when there is
// enough of it: reading and looking at files is what such loops wait on, and the system serves those
// side by side.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qd {

// Calls `work(i)` once for each i in [0, count), on up to `max_threads` threads (this one included),
// one thread per `per_thread` items. Items are taken in order but finish in any order, so `work` must
// touch only what belongs to its item. The first exception thrown stops the handing out of items and
// is rethrown here once every thread has stopped.
template <class Work>
void parallel_for_each_index(size_t count, size_t per_thread, unsigned max_threads, Work&& work) {
  const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::clamp<size_t>(count / std::max<size_t>(per_thread, 1), 1,
                                            std::min<size_t>(std::max(1u, max_threads), hardware));
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto run = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next.store(count, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
  run();
  for (auto& h : helpers) h.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qd
