/*
 * Formats refusals into errors and just returns them; the fixed wording for programs goes through
 * the general one.
 */
#include "storage/boundary/refusals.hpp"

namespace qd {

Err browser_refusal(std::string_view what, std::string_view reason, std::string_view way) {
  return errf("{} {}; {}", what, reason, way);
}

Err desktop_only_change(std::string_view what) {
  return browser_refusal(what, "runs programs on this computer", kChangeElsewhere);
}

}  // namespace qd
