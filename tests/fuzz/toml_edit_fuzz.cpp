// Holds the lossless TOML editor to toml++ on arbitrary text: whatever toml++ reads must be cut into
// statements that render back byte for byte, and each edit the configuration commands make must give
// text that toml++ reads to the old values with exactly that change.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/toml_edit.hpp"
#include "util/toml_json.hpp"

namespace {

using qd::Json;
using qd::TomlPath;

void require(bool ok) {
  if (!ok) std::abort();
}

// Applies one edit to a copy of `doc` and checks what toml++ reads afterwards.
void check_edit(const qd::TomlDocument& doc, const Json& before, const TomlPath& path, const Json& value) {
  qd::TomlDocument edited = doc;
  auto item = qd::json_to_toml_item(value);
  if (item) {
    require(qd::toml_set(edited, path, *item).ok());
  } else {
    require(qd::toml_remove(edited, path).ok());
  }
  auto after = qd::toml_text_to_json(qd::render_toml_document(edited));
  require(after.ok());
  Json expected = before;
  Json::json_pointer pointer;
  for (const auto& part : path) pointer /= part;
  if (item) {
    expected[pointer] = value;
  } else if (expected.contains(pointer)) {
    expected[pointer.parent_pointer()].erase(path.back());
  }
  require(*after == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto before = qd::toml_text_to_json(text);
  if (!before) return 0;
  auto doc = qd::parse_toml_document(text);
  require(doc.ok());
  require(qd::render_toml_document(*doc) == text);

  check_edit(*doc, *before, {"model"}, Json("fuzz \"model\"\n"));
  check_edit(*doc, *before, {"model"}, Json(nullptr));
  check_edit(*doc, *before, {"sandbox"}, Json{{"mode", "ro"}, {"net", {{"on", true}}}, {"n", 2}});
  if (!before->empty()) {
    std::string first = before->begin().key();
    check_edit(*doc, *before, {first}, Json(nullptr));
    check_edit(*doc, *before, {first}, Json::array({1, "x"}));
  }

  // A feature switch, on a `features` table of any form the command accepts.
  auto kind = qd::toml_value_kind(text, {"features"});
  if (kind == qd::TomlValueKind::Other) return 0;
  qd::TomlDocument features = *doc;
  if (kind == qd::TomlValueKind::InlineTable) require(qd::toml_inline_to_standard(features, {"features"}).ok());
  auto converted = qd::toml_text_to_json(qd::render_toml_document(features));
  require(converted.ok() && *converted == *before);
  check_edit(features, *before, {"features", "fuzz_flag"}, Json(true));
  check_edit(features, *before, {"features", "fuzz_flag"}, Json(nullptr));
  return 0;
}
