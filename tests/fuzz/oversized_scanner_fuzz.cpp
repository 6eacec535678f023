// Holds the streaming scanner of over-long event lines to nlohmann on arbitrary text: it never crashes
// or runs away, and where the whole line is a JSON object that nlohmann reads, what the scanner returns
// agrees with it: the event's type, a value copied raw from the event and a string decoded from it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "history/oversized.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qd-oversized-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

bool repeats_a_key(const qd::Json& v) {
  if (v.is_object()) {
    if (qd::has_duplicate_marker(v)) return true;
    for (const auto& [k, member] : v.items())
      if (repeats_a_key(member)) return true;
  }
  if (v.is_array())
    for (const auto& e : v)
      if (repeats_a_key(e)) return true;
  return false;
}

std::string spooled(const qd::history::HistorySpool& s) {
  if (!s.in_file()) return s.buffer();
  auto text = qd::read_file(s.path());
  return text ? *text : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const fs::path line = scratch_dir() / "line.bin";
  const fs::path value_spool = scratch_dir() / "value.bin";
  const fs::path text_spool = scratch_dir() / "text.bin";
  {
    FILE* f = std::fopen(line.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::error_code ec;
  fs::remove(value_spool, ec);
  fs::remove(text_spool, ec);

  auto meta = qd::history::scan_oversized_event_metadata(line);
  auto value = qd::history::extract_oversized_event_value(line, "output", value_spool);
  auto decoded = qd::history::extract_oversized_event_string(line, "text", text_spool);

  auto parsed = qd::parse_json(text);
  if (!parsed || !parsed->is_object() || qd::json_text_deeper_than(text, 500)) return 0;
  const qd::Json* event = qd::json_member(*parsed, "event");
  if (!event || !event->is_object()) return 0;
  // Keys repeated anywhere make "the first one" and nlohmann's "the last one" differ: not compared.
  auto strict = qd::parse_json_record(text);
  if (!strict || repeats_a_key(*strict)) return 0;

  if (!meta) std::abort();  // a JSON object the scanner refuses
  if (auto type = qd::json_string_member(*event, "type"); type && meta->value("type", "") != *type) std::abort();
  // Keys are compared as written (escapes are not resolved), so only plainly written keys count.
  if (const qd::Json* output = qd::json_member(*event, "output"); output && text.find("\"output\"") != std::string::npos) {
    if (!value || !value->has_value()) std::abort();
    auto copied = qd::parse_json(spooled(**value));
    if (!copied || *copied != *output) std::abort();
  }
  if (auto t = qd::json_string_member(*event, "text"); t && text.find("\"text\"") != std::string::npos) {
    if (!decoded || !decoded->has_value() || spooled(**decoded) != *t) std::abort();
  }
  return 0;
}
