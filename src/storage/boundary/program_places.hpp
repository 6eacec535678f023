#pragma once
// Where this computer looks for the agents' programs before any search (the Claude CLI's install
// locations, `vq` beside this executable): a program written there runs as the agent the next time one
// starts, outside the agents' permission flow, so a signed-in browser writes none of them. The places
// are the launch's to know (`agent_program_candidates`); the caller hands them in.
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qd {

// A browser's write to `resolved` (link-free) refused when it is one of `program_places` or lies below
// one: "The agent program {input} runs programs on this computer; ...".
Status check_browser_program_place(const std::filesystem::path& resolved, std::string_view input,
                                   const std::vector<std::filesystem::path>& program_places);

}  // namespace qd
