// The interface's command catalogue against the native registry: every command the interface calls is
// registered, or listed as not built yet; nothing on that list is registered already. The catalogue's
// names and keys come from ui/ (its tests keep tests/fixtures/commands/catalogue-commands.txt current);
// command_set_test.cpp compares the keys with what the handler reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "commands/arg_source.hpp"
#include "commands/command_tables.hpp"
#include "commands/registry.hpp"
#include "commands/web_methods.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

// The names of a list file: the first word of each line; blank lines and "#" comments skipped.
std::set<std::string> read_names(const std::string& name) {
  std::ifstream in(test::fixture("commands/" + name));
  EXPECT_TRUE(in.good()) << name;
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string first = line.substr(0, line.find(' '));
    EXPECT_TRUE(names.insert(first).second) << name << " lists " << first << " twice";
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out;
}

TEST(CommandCatalogue, EveryInterfaceCommandIsRegisteredOrListedAsNotBuiltYet) {
  const auto catalogue = read_names("catalogue-commands.txt");
  const auto pending = read_names("not-native-yet.txt");
  ASSERT_GT(catalogue.size(), 100u);
  std::set<std::string> registered;
  for (auto name : registered_command_names()) registered.emplace(name);

  std::vector<std::string> missing, now_registered, unknown;
  for (const auto& name : catalogue) {
    if (!registered.contains(name) && !pending.contains(name)) missing.push_back(name);
  }
  for (const auto& name : pending) {
    if (registered.contains(name)) now_registered.push_back(name);
    if (!catalogue.contains(name)) unknown.push_back(name);
  }
  EXPECT_TRUE(missing.empty()) << "the interface calls commands the registry lacks; build them or list them in "
                                  "tests/fixtures/commands/not-native-yet.txt:"
                               << joined(missing);
  EXPECT_TRUE(now_registered.empty()) << "registered now; take them off tests/fixtures/commands/not-native-yet.txt:"
                                      << joined(now_registered);
  EXPECT_TRUE(unknown.empty()) << "not-native-yet.txt lists commands the interface does not call:" << joined(unknown);
}

// The interface hides or disables in a browser every control whose command the web server does not serve,
// by its own list of the served methods (ui/src/lib/api/availability.ts, written out by its tests).
TEST(CommandCatalogue, TheInterfacesBrowserMethodsAreExactlyTheServedOnes) {
  const auto listed = read_names("browser-methods.txt");
  std::set<std::string> served;
  for (const auto& row : web_methods())
    if (!row.desktop_only) served.emplace(row.name);
  std::vector<std::string> unserved, unlisted;
  for (const auto& name : listed) {
    if (!served.contains(name)) unserved.push_back(name);
  }
  for (const auto& name : served) {
    if (!listed.contains(name)) unlisted.push_back(name);
  }
  EXPECT_TRUE(unserved.empty()) << "the interface counts on browser methods the server lacks:" << joined(unserved);
  EXPECT_TRUE(unlisted.empty()) << "served to browsers but missing from ui/src/lib/api/availability.ts:" << joined(unlisted);
}

// The window's keys of every command as its row lists them, written out for the interface's tests
// (ui/src/lib/api/commands.test.ts), which check the catalogue's keys against them: a key the catalogue
// sends that no command reads, or a required one it never sends, fails there.
TEST(CommandCatalogue, TheArgumentListForTheInterfaceIsCurrent) {
  std::map<std::string_view, std::string> lines;
  for (auto table : all_command_tables())
    for (const CommandSpec& spec : table) {
      ASSERT_NE(spec.args, nullptr) << spec.name;
      std::string line(spec.name);
      for (const ArgInfo& arg : spec.args()) {
        line += ' ' + (arg.window_key.empty() ? camel_key(arg.key) : std::string(arg.window_key));
        if (!arg.window_required) line += '?';
      }
      lines.emplace(spec.name, std::move(line));
    }
  std::string text =
      "# Written by tests/unit/commands/catalogue_test.cpp from the command tables; QD_UPDATE_COMMAND_ARGS=1\n"
      "# rewrites it. Each command with the keys the window reads, in reading order (\"?\": may be left out).\n";
  for (const auto& [name, line] : lines) text += line + '\n';
  const auto path = test::fixture("commands/command-args.txt");
  if (const char* update = std::getenv("QD_UPDATE_COMMAND_ARGS"); update && std::string(update) == "1") {
    std::ofstream(path) << text;
  }
  EXPECT_EQ(test::read_text(path), text) << "stale: run the test with QD_UPDATE_COMMAND_ARGS=1";
}

}  // namespace
}  // namespace qd
