#pragma once
// Turns that the system sends to a Claude agent itself and whose output it captures instead of showing
// it as conversation. The one kind is automatic context: the "/context" report, pushed to the interface
// as a "context-snapshot" event.
#include <cstdint>
#include <memory>
#include <string>

#include "storage/bus_event.hpp"

namespace qd {

class Shell;

enum class InternalTurnKind { AutoContext };
// "AutoContext".
std::string_view internal_turn_kind_name(InternalTurnKind kind);

// What an internal turn's output is handed to while the turn runs.
class TurnCapture {
 public:
  virtual ~TurnCapture() = default;
  // A bus event produced while the internal turn runs.
  virtual void observe(const BusEvent& event) = 0;
  // The turn ended: by its result (false) or by one of its deadlines (true).
  virtual void finish(bool timed_out) = 0;
};

// Captures the context report of one automatic-context turn for the turn index it reports.
class AutoContextCapture : public TurnCapture {
 public:
  AutoContextCapture(Shell* shell, std::string run_id, uint32_t turn_index);
  void observe(const BusEvent& event) override;
  void finish(bool timed_out) override;

 private:
  void emit_snapshot(const std::string& content) const;
  Shell* shell_;
  std::string run_id_;
  uint32_t turn_index_;
  bool captured_ = false;
};

// The "ts" of a context snapshot: RFC 3339 in UTC with the fewest of 0, 3, 6 or 9 fraction digits that
// show the instant exactly, and the offset written "+00:00".
std::string context_snapshot_timestamp(int64_t unix_nanos);

}  // namespace qd
