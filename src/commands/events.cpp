/*
 * Answers three reads of a run's stored events, for the desktop window and for browsers. The
 * functions in cmd check that the run exists and then call storage; thin wrappers around them read
 * the arguments, choose where the work runs and shape the reply. Reads of the whole log go to the
 * blocking pool for both callers, while one page is read directly for the window and on the pool
 * for a browser. The table at the end ties each command name to its wrappers.
 */
#include "commands/events.hpp"

#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "commands/web_methods.hpp"
#include "storage/runs.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::events";

}  // namespace

namespace cmd {

// The run check comes before the read, so a refused id is reported as an error and not as an empty
// list.
Result<std::vector<RunEvent>> get_run_events(std::string_view id, std::optional<uint64_t> since_seq) {
  LOG_DEBUG(kLog, "[events] get_run_events: id={}, since_seq={}", id,
            since_seq ? fmt::format("Some({})", *since_seq) : std::string("None"));
  if (auto st = require_run(id); !st) return st.err();
  // An absent since_seq becomes 0, so leaving it out and sending 0 give the same lines.
  return list_run_events(id, since_seq.value_or(0));
}

Result<std::vector<uint8_t>> get_bus_events_text(std::string_view id, std::optional<uint64_t> since_seq) {
  if (auto st = require_run(id); !st) return st.err();
  // Here the optional goes through untouched, so storage still sees the difference between an
  // absent since_seq and 0.
  return list_bus_events_text(id, since_seq);
}

// The writer is a raw pointer that is only passed on; the caller must keep it alive until the read
// returns.
Result<BusEventsPage> get_bus_events_page(std::string_view id, uint64_t since_seq, std::optional<uint64_t> offset,
                                          EventWriter* index_keeper) {
  if (auto st = require_run(id); !st) return st.err();
  return list_bus_events_page(id, since_seq, offset, index_keeper);
}

Result<BusEventsPageText> get_bus_events_page_text(std::string_view id, uint64_t since_seq,
                                                   std::optional<uint64_t> offset, EventWriter* index_keeper) {
  if (auto st = require_run(id); !st) return st.err();
  return list_bus_events_page_text(id, since_seq, offset, index_keeper);
}

}  // namespace cmd

namespace {

// The two unbounded reads go through the whole log, so they run on the blocking pool rather than on the
// shell's thread.
Task<Result<OJson>> get_run_events_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<RunEventsArgs>(args);
  if (!a) co_return a.err();
  // The id is moved into the lambda because the work runs on another thread and must not depend on
  // the argument record.
  auto work = [id = std::move(a->id), since = a->since_seq]() -> Result<OJson> {
    auto events = cmd::get_run_events(id, since);
    if (!events) return events.err();
    OJson out = OJson::array();
    // Starting from an explicit array makes a run with no matching events reply [] and not null.
    for (const auto& event : *events) out.push_back(run_event_to_json(event));
    return out;
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> get_bus_events_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<RunEventsArgs>(args);
  if (!a) co_return a.err();
  auto work = [id = std::move(a->id), since = a->since_seq]() -> Result<OJson> {
    auto items = cmd::get_bus_events_text(id, since);
    if (!items) return items.err();
    // The bytes are already JSON text, so they are moved into the reply as they are and not parsed
    // into a tree first.
    return raw_json(std::move(*items));
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

// This returns a plain Result and not a Task: the page is bounded, so it is read on the calling
// thread.
Result<OJson> get_bus_events_page_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<BusEventsPageArgs>(args);
  if (!a) return a.err();
  auto page = cmd::get_bus_events_page_text(a->id, a->since_seq, a->offset, state.event_writer.get());
  if (!page) return page.err();
  return bus_events_page_text_to_json(*page);
}

// A page that reads little, from an offset or the sequence index's record. Anything else goes the
// ordinary way, which also words every refusal and error: an argument or the run refused, a read that
// failed, a search of the log or an index to mend.
std::optional<Result<OJson>> quick_bus_events_page_command(AppState&, const CommandArgs& args) {
  auto id = args.text("id");
  auto since = args.u64("sinceSeq");
  auto offset = args.opt_u64("offset");
  // The offset has two layers: the outer one fails when the argument cannot be read, the inner one
  // is empty when it was left out. Only the outer failure gives up here.
  if (!id || !since || !offset || !require_run(*id)) return std::nullopt;
  auto page = quick_bus_events_page_text(*id, *since, *offset, kQuickPageBytes);
  // The page also has two layers, a failed read and a read that was not quick; both fall back to
  // the ordinary handler.
  if (!page || !*page) return std::nullopt;
  return Result<OJson>(bus_events_page_text_to_json(**page));
}

Task<Result<Json>> get_run_events_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunEventsArgs>(params);
  if (!a) co_return a.err();
  auto work = [id = std::move(a->id), since = a->since_seq]() -> Result<Json> {
    auto events = cmd::get_run_events(id, since);
    if (!events) return events.err();
    Json out = Json::array();
    // Each event takes the same JSON shape as for the window and is then converted for the
    // browser.
    for (const auto& event : *events) out.push_back(browser_value(run_event_to_json(event)));
    return out;
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_bus_events_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunEventsArgs>(params);
  if (!a) co_return a.err();
  auto work = [id = std::move(a->id), since = a->since_seq]() -> Result<Json> {
    auto items = cmd::get_bus_events_text(id, since);
    if (!items) return items.err();
    return raw_browser_reply(std::move(*items));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_bus_events_page_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<BusEventsPageArgs>(params);
  if (!a) co_return a.err();
  // The lambda holds its own copy of the writer's smart pointer, so the raw pointer taken from it
  // stays valid while the work runs on the pool.
  auto work = [req = std::move(*a), writer = app.context.event_writer]() -> Result<Json> {
    auto page = cmd::get_bus_events_page_text(req.id, req.since_seq, req.offset, writer.get());
    if (!page) return page.err();
    return bus_events_page_browser_reply(*page);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The argument type in a row has to be the one its handlers pass to read_args. The page row uses
// at_once_command because its window handler is not a coroutine.
constexpr CommandSpec kEventsCommands[] = {
    task_command<RunEventsArgs>("get_run_events", get_run_events_command, get_run_events_method),
    task_command<RunEventsArgs>("get_bus_events", get_bus_events_command, get_bus_events_method),
    at_once_command<BusEventsPageArgs>("get_bus_events_page", get_bus_events_page_command, get_bus_events_page_method).with_quick(quick_bus_events_page_command),
};

}  // namespace

std::span<const CommandSpec> events_commands() { return kEventsCommands; }

}  // namespace qd
