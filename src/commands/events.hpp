#pragma once
// The commands that read a run's event log back: the older RunEvent lines, every stored bus event, and
// one bounded catch-up page.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "storage/events.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// The commands' argument records.
struct RunEventsArgs {
  std::string id;
  std::optional<uint64_t> since_seq;
  template <class V>
  void visit(V& v) {
    v.text("id", id, TextCheck::RunId);
    v.integer("since_seq", since_seq);
  }
};
struct BusEventsPageArgs {
  std::string id;
  uint64_t since_seq = 0;
  std::optional<uint64_t> offset;
  template <class V>
  void visit(V& v) {
    v.text("id", id, TextCheck::RunId);
    v.integer("since_seq", since_seq);
    v.integer("offset", offset);
  }
};

namespace cmd {

// The command bodies, shared by the web view and browsers. Each looks the run up first: an unknown,
// soft-deleted or malformed id reads nothing and fails with "Run {} not found".
// The RunEvent lines after `since_seq` (all when absent).
Result<std::vector<RunEvent>> get_run_events(std::string_view id, std::optional<uint64_t> since_seq);
// Every catch-up item after `since_seq`, as the compact text of their array (the reply of a whole log
// is megabytes: it is written once, from the stored lines, and spliced into the reply as it is).
Result<std::vector<uint8_t>> get_bus_events_text(std::string_view id, std::optional<uint64_t> since_seq);
// One bounded page of catch-up items from `offset` (the reader's own start when absent); the writer
// mends the run's sequence index when the page finds it stale.
Result<BusEventsPage> get_bus_events_page(std::string_view id, uint64_t since_seq, std::optional<uint64_t> offset,
                                          EventWriter* index_keeper);
// The same page with each item as its compact text.
Result<BusEventsPageText> get_bus_events_page_text(std::string_view id, uint64_t since_seq,
                                                   std::optional<uint64_t> offset, EventWriter* index_keeper);

}  // namespace cmd

// get_run_events, get_bus_events, get_bus_events_page (all run at once).
std::span<const CommandSpec> events_commands();

}  // namespace qd
