#include "commands/events.hpp"

#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::events";

// Every body looks the run up first: an unknown, soft-deleted or malformed id reads nothing.
Status require_run(const std::string& id) {
  if (!get_run(id)) return errf("Run {} not found", id);
  return {};
}

Result<OJson> get_run_events(AppState&, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return id.err();
  auto since = args.opt_u64("sinceSeq");
  if (!since) return since.err();
  LOG_DEBUG(kLog, "[events] get_run_events: id={}, since_seq={}", *id,
            since->has_value() ? fmt::format("Some({})", **since) : std::string("None"));
  if (auto st = require_run(*id); !st) return st.err();
  OJson out = OJson::array();
  for (const auto& event : list_run_events(*id, since->value_or(0))) out.push_back(run_event_to_json(event));
  return out;
}

Result<OJson> get_bus_events(AppState&, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return id.err();
  auto since = args.opt_u64("sinceSeq");
  if (!since) return since.err();
  if (auto st = require_run(*id); !st) return st.err();
  OJson out = OJson::array();
  for (auto& item : list_bus_events(*id, *since)) out.push_back(OJson(item));
  return out;
}

Result<OJson> get_bus_events_page(AppState&, const CommandArgs& args) {
  auto id = args.text("id");
  if (!id) return id.err();
  auto since = args.u64("sinceSeq");
  if (!since) return since.err();
  auto offset = args.opt_u64("offset");
  if (!offset) return offset.err();
  if (auto st = require_run(*id); !st) return st.err();
  auto page = list_bus_events_page_text(*id, *since, *offset);
  if (!page) return page.err();
  return bus_events_page_text_to_json(*page);
}

constexpr CommandSpec kEventsCommands[] = {
    {"get_run_events", get_run_events, nullptr},
    {"get_bus_events", get_bus_events, nullptr},
    {"get_bus_events_page", get_bus_events_page, nullptr},
};

}  // namespace

std::span<const CommandSpec> events_commands() { return kEventsCommands; }

}  // namespace qd
