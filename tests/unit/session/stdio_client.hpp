#pragma once
// The application under `--stdio`, driven the way the interface drives it: commands with numbered
// replies, and the bus events it pushes, read as they come.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/json.hpp"

namespace qd::test {

class StdioApp {
 public:
  StdioApp(const std::filesystem::path& home, const std::vector<std::string>& env) : app_(home, env) {}

  // Sends a command; its request id.
  int send(const std::string& cmd, const Json& args) {
    int id = ++next_id_;
    app_.send_line(dump_compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
    return id;
  }
  // The reply to request `id` ({"id", "ok"} or {"id", "err"}); none when it did not come in time.
  std::optional<Json> reply(int id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<Json> found;
    wait([&] {
      for (const auto& line : lines())
        if (line.value("id", -1) == id) {
          found = line;
          return true;
        }
      return false;
    }, limit);
    return found;
  }
  // Sends a command and waits for its reply: the "ok" value, or the error text as {"err": text}.
  Json call(const std::string& cmd, const Json& args, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto answer = reply(send(cmd, args), limit);
    if (!answer) return Json{{"err", "no reply to " + cmd}};
    if (answer->contains("err")) return Json{{"err", (*answer)["err"]}};
    return (*answer)["ok"];
  }
  static bool failed(const Json& result) { return result.is_object() && result.contains("err") && result.size() == 1; }

  // Every bus event pushed so far, in order.
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& line : lines())
      if (line.value("event", "") == "bus-event") out.push_back(line["payload"]);
    return out;
  }
  std::vector<Json> events_of(const std::string& run_id, const std::string& type) {
    std::vector<Json> out;
    for (auto& e : events())
      if (e.value("run_id", "") == run_id && e.value("type", "") == type) out.push_back(e);
    return out;
  }
  // Waits until the run has `count` events of `type`; the last of them.
  std::optional<Json> wait_event(const std::string& run_id, const std::string& type, size_t count = 1,
                                 std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    std::optional<Json> found;
    wait([&] {
      auto list = events_of(run_id, type);
      if (list.size() < count) return false;
      found = list.back();
      return true;
    }, limit);
    return found;
  }
  // Waits until the run's latest "run_state" is `state` and there are at least `count` of them.
  bool wait_state(const std::string& run_id, const std::string& state, size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    return wait([&] {
      size_t seen = 0;
      std::string last;
      for (auto& e : events_of(run_id, "run_state")) {
        last = e.value("state", "");
        if (last == state) ++seen;
      }
      return last == state && seen >= count;
    }, limit);
  }

  AppProcess& process() { return app_; }

  static bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  // Standard output parsed so far; only new complete lines are parsed on each call.
  const std::vector<Json>& lines() {
    std::string out = app_.out();
    size_t end = out.rfind('\n');
    if (end == std::string::npos || end + 1 <= parsed_) return lines_;
    std::istringstream in(out.substr(parsed_, end + 1 - parsed_));
    parsed_ = end + 1;
    std::string line;
    while (std::getline(in, line))
      if (auto v = parse_json(line); v && v->is_object()) lines_.push_back(std::move(*v));
    return lines_;
  }

  AppProcess app_;
  int next_id_ = 0;
  size_t parsed_ = 0;
  std::vector<Json> lines_;
};

}  // namespace qd::test
