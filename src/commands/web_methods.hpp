#pragma once
// The methods a browser calls over the WebSocket, each reading its snake_case parameters and calling the
// same command body as the desktop command of that name. Handed to the web server's dispatcher.
#include <span>
#include <string>
#include <vector>

#include "util/runtime.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

struct WebAppState;
struct BusEventsPageText;

// The stop path of `stop_run`: stops the run's session actor or one-shot process and marks the run
// stopped; a status that cannot be written is logged, never reported.
Task<void> stop_run_impl(const std::string& run_id, WebAppState& app);

// A browser reply of compact JSON text already written, spliced into the frame as it is (what raw_json
// makes, in the browser's value type).
Json raw_browser_reply(std::vector<uint8_t>&& text);
// The browser's `get_bus_events_page` reply: the page's item texts spliced between the members, so
// no item is parsed back into a value (sorted keys, like the values the dispatcher builds).
Json bus_events_page_browser_reply(const BusEventsPageText& page);

// Every method row the dispatcher serves.
std::span<const WsMethod> web_methods();

}  // namespace qd
