// The line reader (simdjson) and parse_claude_event held to the earlier nlohmann-only translation:
// every line, recorded or made up to reach the corners of both JSON readers, must be accepted or
// refused alike and give the same events, rendered to the same bytes, with the same parser state.
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "agent/claude/claude_protocol.hpp"
#include "reference_paths.hpp"
#include "storage/bus_event.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

namespace qd {
namespace {

// All three roads get the same run id, because the id is written into events and a differing one
// would make the rendered bytes differ.
const std::string kRun = "run-diff";

// A message id made up for a message without one differs between runs: it is masked.
std::string rendered(const std::vector<BusEvent>& events) {
  // Only ids of eight hex digits, a dash and three hex digits are masked. An id taken from the
  // line, such as "m1", does not fit the pattern and so stays in the comparison.
  static const std::regex made_up_id(R"("message_id":"[0-9a-f]{8}-[0-9a-f]{3}")");
  std::string out;
  for (const auto& ev : events) {
    // Each event is turned into text in two ways, straight from the event and by way of a Json
    // value, and both must agree byte for byte. So every event that passes through this helper
    // also checks the serialisers, whichever road it came from.
    std::string text = bus_event_value_text(ev);
    EXPECT_EQ(text, dump_compact(bus_event_to_value(ev)));
    auto numbered = render_bus_event_text(ev);
    EXPECT_EQ(numbered.text, text);
    // The sequence number is added to the finished text on one side and set as a member before
    // dumping on the other. Equal bytes mean that "_seq" lands in the same place with the same
    // punctuation in both.
    Json with_seq = bus_event_to_value(ev);
    with_seq["_seq"] = 4711;
    EXPECT_EQ(numbered.with_seq(4711), dump_compact(with_seq));
    // Masking comes after the exact checks above, so those still compare a made-up id with itself
    // inside one event. Only the text handed back for comparison between roads loses it.
    out += std::regex_replace(text, made_up_id, R"("message_id":"*")");
    // The newline ends one event, so two roads that split the same content into different events
    // do not compare equal. No events give an empty string.
    out += '\n';
  }
  return out;
}

// Flattens the parser state into one line that two roads can compare. Absent optionals print as
// "-". Completed messages and logged unknown types take part by their count only, while tool names
// are written out in full below.
std::string state_text(const ClaudeProtocolState& s) {
  std::string out = fmt::format("tool={} err={} slash={} seen={} init={} env={} tools={} completed={} unknown={}",
                                s.current_tool_use_id.value_or("-"), s.last_error_subtype.value_or("-"),
                                s.pending_slash_command.value_or("-"), s.result_error_seen, s.init_seen,
                                s.envelope_logged, s.tool_names.size(), s.completed_messages.size(),
                                s.unknown_types_logged.size());
  // Copying into a std::map sorts the entries by id, so the text depends on what the state holds
  // and not on the order in which its own container yields it.
  std::map<std::string, std::string> names(s.tool_names.begin(), s.tool_names.end());
  for (const auto& [id, name] : names) out += " " + id + "=" + name;
  return out;
}

// Feeds lines through three parser states, one per road, and compares after every line.
class ThreeRoads {
 public:
  // The three states must start out equal. A provider or resume flag set on only one of them would
  // show up as a difference between translations that is really a difference in setup.
  explicit ThreeRoads(const std::optional<std::string>& provider = std::nullopt, bool resume = false) {
    for (auto* s : {&old_, &value_, &reader_state_}) {
      s->provider_id = provider;
      s->is_resume = resume;
    }
  }

  // Call this once per line, in session order: the states live on between calls, so the events for
  // one line can depend on the lines before it. The ASSERT below returns from this method only,
  // and a caller's loop goes on with the next line.
  void feed(const std::string& text) {
    SCOPED_TRACE(text.substr(0, 300));
    ++lines_;
    auto parsed = parse_json(text);
    // The type, value and translation asked of the reader further down all belong to this read.
    // The text is the caller's and outlives every one of those uses.
    auto read = reader_.read(text);
    // When the two disagree, exactly one of them has an error to show, and the message picks that
    // one: the reader's if the parser accepted the line, otherwise the parser's.
    ASSERT_EQ(parsed.ok(), read.ok()) << (parsed ? read.error() : parsed.error());
    // Here both have refused the line. Their error texts must match too, and nothing is
    // translated, so a refused line leaves all three states as they were.
    if (!parsed) {
      EXPECT_EQ(read.error(), parsed.error());
      return;
    }
    // The fallback on the parser's side is the empty string, so for a line such as
    // {"no_type":true} the reader has to report an empty type as well.
    EXPECT_EQ(std::string(reader_.type()), json_string_or(*parsed, "type", ""));
    // Compares the whole document and not just the members the translation looks at, so a number,
    // escape or repeated key read differently shows even when no event carries it.
    EXPECT_EQ(dump_compact(reader_.value()), dump_compact(*parsed));
    // Translation changes the state it is given, so each road runs once per line on a state of its
    // own. With a shared state the second road would already see what the first one recorded for
    // this line.
    auto expected = rendered(reference::parse_claude_event(kRun, *parsed, old_));
    EXPECT_EQ(rendered(parse_claude_event(kRun, *parsed, value_)), expected);
    EXPECT_EQ(rendered(reader_.translate(kRun, reader_state_)), expected);
    // Checking the states after each line reports a divergence at the line that caused it, and not
    // at some later line whose events happen to depend on it.
    EXPECT_EQ(state_text(value_), state_text(old_));
    EXPECT_EQ(state_text(reader_state_), state_text(old_));
  }
  // Counts every line fed, refused ones included.
  size_t lines() const { return lines_; }

 private:
  // In order: the state of the reference translation, that of parse_claude_event working on the
  // parsed value, and that of the line reader's own translate.
  ClaudeProtocolState old_, value_, reader_state_;
  // One reader serves all lines, so anything left over from an earlier line, even a refused one,
  // would show up in the next comparison.
  ClaudeLineReader reader_;
  size_t lines_ = 0;
};

std::vector<std::string> capture_files() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(test::fixture("captures/claude")))
    if (entry.path().extension() == ".jsonl") out.push_back(entry.path().string());
  // Directory iteration has no specified order. Sorting keeps the file order fixed, which the
  // damaged-lines test relies on: it picks lines by index from the files read in this order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClaudeReaderDifferential, RecordedSessionsTranslateAlike) {
  for (const auto& file : capture_files()) {
    SCOPED_TRACE(file);
    for (auto provider : {std::optional<std::string>(), std::optional<std::string>("anthropic"),
                          std::optional<std::string>("deepseek")}) {
      // Each file and provider gets fresh states, so that tool names or messages from one
      // recording cannot influence the next.
      ThreeRoads roads(provider);
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) roads.feed(line);
      // A file that cannot be opened yields no lines and would otherwise pass without checking
      // anything.
      EXPECT_GT(roads.lines(), 0u);
    }
  }
}

// Lines that reach every branch of the translation, with the forms of JSON where the two readers
// could part: repeated keys, numbers at the edges of their types, escapes, white space, nesting.
TEST(ClaudeReaderDifferential, MadeUpLinesTranslateAlike) {
  const std::vector<std::string> lines = {
      R"({"type":"system","subtype":"init","session_id":"s1","model":"m","tools":["Read",{"name":"Edit"},5],"cwd":"/w","slash_commands":["a",1,{"x":null}],"mcp_servers":[{"name":"n","status":"ok","type":"stdio"},{"status":"x"},{"name":"e","error":"boom"}],"permissionMode":"default","apiKeySource":"none","claude_code_version":"2","output_style":"o","agents":["a",2],"skills":[],"plugins":[{"p":1}],"plugin_errors":[1],"fast_mode_state":"off"})",
      R"({"type":"system","subtype":"init","session_id":"s1","session_id":"s2","tools":"none","model":7})",
      R"({"type":"system","subtype":"status","status":"compacting","extra":{"b":1,"a":[1.5,-0.0,1e300,2.5e-308]}})",
      R"({"type":"system","subtype":"auth_status","isAuthenticating":true,"output":["x",null,"y"]})",
      R"({"type":"system","subtype":"hook_started","hook_event":"PreToolUse","hook_id":"h","hook_name":"n"})",
      R"({"type":"system","subtype":"hook_progress","hook_id":"h","data":"\u00e9\ud83d\ude00\/"})",
      R"({"type":"system","subtype":"hook_response","hook_id":"h","hook_event":"e","outcome":"ok","exit_code":9223372036854775807,"stdout":"o","stderr":"e"})",
      R"({"type":"system","subtype":"hook_response","hook_id":"h","exit_code":-9223372036854775808})",
      R"({"type":"system","subtype":"hook_response","hook_id":"h","exit_code":9223372036854775808})",
      R"({"type":"system","subtype":"hook_response","hook_id":"h","exit_code":4294967297})",
      R"({"type":"system","subtype":"hook_response","hook_id":"h","exit_code":-1})",
      R"({"type":"system","subtype":"hook_response","hook_id":"h","exit_code":1.0})",
      R"({"type":"system","subtype":"hook_response","hook_id":"h","exit_code":-0})",
      R"({"type":"system","subtype":"hook_response","hook_id":"h","exit_code":18446744073709551616})",
      R"({"type":"system","subtype":"files_persisted","files":[{"filename":"a"},2]})",
      R"({"type":"system","subtype":"files_persisted","files":"x"})",
      R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"manual","pre_tokens":-3}})",
      R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"pre_tokens":18446744073709551615}})",
      R"({"type":"system","subtype":"compact_boundary","compact_metadata":[1]})",
      R"({"type":"system","subtype":"microcompact_boundary"})",
      R"({"type":"system","subtype":"task_notification","task_id":"t","status":"done"})",
      R"({"type":"system","subtype":"local_command_output","content":"out"})",
      R"({"type":"system","subtype":"local_command_output","content":""})",
      R"({"type":"system","subtype":"whatever","z":1,"a":2,"z":3})",
      R"({"type":"system","subtype":""})",
      R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"Read"}},"parent_tool_use_id":"p"})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\":"}},"parent_tool_use_id":null})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"hi\u0000\t\"\\"},"parent_tool_use_id":"inner"},"parent_tool_use_id":"outer"})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking","thinking":""}}})",
      R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"thinking","thinking":"t"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","id":""}}})",
      R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":3}}}})",
      R"({"type":"stream_event","event":{"type":"content_block_stop"}})",
      R"({"type":"stream_event","event":{"type":""}})",
      R"({"type":"stream_event","event":"x"})",
      R"({"type":"stream_event"})",
      R"({"type":"assistant","message":{"id":"m1","model":"claude","stop_reason":"end","usage":{"output_tokens":5},"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t2","name":"Bash","input":{"command":"ls","b":[true,false,null]}},{"type":"text","text":"b"}]}})",
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"ab"}]}})",
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"c"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"no id"}],"usage":null}})",
      R"({"type":"assistant","id":"outer","message":{"content":[{"type":"text","text":"outer id"},{"type":"tool_use","id":"t2","name":"again"}]}})",
      R"({"type":"assistant","content":[{"type":"text","text":"no message"}],"id":"m9"})",
      R"({"type":"assistant","message":{"id":"m3","content":"text"}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"out"}],"is_error":true},{"type":"tool_result","tool_use_id":"zz","content":"x","is_error":"yes"},{"type":"other"}]},"tool_use_result":{"type":"text","file":{"filePath":"/a"}}})",
      R"({"type":"user","message":{"content":"<local-command-stdout>  done \n</local-command-stdout>"}})",
      R"({"type":"user","message":{"content":"<local-command-stdout>"}})",
      R"({"type":"user","message":{"content":"x <task-notification><task-id>1</task-id><status>ok</status><summary> s </summary></task-notification>"}})",
      R"({"type":"user","message":{"content":"<task-notification><status>ok</status></task-notification>"}})",
      R"({"type":"user","tool_use_result":5,"message":{"content":[]}})",
      R"({"type":"result","subtype":"success","cost_usd":0.5,"total_cost_usd":0.7,"usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":3,"cache_creation_input_tokens":4,"speed":"fast","service_tier":"standard","server_tool_use":{"web_fetch_requests":2},"cache_creation":{"ephemeral_5m_input_tokens":1,"ephemeral_1h_input_tokens":2}},"duration_ms":100,"duration_api_ms":90,"num_turns":3,"stop_reason":"end_turn","modelUsage":{"claude-sonnet-4-5":{"inputTokens":10,"outputTokens":20,"costUSD":0.25,"contextWindow":200000},"other-model":{"inputTokens":1,"costUSD":0.5},"claude-sonnet-4-5":{"inputTokens":11}},"permission_denials":[{"tool_name":"Bash","tool_use_id":"t3","tool_input":{"command":"rm"}},{"tool_name":""},{}],"timestamp":"2025-03-01T09:15:27.123Z"})",
      R"({"type":"result","subtype":"error_during_execution","errors":["a",2,"b"],"usage":{"input_tokens":-5,"output_tokens":1.5}})",
      R"({"type":"result","subtype":"error_max_turns","error":"too many"})",
      R"({"type":"result","subtype":"error"})",
      R"({"type":"result","subtype":"errors","usage":{},"total_cost_usd":"x"})",
      R"({"type":"result","usage":{"input_tokens":1},"modelUsage":{"deepseek-chat":{"inputTokens":100,"outputTokens":100}}})",
      R"({"type":"tool_progress","tool_use_id":"t","elapsed_time_seconds":1.25,"parent_tool_use_id":"p"})",
      R"({"type":"tool_progress","elapsed_time_seconds":7})",
      R"({"type":"tool_use_summary","tool_use_id":"t","summary":"s","preceding_tool_use_ids":["a",1,"b"]})",
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":1760000000,"rateLimitType":"five_hour","utilization":0.9}})",
      R"({"type":"rate_limit_event","rate_limit_info":"none"})",
      R"({"type":"rate_limit_event"})",
      R"({"type":"user_rejected_tool_use","tool_use_id":"t","tool_name":"Bash"})",
      R"({"type":"command_lifecycle","state":"started","number":123456789012345678,"neg":-42,"f":0.1,"e":1E2,"big":1.7976931348623157e308})",
      R"({"type":"keep_alive"})",
      R"({"type":5})",
      R"({"no_type":true})",
      R"([1,2,3])",
      R"("just text")",
      R"(null)",
      R"(  {"type":"keep_alive"}  )",
      "\xEF\xBB\xBF{\"type\":\"keep_alive\"}",
      R"({"type":"keep_alive","n":12345678901234567890123})",
      R"({"type":"keep_alive","s":"\ud800"})",
      R"({"type":"keep_alive","s":"\udc00\ud800"})",
      R"({"type":"keep_alive"} trailing)",
      R"({"type":"keep_alive",})",
      R"({"type":"keep_alive","x":01})",
      R"({"type":"keep_alive","x":1e400})",
      R"({"type":"keep_alive","x":-1e-400})",
      R"({"type":"keep_alive","x":"a	b"})",
      "{\"type\":\"keep_alive\",\"x\":\"\xff\"}",
      "{\"type\":\"keep_alive\",\"x\":\"\xed\xa0\x80\"}",
      R"({"type":"keep_alive","x":"\u0041\u00DF\u6771\uD834\uDD1E"})",
      "{\"type\":\"keep_alive\"}\f",
      "",
      "not json",
  };
  for (bool resume : {false, true}) {
    for (auto provider : {std::optional<std::string>(), std::optional<std::string>("openrouter")}) {
      // One object takes the whole list, so the order of the lines matters. Message "m1" comes
      // three times, first with its text in the parts "a" and "b", then with "ab", then with "c".
      // Tool id "t2" is named by assistant lines before a user line brings its result. Moving or
      // removing a line can change what later ones exercise.
      ThreeRoads roads(provider, resume);
      for (const auto& line : lines) roads.feed(line);
    }
  }
}

TEST(ClaudeReaderDifferential, NestingAtTheTranslationsLimit) {
  // The depths stand on both sides of 512 and of 1024. The test does not say which of them are
  // refused, only that both readers draw the line at the same depth with the same error.
  for (size_t depth : {510u, 511u, 512u, 513u, 700u, 1024u, 1025u}) {
    SCOPED_TRACE(depth);
    // The line's own object is one level; the rest nest inside a member of an unknown type's line.
    std::string line = R"({"type":"deep","v":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    // A fresh object per depth keeps the state left by one depth, such as the record of unknown
    // types, out of the next.
    ThreeRoads roads;
    roads.feed(line);
  }
}

// Random damage to recorded lines: cut, doubled, with bytes flipped. Most no longer parse; those
// must be refused alike, the rest translated alike.
TEST(ClaudeReaderDifferential, DamagedRecordedLinesTranslateAlike) {
  std::vector<std::string> sample;
  for (const auto& file : capture_files()) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) sample.push_back(line);
  }
  // Must stop the test here, since the index below is taken modulo the sample's size and an empty
  // sample would divide by zero.
  ASSERT_FALSE(sample.empty());
  // The fixed seed makes a failure repeatable. The output of mt19937 is laid down by the standard
  // and is reduced with plain %, whereas the standard distributions may differ between libraries.
  std::mt19937 rng(20250301);
  // Mostly characters that mean something in JSON, so that an edit often hits structure, numbers
  // or escapes. The last two bytes form one UTF-8 character together, and either one put in alone
  // breaks the encoding.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \\/ntfuabcd\x01\x7f\xc3\xa9";
  // The states run on through all the damaged lines, so lines from unrelated recordings meet in
  // one state, in orders that no session produced.
  ThreeRoads roads;
  for (int i = 0; i < 3000; ++i) {
    std::string line = sample[rng() % sample.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    // An erase can empty a short line, and the modulo in the next statement needs a length above
    // zero.
    for (int k = 0; k < edits && !line.empty(); ++k) {
      size_t at = rng() % line.size();
      switch (rng() % 4) {
        case 0: line[at] = alphabet[rng() % alphabet.size()]; break;
        // Removes one to eight bytes. Near the end of the line std::string::erase takes only what
        // is there.
        case 1: line.erase(at, 1 + rng() % 8); break;
        case 2: line.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: {
          // A key repeated: the later copy must win on both roads.
          auto key = line.find("\":", at);
          // This break leaves the switch, not the loop: the edit is used up without changing the
          // line.
          if (key == std::string::npos) break;
          auto start = line.rfind('"', key - 1);
          if (start == std::string::npos || start == 0) break;
          // Puts a copy of the key with the value "dup" in front of the original, so {"a":1,"n":2}
          // becomes {"a":1,"n":"dup","n":2}. The +2 takes in the closing quote and the colon. If
          // the match lies inside an escaped string, the insertion may just break the line, which
          // is then one more input to refuse alike.
          line.insert(start, line.substr(start, key + 2 - start) + "\"dup\",");
        }
      }
    }
    roads.feed(line);
  }
}

}  // namespace
}  // namespace qd
