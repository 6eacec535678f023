#pragma once
// Waiting in a test for the condition it needs, never for a fixed time: the condition is polled until
// it holds or the bound passes, and the bound is widened as much as the build slows programs down.
#include <chrono>
#include <functional>
#include <thread>

#include "test_support.hpp"

namespace qd::test {

// `limit` times build_slowdown().
inline std::chrono::milliseconds widened(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(limit.count() * build_slowdown()));
}

// Polls `done` every few milliseconds until it holds or the widened `limit` passed; whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + widened(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qd::test
