/*
 * Turns a browser's write to a listed place into a logged refusal; the first match decides.
 */
#include "storage/boundary/program_places.hpp"

#include "storage/boundary/file_guard.hpp"
#include "storage/boundary/refusals.hpp"
#include "util/log.hpp"

namespace qd {

Status check_browser_program_place(const std::filesystem::path& resolved, std::string_view input,
                                   const std::vector<std::filesystem::path>& program_places) {
  // Places are canonicalized because `resolved` is link-free: a place reached through a link would
  // otherwise not match. An empty list refuses nothing.
  for (const auto& place : program_places)
    if (path_within(resolved, canonicalize_best_effort(place))) {
      LOG_WARN("commands::files", "[files] a browser's write of the agent program {} refused", input);
      return desktop_only_change(fmt::format("The agent program {}", input));
    }
  return {};
}

}  // namespace qd
