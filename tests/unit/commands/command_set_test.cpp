// The command set against tests/fixtures/commands/command-set.json, a table written by hand from the
// design and never generated from the code: every registered name, whether it runs at once or as a task,
// the keys the window's road reads (by calling the handler, so the body's own reading is what is checked)
// and each browser row's keys as its argument record lists them.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "commands/web_methods.hpp"
#include "platform/shell.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"
#include "web_server/dispatch.hpp"

namespace qd {
namespace {

// One argument as the table writes it: "key: kind", "key?: kind" when it may be left out.
struct TableArg {
  std::string key;
  bool required = true;
  std::string kind;
};

struct TableCommand {
  std::string runs;  // "at once" or "task"
  std::vector<TableArg> window;
  std::vector<TableArg> browser;
  std::string browser_refusal;  // "desktop only" or "unknown method" when no row serves it
};

std::vector<TableArg> parse_args(const Json& list) {
  std::vector<TableArg> out;
  for (const auto& item : list) {
    const std::string text = item.get<std::string>();
    const auto colon = text.find(": ");
    TableArg arg;
    arg.key = text.substr(0, colon);
    arg.kind = colon == std::string::npos ? "" : text.substr(colon + 2);
    if (!arg.key.empty() && arg.key.back() == '?') {
      arg.key.pop_back();
      arg.required = false;
    }
    out.push_back(arg);
  }
  return out;
}

// The designed commands, with the program's own additions laid over them (each says why it exists).
const std::map<std::string, TableCommand>& table() {
  static const std::map<std::string, TableCommand> commands = [] {
    const Json doc = Json::parse(test::read_text(test::fixture("commands/command-set.json")));
    std::map<std::string, TableCommand> out;
    auto apply = [&](const std::string& name, const Json& entry) {
      TableCommand& c = out[name];
      if (entry.contains("runs")) c.runs = entry["runs"].get<std::string>();
      if (entry.contains("window")) c.window = parse_args(entry["window"]);
      if (entry.contains("browser")) {
        if (entry["browser"].is_string()) {
          c.browser_refusal = entry["browser"].get<std::string>();
          c.browser.clear();
        } else {
          c.browser_refusal.clear();
          c.browser = parse_args(entry["browser"]);
        }
      }
    };
    for (const auto& [name, entry] : doc["commands"].items()) apply(name, entry);
    for (const auto& group : doc["additions"]) {
      EXPECT_FALSE(group.value("why", "").empty()) << group.dump() << ": a change says why";
      for (const auto& [name, entry] : group["commands"].items()) apply(name, entry);
    }
    return out;
  }();
  return commands;
}

std::string one_per_line(const std::vector<std::string>& names) {
  return names.empty() ? "" : fmt::format("\n  {}", fmt::join(names, "\n  "));
}

TEST(CommandSet, TheTableHoldsTheDesigned167Commands) {
  const Json doc = Json::parse(test::read_text(test::fixture("commands/command-set.json")));
  size_t at_once = 0, served = 0;
  for (const auto& [name, entry] : doc["commands"].items()) {
    at_once += entry["runs"] == "at once";
    served += entry["browser"].is_array();
  }
  EXPECT_EQ(doc["commands"].size(), 167u);
  EXPECT_EQ(at_once, 82u);
  EXPECT_EQ(served, 140u);
}

TEST(CommandSet, TheRegistryHoldsExactlyTheTablesNamesEachRunningAsTheTableSays) {
  std::set<std::string> registered;
  for (auto name : registered_command_names()) registered.emplace(name);
  std::vector<std::string> missing, extra, wrong_kind;
  for (const auto& [name, c] : table()) {
    const CommandSpec* spec = find_command(name);
    if (!spec) {
      missing.push_back(name);
      continue;
    }
    const bool at_once = spec->at_once != nullptr;
    if (at_once != (c.runs == "at once")) wrong_kind.push_back(name + " (table: " + c.runs + ")");
  }
  for (const auto& name : registered)
    if (!table().contains(name)) extra.push_back(name);
  EXPECT_TRUE(missing.empty()) << "not registered:" << one_per_line(missing);
  EXPECT_TRUE(extra.empty()) << "registered but not in command-set.json:" << one_per_line(extra);
  EXPECT_TRUE(wrong_kind.empty()) << "runs otherwise than the table says:" << one_per_line(wrong_kind);
}

ArgKind browser_kind(const std::string& kind) {
  if (kind == "text" || kind == "choice") return ArgKind::Text;
  if (kind == "integer") return ArgKind::Integer;
  if (kind == "flag") return ArgKind::Flag;
  if (kind == "texts") return ArgKind::List;
  if (kind == "attachments") return ArgKind::Attachments;
  if (kind == "map" || kind == "record") return ArgKind::Record;
  return ArgKind::Value;  // "value", and "list": a JSON array taken as it is
}

std::string show(const std::vector<TableArg>& args) {
  std::string out;
  for (const auto& a : args) out += " " + a.key + (a.required ? "" : "?") + ":" + a.kind;
  return out;
}

std::string show(const std::vector<ArgInfo>& args) {
  static const char* const kinds[] = {"text", "integer", "value", "flag", "list", "attachments", "record"};
  std::string out;
  for (const auto& a : args)
    out += " " + std::string(a.key) + (a.required ? "" : "?") + ":" + kinds[static_cast<int>(a.kind)];
  return out;
}

std::string window_key(const ArgInfo& a) { return a.window_key.empty() ? camel_key(a.key) : std::string(a.window_key); }

TEST(CommandSet, EveryBrowserRowReadsTheTablesKeysInOrder) {
  std::map<std::string, const WsMethod*> rows;
  std::set<std::string_view> desktop_only;
  for (const auto& m : web_methods()) {
    if (m.desktop_only) {
      EXPECT_EQ(m.body, nullptr) << m.name;
      desktop_only.insert(m.name);
    } else {
      rows.emplace(m.name, &m);
    }
  }
  for (const auto& [name, c] : table()) {
    SCOPED_TRACE(name);
    auto row = rows.find(name);
    if (!c.browser_refusal.empty()) {
      EXPECT_EQ(row, rows.end()) << "served, but the table says " << c.browser_refusal;
      EXPECT_EQ(desktop_only.contains(name), c.browser_refusal == "desktop only");
      continue;
    }
    ASSERT_NE(row, rows.end()) << "not served to browsers";
    ASSERT_NE(row->second->args, nullptr);
    const auto read = row->second->args();
    bool same = read.size() == c.browser.size();
    for (size_t i = 0; same && i < read.size(); ++i) {
      same = read[i].key == c.browser[i].key && read[i].required == c.browser[i].required &&
             read[i].kind == browser_kind(c.browser[i].kind);
    }
    EXPECT_TRUE(same) << "record:" << show(read) << "\ntable: " << show(c.browser);
  }
  for (const auto& [name, row] : rows) EXPECT_TRUE(table().contains(name)) << name << " is served but not in the table";
  for (std::string_view name : desktop_only) {
    auto c = table().find(std::string(name));
    EXPECT_TRUE(c != table().end() && c->second.browser_refusal == "desktop only") << name;
  }
}

// Each command's row lists the window's keys the table gives, in order, with the same ones required: the
// list the interface's tests check the catalogue against (command-args.txt). (The kinds are the browser
// test's; the window sends attachments and records as lists.)
TEST(CommandSet, EveryRowListsTheTablesWindowKeysInOrder) {
  for (const auto& [name, c] : table()) {
    const CommandSpec* spec = find_command(name);
    if (!spec) continue;
    SCOPED_TRACE(name);
    ASSERT_NE(spec->args, nullptr);
    const auto read = spec->args();
    std::string listed;
    for (const auto& a : read) listed += " " + window_key(a) + (a.window_required ? "" : "?");
    std::string table;
    for (const auto& a : c.window) table += " " + a.key + (a.required ? "" : "?");
    EXPECT_EQ(listed, table);
  }
}

class NoTrayShell : public Shell {
 public:
  void emit_json(std::string_view, std::string_view) override {}
  Status create_tray(const std::vector<MenuItem>&) override { return Err{"no tray"}; }
};

// A value of the kind that the reader takes, and one it refuses (none where any value passes: a JSON
// value, or a map of texts, which reads a value of another kind as empty).
Json valid_value(const std::string& kind) {
  if (kind == "flag") return true;
  if (kind == "integer") return uint64_t{1};  // as the page's JSON arrives: an unsigned number
  if (kind == "value" || kind == "map") return Json::object();
  if (kind == "texts") return Json::array({"x"});
  if (kind == "list") return Json::array();
  if (kind == "choice") return "new";
  return "x";
}
std::optional<Json> refused_value(const std::string& kind) {
  if (kind == "value" || kind == "map") return std::nullopt;
  if (kind == "flag" || kind == "integer") return Json("1");
  return Json(5);
}

class WindowKeys : public test::TempHomeTest {
 protected:
  // The handler's reply to one call; an error text, or "ran" when the call got past its arguments.
  std::string call(const std::string& name, const Json& payload, bool bytes = false) {
    auto replied = std::make_shared<std::promise<Result<OJson>>>();
    auto reply = replied->get_future();
    EXPECT_TRUE(invoke_handler(state, CommandCall{name, payload, bytes},
                               [replied](Result<OJson> r) { replied->set_value(std::move(r)); }));
    if (reply.wait_for(test::widened(std::chrono::seconds(20))) != std::future_status::ready) return "no reply";
    auto r = reply.get();
    return r ? "ran" : r.error();
  }

  Runtime runtime{2, 2};
  NoTrayShell shell;
  AppState state{runtime, shell};
};

// The window's road is read by calling the handler: each required key in turn is the one reported
// missing, a refused value of each other key is reported under that key, and a bytes payload names the
// first key. None of these calls reaches a body.
TEST_F(WindowKeys, EveryCommandReadsTheTablesWindowKeys) {
  for (const auto& [name, c] : table()) {
    if (c.window.empty() || !find_command(name)) continue;
    SCOPED_TRACE(name);
    auto wrapped = [&](const std::string& key) { return "invalid args `" + key + "` for command `" + name + "`: "; };

    EXPECT_EQ(call(name, Json::object(), true),
              wrapped(c.window[0].key) + "command " + name + " expected a value for key " + c.window[0].key +
                  " but the IPC call used a bytes payload");

    Json given = Json::object();
    for (const auto& arg : c.window) {
      if (!arg.required) continue;
      EXPECT_EQ(call(name, given), wrapped(arg.key) + "command " + name + " missing required key " + arg.key);
      given[arg.key] = valid_value(arg.kind);
    }
    for (const auto& arg : c.window) {
      auto refused = refused_value(arg.kind);
      if (!refused) continue;
      Json payload = given;
      payload[arg.key] = *refused;
      EXPECT_EQ(call(name, payload).rfind(wrapped(arg.key), 0), 0u) << arg.key << " = " << refused->dump();
    }
  }
}

// The interface's catalogue (ui/src/lib/api/catalogue.ts, written out by its tests as "name key key?..."
// lines) against the handler: every key the handler asks for is one the interface sends, and every key
// the interface sends is one the handler reads (a refused value is reported under it). The table gives
// only the kinds of the values to send.
TEST_F(WindowKeys, TheInterfaceSendsTheKeysTheHandlerReads) {
  std::ifstream in(test::fixture("commands/catalogue-commands.txt"));
  ASSERT_TRUE(in.good());
  size_t commands = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, key;
    words >> name;
    std::set<std::string> sent;
    while (words >> key) sent.insert(key.back() == '?' ? key.substr(0, key.size() - 1) : key);
    auto entry = table().find(name);
    if (entry == table().end() || !find_command(name)) continue;  // the catalogue test names these
    ++commands;
    SCOPED_TRACE(name + " sends:" + line.substr(name.size()));
    const TableCommand& c = entry->second;
    auto kind_of = [&](const std::string& k) -> std::string {
      for (const auto& arg : c.window)
        if (arg.key == k) return arg.kind;
      return "";
    };
    auto wrapped = [&](const std::string& k) { return "invalid args `" + k + "` for command `" + name + "`: "; };
    const std::string missing = "command " + name + " missing required key ";

    // The handler's own order of required keys, followed until the table's required keys are all given
    // (one more call could run the body).
    Json given = Json::object();
    size_t required = 0;
    for (const auto& arg : c.window) required += arg.required;
    while (given.size() < required) {
      const std::string reply = call(name, given);
      const auto at = reply.find(missing);
      if (at == std::string::npos) {
        ADD_FAILURE() << "with " << given.dump() << " the handler answered " << reply;
        break;
      }
      const std::string asked = reply.substr(at + missing.size());
      EXPECT_TRUE(sent.contains(asked)) << "the handler requires " << asked << ", which the interface never sends";
      if (given.contains(asked)) break;
      given[asked] = valid_value(kind_of(asked));
    }
    for (const auto& k : sent) {
      const std::string kind = kind_of(k);
      if (kind.empty()) {
        ADD_FAILURE() << "the interface sends " << k << ", which the command does not take";
        continue;
      }
      auto refused = refused_value(kind);
      if (!refused) continue;
      Json payload = given;
      payload[k] = *refused;
      EXPECT_EQ(call(name, payload).rfind(wrapped(k), 0), 0u) << "the handler does not read " << k;
    }
  }
  EXPECT_GT(commands, 100u);
}

}  // namespace
}  // namespace qd
