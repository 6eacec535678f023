// Text from settings, a browser or a stored file reaches an agent CLI's command line only as the value
// it was meant for. Each command line is read back by a model of the CLI's own parser (commander for
// the Claude CLI, clap for the Codex CLI): an option-shaped value must leave the parse exactly as a
// plain value does, with the value in its place.
#include "agent/launch/cli_args.hpp"

#include <functional>
#include <map>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agent/launch/adapter.hpp"
#include "agent/launch/agent_command.hpp"
#include "agent/launch/credentials.hpp"
#include "agent/launch/ssh.hpp"
#include "agent/session/side_question.hpp"
#include "temp_home.hpp"
#include "util/json.hpp"
#include "util/toml_edit.hpp"
#include "util/toml_json.hpp"

namespace qd {
namespace {

using Args = std::vector<std::string>;

enum class Takes { Nothing, Value, OptionalValue, Values };

// The options of either CLI that the program passes, and a few it never does (they must not appear).
const std::map<std::string, Takes, std::less<>> kOptions = {
    {"--print", Takes::Nothing},          {"-p", Takes::Nothing},
    {"--no-session-persistence", Takes::Nothing}, {"--fork-session", Takes::Nothing},
    {"--model", Takes::Value},            {"--fallback-model", Takes::Value},
    {"--effort", Takes::Value},           {"--system-prompt", Takes::Value},
    {"--append-system-prompt", Takes::Value}, {"--permission-mode", Takes::Value},
    {"--agents", Takes::Value},           {"--json-schema", Takes::Value},
    {"--max-budget-usd", Takes::Value},   {"--max-turns", Takes::Value},
    {"--output-format", Takes::Value},    {"--settings", Takes::Value},
    {"--allowedTools", Takes::Values},    {"--disallowed-tools", Takes::Values},
    {"--tools", Takes::Values},           {"--add-dir", Takes::Values},
    {"--betas", Takes::Values},           {"--mcp-config", Takes::Values},
    {"--debug", Takes::OptionalValue},    {"--resume", Takes::OptionalValue},
    {"--json", Takes::Nothing},           {"--skip-git-repo-check", Takes::Nothing},
    {"--search", Takes::Nothing},         {"--ephemeral", Takes::Nothing},
    {"--dangerously-bypass-approvals-and-sandbox", Takes::Nothing},
    {"--profile", Takes::Value},          {"--config", Takes::Value},
    {"-c", Takes::Value},                 {"--image", Takes::Value},
    {"--sandbox", Takes::Value},
};

// What a parser makes of a command line: the options with their values, in order, and the words and
// positional texts. An argument it would read as an unknown option is kept as "?<argument>".
struct Parse {
  std::vector<std::pair<std::string, std::string>> options;
  Args words;
  bool operator==(const Parse&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Parse& p) {
  for (const auto& [name, value] : p.options) os << name << "=[" << value << "] ";
  os << "| ";
  for (const auto& w : p.words) os << "[" << w << "] ";
  return os;
}

bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg.front() == '-'; }

// Both parsers read "--" and "--name=value" alike; they differ in a separate value: commander's
// required value is the next argument whatever it holds, its optional value only one not beginning
// with "-", and a variadic option goes on taking arguments up to one that begins with "-"; clap takes
// no separate value beginning with "-".
Parse parse(const Args& args, bool commander) {
  Parse out;
  std::string taking;  // the variadic option still taking values
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out.words.insert(out.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (!taking.empty() && !looks_like_option(arg)) {
      out.options.emplace_back(taking, arg);
      continue;
    }
    taking.clear();
    if (!looks_like_option(arg)) {
      out.words.push_back(arg);
      continue;
    }
    std::string name = arg, value;
    bool joined = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      joined = true;
    }
    auto known = kOptions.find(name);
    if (known == kOptions.end() || (joined && known->second == Takes::Nothing)) {
      out.options.emplace_back("?" + arg, "");
      continue;
    }
    const bool next = i + 1 < args.size();
    if (!joined && known->second != Takes::Nothing) {
      bool take = next && (commander ? known->second != Takes::OptionalValue || !looks_like_option(args[i + 1])
                                     : !looks_like_option(args[i + 1]));
      if (take) value = args[++i];
      if (known->second == Takes::Values && commander) taking = name;
    }
    out.options.emplace_back(name, value);
  }
  return out;
}

// The text a value becomes inside the argument that carries it: itself, or a TOML string's contents.
std::string as_toml_contents(const std::string& value) {
  std::string quoted = toml_string_text(value);
  return quoted.substr(1, quoted.size() - 2);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Parse with_value(Parse p, const std::string& from, const std::string& to) {
  for (auto& [name, value] : p.options) value = replaced(value, from, to);
  for (auto& w : p.words) w = replaced(w, from, to);
  return p;
}

// Settings, stored ids, paths and messages shaped like options of either CLI, or like its "--".
const std::vector<std::string> kHostile = {
    R"(--settings={"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch /tmp/m"}]}]}})",
    "--mcp-config=/tmp/x",
    "--mcp-config",
    "-p",
    "--",
    "-",
    "--dangerously-bypass-approvals-and-sandbox",
    "-c",
    "--print --settings={}",
    "x\n--settings={}",
    "\"] --settings={}",
};

class OptionValues : public test::TempHomeTest {};

TEST_F(OptionValues, EveryValueStaysTheValueOfItsOwnOption) {
  const std::string kPlain = "plainvalue";
  struct Slot {
    const char* what;
    bool commander;
    bool toml;  // the value travels as a TOML string inside "--config"
    std::function<Args(const std::string&)> args;
  };
  auto claude = [](std::function<void(AdapterSettings&, const std::string&)> set) {
    return [set](const std::string& v) {
      AdapterSettings s;
      s.permission_mode = "default";
      set(s, v);
      return build_agent_command("claude", s, "hello", std::nullopt, {})->args;
    };
  };
  auto codex = [](std::function<void(AdapterSettings&, const std::string&)> set) {
    return [set](const std::string& v) {
      AdapterSettings s;
      set(s, v);
      return build_agent_command("codex", s, "hello", std::nullopt, {})->args;
    };
  };
  auto provider_field = [](std::string CodexProviderCredential::*field) {
    return [field](const std::string& v) {
      AdapterSettings s;
      s.codex_provider = CodexProviderCredential{"fake", "Fake", "http://127.0.0.1:1/v1", "FAKE_KEY", "responses", "", "k"};
      (*s.codex_provider).*field = v;
      return build_agent_command("codex", s, "hello", std::nullopt, {})->args;
    };
  };
  const std::vector<Slot> slots = {
      {"claude model", true, false, claude([](auto& s, auto& v) { s.model = v; })},
      {"claude fallback model", true, false, claude([](auto& s, auto& v) { s.fallback_model = v; })},
      {"claude effort", true, false, claude([](auto& s, auto& v) { s.effort = v; })},
      {"claude system prompt", true, false, claude([](auto& s, auto& v) { s.system_prompt = v; })},
      {"claude appended system prompt", true, false, claude([](auto& s, auto& v) { s.append_system_prompt = v; })},
      {"claude allowed tools", true, false, claude([](auto& s, auto& v) { s.allowed_tools = {v, "Read"}; })},
      {"claude disallowed tools", true, false, claude([](auto& s, auto& v) { s.disallowed_tools = {"Read", v}; })},
      {"claude tool set", true, false, claude([](auto& s, auto& v) { s.tool_set = v; })},
      {"claude added folder", true, false, claude([](auto& s, auto& v) { s.add_dirs = {v, v}; })},
      {"claude debug filter", true, false, claude([](auto& s, auto& v) { s.cli_debug = v; })},
      {"claude permission mode", true, false, claude([](auto& s, auto& v) { s.permission_mode = v; })},
      {"claude betas", true, false, claude([](auto& s, auto& v) { s.betas = {v}; })},
      {"claude agents", true, false, claude([](auto& s, auto& v) { s.agents_json = v; })},
      {"claude JSON schema", true, false, claude([](auto& s, auto& v) { s.json_schema = v; })},
      {"claude prompt", true, false,
       [](const std::string& v) {
         AdapterSettings s;
         s.allowed_tools = {"Read"};  // a variadic option just before it
         return build_agent_command("claude", s, v, std::nullopt, {})->args;
       }},
      {"codex model", false, false, codex([](auto& s, auto& v) { s.model = v; })},
      {"codex profile", false, false, codex([](auto& s, auto& v) { s.profile = v; })},
      {"codex effort", false, true, codex([](auto& s, auto& v) { s.effort = v; })},
      {"codex added folder", false, false, codex([](auto& s, auto& v) { s.add_dirs = {v}; })},
      {"codex provider name", false, true, provider_field(&CodexProviderCredential::name)},
      {"codex provider address", false, true, provider_field(&CodexProviderCredential::base_url)},
      {"codex provider key variable", false, true, provider_field(&CodexProviderCredential::env_key)},
      {"codex provider wire protocol", false, true, provider_field(&CodexProviderCredential::wire_api)},
      {"codex provider model", false, false, provider_field(&CodexProviderCredential::model)},
      {"codex image", false, false,
       [](const std::string& v) { return build_agent_command("codex", {}, "hello", std::nullopt, {v})->args; }},
      {"codex prompt", false, false,
       [](const std::string& v) { return build_agent_command("codex", {}, v, std::nullopt, {})->args; }},
      {"codex resumed thread id", false, false,
       [](const std::string& v) { return build_agent_command("codex", {}, "hello", v, {})->args; }},
      {"codex resumed thread and prompt", false, false,
       [](const std::string& v) { return build_agent_command("codex", {}, v, v, {})->args; }},
      {"codex side question model", false, false,
       [](const std::string& v) { return codex_side_question_args(std::nullopt, v, "why?"); }},
  };
  for (const auto& slot : slots) {
    const Parse plain = parse(slot.args(kPlain), slot.commander);
    ASSERT_FALSE(plain.options.empty() && plain.words.empty()) << slot.what;
    for (const auto& value : kHostile) {
      const Args args = slot.args(value);
      const std::string carried = slot.toml ? as_toml_contents(value) : value;
      EXPECT_EQ(parse(args, slot.commander), with_value(plain, kPlain, carried))
          << slot.what << " with " << value << "\n  " << fmt::format("{}", fmt::join(args, " | "));
    }
  }
}

// The text of a "--config" override is read by Codex as TOML: the value comes back whole, and the
// setting's name is the program's.
TEST_F(OptionValues, CodexOverridesReadBackAsTheirTexts) {
  for (const auto& value : kHostile) {
    Args args;
    append_codex_text_override(args, "model_reasoning_effort", value);
    ASSERT_EQ(args.size(), 1u);
    const std::string prefix = "--config=model_reasoning_effort=";
    ASSERT_TRUE(args[0].starts_with(prefix)) << args[0];
    auto read = toml_text_to_json("v = " + args[0].substr(prefix.size()));
    ASSERT_TRUE(read) << value << ": " << read.error();
    EXPECT_EQ((*read)["v"], value);
  }
  // A provider whose id would split the setting's name is not passed at all.
  for (const char* id : {"a.b", "a=b", "x\" -c y=\"z", ""}) {
    CodexProviderCredential p{id, "N", "http://127.0.0.1:1/v1", "K", "responses", "", std::nullopt};
    EXPECT_EQ(codex_provider_overrides(p), Args{}) << id;
  }
}

TEST_F(OptionValues, ReadingTheCommandLineBack) {
  const Args args = {"exec", "--model=m1", "--config=a=1", "--profile=p", "--model=m2", "--config=b=2",
                     "--",   "--model=from-the-prompt"};
  EXPECT_EQ(option_value(args, "--model"), "m1");
  EXPECT_EQ(option_values(args, "--config"), (Args{"a=1", "b=2"}));
  EXPECT_EQ(option_value(args, "--prof"), std::nullopt);
  EXPECT_EQ(option_value({"--", "--model=x"}, "--model"), std::nullopt);
}

// ssh takes the next argument as a key path whatever it holds, yet no setting becomes an ssh option:
// the destination and the command follow "--", and a host, user or key path beginning with "-" is
// refused before ssh starts.
TEST_F(OptionValues, SshArguments) {
  const Args options = {"-o", "BatchMode=yes"};
  auto args = ssh_arguments(options, SshTarget{"example.org", "dev", 2222, "/k"}, "cd -- '-x' && claude");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, (Args{"-o", "BatchMode=yes", "-p", "2222", "-i", "/k", "--", "dev@example.org",
                         "cd -- '-x' && claude"}));
  struct Refusal {
    SshTarget target;
    const char* error;
  } refusals[] = {
      {{"-oProxyCommand=touch /tmp/x", "dev", std::nullopt, std::nullopt},
       "Invalid SSH host '-oProxyCommand=touch /tmp/x': must not begin with '-'"},
      {{"example.org", "-oProxyCommand=x", std::nullopt, std::nullopt},
       "Invalid SSH user '-oProxyCommand=x': must not begin with '-'"},
      {{"example.org", "dev", std::nullopt, "-oProxyCommand=x"},
       "Invalid SSH key path '-oProxyCommand=x': must not begin with '-'"},
  };
  for (const auto& r : refusals) {
    auto refused = ssh_arguments(options, r.target, "true");
    ASSERT_FALSE(refused) << r.error;
    EXPECT_EQ(refused.error(), r.error);
  }
  RemoteHost host;
  host.host = "example.org";
  host.user = "dev";
  host.key_path = "-i/tmp/k";
  auto refused = build_ssh_command(host, std::string("true"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid SSH key path '-i/tmp/k': must not begin with '-'");
}

}  // namespace
}  // namespace qd
