#pragma once
// One run of a piece of work for all who ask for it at once: the first caller runs it, the others wait
// for its value without holding a thread. A probe that many browsers ask for together (a catalogue's
// health, say) then takes one blocking-pool thread, not one per request.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "util/runtime.hpp"

namespace qd {

template <class T>
class SingleFlight {
 public:
  // `make()` returns the Task<T> that computes the value; it is called only when no run is in flight.
  // A run that fails with an exception fails every caller that waited for it.
  template <class Make>
  Task<T> run(Make make) {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(mutex_);
      if (!flight_) {
        flight_ = std::make_shared<Flight>();
        leader = true;
      }
      flight = flight_;
    }
    if (!leader) {
      co_await flight->done.wait();
      if (flight->failure) std::rethrow_exception(flight->failure);
      co_return *flight->value;
    }
    try {
      Task<T> work = make();
      flight->value.emplace(co_await std::move(work));
    } catch (...) {
      flight->failure = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      flight_.reset();
    }
    flight->done.set();
    if (flight->failure) std::rethrow_exception(flight->failure);
    co_return *flight->value;
  }

 private:
  struct Flight {
    Latch done;
    std::optional<T> value;
    std::exception_ptr failure;
  };
  std::mutex mutex_;
  std::shared_ptr<Flight> flight_;
};

}  // namespace qd
