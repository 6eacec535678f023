/*
 * Decides which log lines pass a per-target level filter and hands those that do to a stderr
 * logger and to registered observers. One shared state holds the directives, the logger and the
 * observers behind a reader-writer lock: checking and writing share it, changing it takes it
 * exclusively. Each change must also refresh the cached lowest level before the lock is released,
 * or the quick check would drop lines that should now pass. Writing applies no filter itself, so
 * callers ask whether a line is enabled first.
 */
#include "util/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace qd::log {

namespace {

constexpr std::string_view kRoot = "quillmoor_desktop_lib";

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

struct State {
  std::shared_mutex mutex;
  std::vector<Directive> directives;  // longest target first
  std::shared_ptr<spdlog::logger> logger;
  std::map<int, Observer> observers;
  int next_observer = 1;
};

// Built on first use, so code running during static initialization elsewhere can log too.
State& state() {
  static State s;
  return s;
}

// The lowest level any target can pass at the moment (Off when nothing receives lines), so that a
// disabled line costs one load: no target text, no lock. Written under the state's lock.
std::atomic<int> g_lowest_enabled{static_cast<int>(Level::Off)};

// The caller holds the state's lock exclusively.
void update_lowest_enabled(const State& s) {
  int lowest = static_cast<int>(Level::Off);
  if (s.logger || !s.observers.empty()) {
    lowest = static_cast<int>(Level::Error);  // targets no directive names
    for (const auto& d : s.directives)
      if (d.level != Level::Off) lowest = std::min(lowest, static_cast<int>(d.level));
  }
  // Relaxed order is enough, as the number guards no other data: directives are read under the
  // lock.
  g_lowest_enabled.store(lowest, std::memory_order_relaxed);
}

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which is
  // undefined.
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

// Turns "a=info,warn" into {a, Info} and {"", Warn}. An item whose text after "=" is no known
// level is dropped, and an empty spec gives no directives, which leaves only errors enabled.
std::vector<Directive> parse_directives(std::string_view spec) {
  std::vector<Directive> out;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A misspelt level such as "warning" is not recognised here and so becomes a target name.
      if (auto lvl = parse_level(item)) out.push_back({"", *lvl});
      else out.push_back({std::string(item), Level::Trace});  // a bare target enables everything for it
      continue;
    }
    if (auto lvl = parse_level(item.substr(eq + 1))) out.push_back({std::string(item.substr(0, eq)), *lvl});
  }
  // The first match decides in enabled(), so the longest target must come first and the catch-all
  // last. Being stable, the sort lets the earlier of two directives for one target win.
  std::stable_sort(out.begin(), out.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return out;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  // A prefix must end at a module boundary: "a::run" covers "a::run::x" but not "a::runs".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

}  // namespace

std::string target_for(std::string_view module) {
  if (module.empty()) return std::string(kRoot);
  return fmt::format("{}::{}", kRoot, module);
}

void set_filter(std::string_view directives) {
  auto parsed = parse_directives(directives);
  std::unique_lock lock(state().mutex);
  state().directives = std::move(parsed);
  update_lowest_enabled(state());
}

void init_from_env() {
  const char* filter = std::getenv("RUST_LOG");
  set_filter(filter ? filter : "quillmoor_desktop_lib=debug,warn");
  // The multi-threaded sink is needed because write() logs under a shared lock, so several threads
  // may reach it at once.
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  const char* style = std::getenv("RUST_LOG_STYLE");
  std::string_view st = style ? style : "auto";
  if (st == "always") sink->set_color_mode(spdlog::color_mode::always);
  else if (st == "never") sink->set_color_mode(spdlog::color_mode::never);
  else sink->set_color_mode(isatty(STDERR_FILENO) ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("qd", sink);
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$] %v", spdlog::pattern_time_type::utc);
  // A new spdlog logger starts at info and would drop debug and trace lines that our own filter
  // had let through.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  std::unique_lock lock(state().mutex);
  state().logger = std::move(logger);
  update_lowest_enabled(state());
}

bool enabled(Level level, std::string_view module) {
  // This bound covers all targets: with "a=trace,warn" a debug line for "b" gets past it and is
  // refused by the directives below.
  if (static_cast<int>(level) < g_lowest_enabled.load(std::memory_order_relaxed)) return false;
  std::string target = target_for(module);
  std::shared_lock lock(state().mutex);
  if (!state().logger && state().observers.empty()) return false;
  for (const auto& d : state().directives) {
    if (target_matches(target, d.target)) return level >= d.level && d.level != Level::Off;
  }
  return level >= Level::Error;
}

void write(Level level, std::string_view module, std::string_view message) {
  std::string target = target_for(module);
  std::shared_lock lock(state().mutex);
  if (state().logger) state().logger->log(to_spdlog(level), "{}: {}", target, message);
  // Observers run with the shared lock held, so they must not change the filter or add or remove
  // observers, which need it exclusively.
  for (const auto& [id, observer] : state().observers) observer(level, target, message);
}

int add_observer(Observer observer) {
  std::unique_lock lock(state().mutex);
  int id = state().next_observer++;
  state().observers.emplace(id, std::move(observer));
  update_lowest_enabled(state());
  return id;
}

// Waits for writes in progress, so the observer is not called once this returns. An unknown id is
// ignored.
void remove_observer(int id) {
  std::unique_lock lock(state().mutex);
  state().observers.erase(id);
  update_lowest_enabled(state());
}

std::string mask_secret(std::string_view secret) {
  // The four characters shown would be half or more of a secret this short, so nothing of it is
  // shown.
  if (secret.size() <= 8) return "(masked)";
  return fmt::format("{}...{}", secret.substr(0, 2), secret.substr(secret.size() - 2));
}

}  // namespace qd::log
