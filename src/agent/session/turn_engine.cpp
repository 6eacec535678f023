#include "agent/session/turn_engine.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "platform/shell.hpp"
#include "util/log.hpp"

namespace qd {

namespace {
constexpr const char* kLog = "agent::turn_engine";
}  // namespace

std::string_view internal_turn_kind_name(InternalTurnKind kind) {
  switch (kind) {
    case InternalTurnKind::AutoContext:
      return "AutoContext";
  }
  return "AutoContext";
}

AutoContextCapture::AutoContextCapture(Shell* shell, std::string run_id, uint32_t turn_index)
    : shell_(shell), run_id_(std::move(run_id)), turn_index_(turn_index) {}

void AutoContextCapture::observe(const BusEvent& event) {
  if (const auto* output = std::get_if<bus::CommandOutput>(&event)) {
    LOG_DEBUG(kLog, "[autoctx] captured source=command_output turn_index={}", turn_index_);
    emit_snapshot(output->content);
    captured_ = true;
    return;
  }
  const auto* complete = std::get_if<bus::MessageComplete>(&event);
  if (!complete || complete->text.empty() || captured_) return;
  LOG_DEBUG(kLog, "[autoctx] captured source=message_complete turn_index={}", turn_index_);
  emit_snapshot(complete->text);
  captured_ = true;
}

void AutoContextCapture::finish(bool timed_out) {
  if (timed_out && !captured_) LOG_WARN(kLog, "[autoctx] timed out without data for turn_index={}", turn_index_);
}

void AutoContextCapture::emit_snapshot(const std::string& content) const {
  if (!shell_) return;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  shell_->emit("context-snapshot", Json{{"runId", run_id_},
                                        {"content", content},
                                        {"turnIndex", turn_index_},
                                        {"ts", context_snapshot_timestamp(now)}});
}

std::string context_snapshot_timestamp(int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1'000'000'000;
  int64_t nanos = unix_nanos % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      out += fmt::format(".{:06}", nanos / 1'000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

}  // namespace qd
