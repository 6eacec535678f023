// The lossless TOML editor: unedited documents come back byte for byte, and an edit changes only the
// statements of the keys it names while toml++ reads the intended values.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "util/toml_edit.hpp"
#include "util/toml_json.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpus() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(test::fixture("toml"))) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

TomlItem value_item(const Json& v, ArrayObjects objects = ArrayObjects::Drop) { return *json_to_toml_item(v, objects); }

// Edits `text` with `edit` and returns the new text, checking that toml++ reads it.
template <class Edit>
std::string edited(const std::string& text, Edit edit) {
  auto doc = parse_toml_document(text);
  EXPECT_TRUE(doc) << text;
  if (!doc) return {};
  edit(*doc);
  std::string out = render_toml_document(*doc);
  EXPECT_TRUE(toml_text_to_json(out)) << out;
  return out;
}

// The comments of `text` in order (from "#" to the line's end; the corpus has no "#" inside strings);
// with `standalone`, only those on lines of their own.
std::vector<std::string> comments(const std::string& text, bool standalone) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    size_t hash = line.find('#');
    size_t first = line.find_first_not_of(" \t");
    if (hash != std::string::npos && (!standalone || hash == first)) out.push_back(line.substr(hash));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

TEST(TomlEdit, CorpusRoundTripsByteForByte) {
  auto files = corpus();
  ASSERT_GE(files.size(), 8u);
  for (const auto& file : files) {
    std::string text = test::read_text(file);
    ASSERT_TRUE(toml_text_to_json(text)) << file << ": " << toml_text_to_json(text).error();
    auto doc = parse_toml_document(text);
    ASSERT_TRUE(doc) << file;
    EXPECT_EQ(render_toml_document(*doc), text) << file;
  }
}

// Every corpus file, edited in the ways the commands edit: the values read back are the old ones with
// the patch applied, and every comment of the file is still there, in order.
TEST(TomlEdit, CorpusEditsChangeOnlyTheNamedKeys) {
  struct Case {
    const char* name;
    TomlPath path;
    std::optional<Json> value;  // none: remove
    std::optional<Json> reads_back{};  // when not the value itself
    ArrayObjects objects = ArrayObjects::Drop;
  };
  const Case cases[] = {
      {"set existing or new scalar", {"model"}, Json("gpt-5.1 \"quoted\"")},
      {"set new top-level array", {"zz_new"}, Json::array({1, "two", true, Json::object()}), Json::array({1, "two", true})},
      {"set new array of tables", {"zz_tables"}, Json::array({1, {{"k", "v"}}, Json::object()}),
       Json::array({{{"k", "v"}}, Json::object()}), ArrayObjects::AsTables},
      {"set a table", {"sandbox"}, Json{{"mode", "read-only"}, {"inner", {{"deep", 1.5}}}}},
      {"set a feature", {"features", "fuzz_flag"}, Json(true)},
      {"clear a feature", {"features", "fuzz_flag"}, std::nullopt},
      {"remove a key", {"model"}, std::nullopt},
      {"remove a table", {"features"}, std::nullopt},
  };
  for (const auto& file : corpus()) {
    const std::string text = test::read_text(file);
    const Json before = *toml_text_to_json(text);
    for (const auto& c : cases) {
      SCOPED_TRACE(file.filename().string() + ": " + c.name);
      if (c.path.size() == 2 && toml_value_kind(text, {c.path[0]}) == TomlValueKind::Other) continue;
      std::string out = edited(text, [&](TomlDocument& doc) {
        if (c.value) {
          ASSERT_TRUE(toml_set(doc, c.path, value_item(*c.value, c.objects)));
        } else {
          ASSERT_TRUE(toml_remove(doc, c.path));
        }
      });
      auto after = toml_text_to_json(out);
      ASSERT_TRUE(after) << out;
      Json expected = before;
      Json::json_pointer pointer;
      for (const auto& part : c.path) pointer /= part;
      if (c.value) {
        expected[pointer] = c.reads_back.value_or(*c.value);
      } else if (expected.contains(pointer)) {
        expected[pointer.parent_pointer()].erase(c.path.back());
      }
      EXPECT_EQ(*after, expected) << out;
      // A set keeps every comment; a removal those on lines of their own, but for the ones inside a
      // removed table.
      if (c.value) {
        EXPECT_EQ(comments(out, false), comments(text, false)) << out;
      } else if (c.path != TomlPath{"features"}) {
        EXPECT_EQ(comments(out, true), comments(text, true)) << out;
      }
      EXPECT_EQ(out.find("\r\n") != std::string::npos, text.find("\r\n") != std::string::npos) << out;
    }
  }
}

TEST(TomlEdit, EditsTouchOnlyTheirOwnBytes) {
  const std::string base =
      "# head\n"
      "model = \"a\"   # the model\n"
      "\n"
      "# features follow\n"
      "[features]\n"
      "x = true\n"
      "\n"
      "[tui]\n"
      "theme = 'dark'\n";
  struct Case {
    const char* name;
    TomlPath path;
    std::optional<Json> value;
    std::string want;
  };
  const Case cases[] = {
      {"replace keeps key, place and comment", {"model"}, Json("b"),
       "# head\nmodel = \"b\"   # the model\n\n# features follow\n[features]\nx = true\n\n[tui]\ntheme = 'dark'\n"},
      {"new root key after the last one", {"approval_policy"}, Json("never"),
       "# head\nmodel = \"a\"   # the model\napproval_policy = \"never\"\n\n# features follow\n[features]\nx = true\n\n"
       "[tui]\ntheme = 'dark'\n"},
      {"new key in a table after its last key", {"features", "y"}, Json(false),
       "# head\nmodel = \"a\"   # the model\n\n# features follow\n[features]\nx = true\ny = false\n\n[tui]\n"
       "theme = 'dark'\n"},
      {"table replaced in place", {"features"}, Json{{"z", 1}},
       "# head\nmodel = \"a\"   # the model\n\n# features follow\n[features]\nz = 1\n\n[tui]\ntheme = 'dark'\n"},
      {"new table at the end", {"sandbox"}, Json{{"mode", "ro"}, {"net", {{"on", true}}}},
       "# head\nmodel = \"a\"   # the model\n\n# features follow\n[features]\nx = true\n\n[tui]\ntheme = 'dark'\n\n"
       "[sandbox]\nmode = \"ro\"\n\n[sandbox.net]\non = true\n"},
      {"scalar replacing a table goes to the root", {"tui"}, Json(1),
       "# head\nmodel = \"a\"   # the model\ntui = 1\n\n# features follow\n[features]\nx = true\n\n"},
      {"remove a root key", {"model"}, std::nullopt,
       "# head\n\n# features follow\n[features]\nx = true\n\n[tui]\ntheme = 'dark'\n"},
      {"remove a key of a table", {"features", "x"}, std::nullopt,
       "# head\nmodel = \"a\"   # the model\n\n# features follow\n[features]\n\n[tui]\ntheme = 'dark'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = edited(base, [&](TomlDocument& doc) {
      if (c.value) {
        ASSERT_TRUE(toml_set(doc, c.path, value_item(*c.value)));
      } else {
        ASSERT_TRUE(toml_remove(doc, c.path));
      }
    });
    EXPECT_EQ(out, c.want);
  }
}

// Removals keep what is not theirs: the byte-order mark, and the table of a removed last key.
TEST(TomlEdit, RemovalsLeaveTheFileMarkAndTheTable) {
  struct Case {
    const char* name;
    std::string text;
    TomlPath path;
    std::string want;
  };
  const Case cases[] = {
      {"first key after a byte-order mark", "\xEF\xBB\xBFmodel = 1\nx = 2\n", {"model"}, "\xEF\xBB\xBFx = 2\n"},
      {"first table after a byte-order mark", "\xEF\xBB\xBF[tui]\nk = 1\n[x]\n", {"tui"}, "\xEF\xBB\xBF[x]\n"},
      {"last dotted key of a table", "# through dotted keys\nfeatures.a = false\nmodel = \"m\"\n", {"features", "a"},
       "# through dotted keys\nmodel = \"m\"\n\n[features]\n"},
      {"one of two dotted keys", "features.a = false\nfeatures.b = true\n", {"features", "a"}, "features.b = true\n"},
      {"only sub-table of an implicit table", "m = 1\n[features.sub]\nk = 1\n[z]\n", {"features", "sub"},
       "m = 1\n[features]\n[z]\n"},
      {"dotted key in an array-of-tables element", "[[a]]\nb.c = 1\n", {"a", "b", "c"}, "[[a]]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = edited(c.text, [&](TomlDocument& doc) {
      auto removed = toml_remove(doc, c.path);
      ASSERT_TRUE(removed);
      EXPECT_TRUE(*removed);
    });
    EXPECT_EQ(out, c.want);
  }
}

TEST(TomlEdit, NewKeysFindTheirPlaceInOddLayouts) {
  struct Case {
    const char* name;
    std::string text;
    TomlPath path;
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {"empty document", "", {"model"}, Json("m"), "model = \"m\"\n"},
      {"no final line break", "a = 1", {"b"}, Json(2), "a = 1\nb = 2\n"},
      {"root without keys: above the first header's comment", "# file\n\n# about x\n[x]\nk = 1\n", {"model"},
       Json("m"), "# file\n\nmodel = \"m\"\n# about x\n[x]\nk = 1\n"},
      {"root without keys after a byte-order mark: the mark stays first", "\xEF\xBB\xBF\n[x]\nk = 1\n", {"model"},
       Json("m"), "\xEF\xBB\xBF\nmodel = \"m\"\n[x]\nk = 1\n"},
      {"header right after a byte-order mark: the mark stays first", "\xEF\xBB\xBF[tui]\n", {"model"}, Json("m"),
       "\xEF\xBB\xBFmodel = \"m\"\n[tui]\n"},
      {"new table in a file of only a byte-order mark", "\xEF\xBB\xBF", {"t", "k"}, Json(1), "\xEF\xBB\xBF[t]\nk = 1\n"},
      {"dotted table grows by a dotted key", "features.a = true\nmodel = \"m\"\n[t]\n", {"features", "b"}, Json(false),
       "features.a = true\nmodel = \"m\"\nfeatures.b = false\n[t]\n"},
      {"super-table after its sub-table", "[features.sub]\nk = 1\n", {"features", "b"}, Json(true),
       "[features.sub]\nk = 1\n\n[features]\nb = true\n"},
      {"CRLF document gets CRLF lines", "a = 1\r\n[t]\r\nk = 1\r\n", {"t", "n"}, Json("v"),
       "a = 1\r\n[t]\r\nk = 1\r\nn = \"v\"\r\n"},
      {"quoted key parts", "[\"my server\"]\nk = 1\n", {"my server", "a.b"}, Json(1),
       "[\"my server\"]\nk = 1\n\"a.b\" = 1\n"},
      {"multi-line value replaced whole", "args = [\n  \"a\", # one\n  \"b\",\n] # after\nz = 0\n", {"args"},
       Json::array({"c"}), "args = [\"c\"] # after\nz = 0\n"},
      {"last array-of-tables element", "[[agents]]\nn = 1\n[[agents]]\nn = 2\n", {"agents", "x"}, Json(true),
       "[[agents]]\nn = 1\n[[agents]]\nn = 2\nx = true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = edited(c.text, [&](TomlDocument& doc) { ASSERT_TRUE(toml_set(doc, c.path, value_item(c.value))); });
    EXPECT_EQ(out, c.want);
  }
}

TEST(TomlEdit, InlineTableBecomesAStandardTableWithTheSameMembers) {
  const std::string text = "# keep\nfeatures = { a = true, \"b c\" = 'x', n.m = [1,\n 2] } # gone\nmodel = \"m\"\n";
  std::string out = edited(text, [](TomlDocument& doc) {
    auto changed = toml_inline_to_standard(doc, {"features"});
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    ASSERT_TRUE(toml_set(doc, {"features", "z"}, value_item(Json(false))));
  });
  EXPECT_EQ(out, "# keep\nmodel = \"m\"\n\n[features]\na = true\n\"b c\" = 'x'\nn.m = [1,\n 2]\nz = false\n");
  auto doc = parse_toml_document("model = \"m\"\n");
  auto unchanged = toml_inline_to_standard(*doc, {"model"});
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
}

TEST(TomlEdit, ArraysOfObjectsBecomeArraysOfTables) {
  // Inline members come before every header, each element gets its own "[[...]]" block, and a sub-table
  // of an element follows that element's header, where TOML attaches it to the element.
  const Json server = {{"command", "npx"},
                       {"args", {"-y", "x"}},
                       {"env", {{"A", "1"}}},
                       {"tools", Json::array({{{"name", "a"}, {"approve", true}, {"limits", {{"n", 1}}}},
                                              5,
                                              nullptr,
                                              {{"name", "b"}, {"tags", Json::array({{{"t", "x"}}})}}})}};
  const std::string text = "# head\n[mcp_servers]\n\n[other]\nk = 1\n";
  std::string out = edited(text, [&](TomlDocument& doc) {
    ASSERT_TRUE(toml_set(doc, {"mcp_servers", "fetch"}, value_item(server, ArrayObjects::AsTables)));
  });
  EXPECT_EQ(out,
            "# head\n[mcp_servers]\n\n[other]\nk = 1\n\n"
            "[mcp_servers.fetch]\nargs = [\"-y\", \"x\"]\ncommand = \"npx\"\n\n"
            "[mcp_servers.fetch.env]\nA = \"1\"\n\n"
            "[[mcp_servers.fetch.tools]]\napprove = true\nname = \"a\"\n\n"
            "[mcp_servers.fetch.tools.limits]\nn = 1\n\n"
            "[[mcp_servers.fetch.tools]]\nname = \"b\"\n\n"
            "[[mcp_servers.fetch.tools.tags]]\nt = \"x\"\n");
  Json expected = server;
  expected["tools"] = Json::array({server["tools"][0], server["tools"][3]});
  EXPECT_EQ(toml_text_to_json(out)->at("mcp_servers").at("fetch"), expected);

  // A root key that becomes an array of tables moves to the end (a header among the root's keys would
  // take the keys after it), and all of its blocks go when it becomes a scalar again.
  std::string top = edited("list = [1]\nmodel = \"m\"\n\n[z]\nk = 1\n", [](TomlDocument& doc) {
    ASSERT_TRUE(toml_set(doc, {"list"}, value_item(Json::array({{{"a", 1}}, {{"a", 2}}}), ArrayObjects::AsTables)));
  });
  EXPECT_EQ(top, "model = \"m\"\n\n[z]\nk = 1\n\n[[list]]\na = 1\n\n[[list]]\na = 2\n");
  EXPECT_EQ(toml_text_to_json(top)->at("list"), Json::array({{{"a", 1}}, {{"a", 2}}}));
  std::string back = edited(top, [](TomlDocument& doc) { ASSERT_TRUE(toml_set(doc, {"list"}, value_item(Json(3)))); });
  EXPECT_EQ(*toml_text_to_json(back), (Json{{"model", "m"}, {"list", 3}, {"z", {{"k", 1}}}}));
}

TEST(TomlEdit, ValuesMapBetweenJsonAndToml) {
  // JSON patch values as TOML text.
  const std::pair<Json, std::string> written[] = {
      {Json(true), "true"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<uint64_t>::max()), "1.8446744073709552e+19"},
      {Json(3.0), "3.0"},
      {Json(0.1), "0.1"},
      {Json("tab\there \"q\" \x01 é"), "\"tab\\there \\\"q\\\" \\u0001 é\""},
      {Json::array({1, nullptr, Json::array({2}), "s", Json::object(), 2.5}), "[1, \"s\", 2.5]"},
  };
  for (const auto& [value, text] : written) EXPECT_EQ(json_to_toml_item(value)->inline_text, text) << value;
  EXPECT_FALSE(json_to_toml_item(Json(nullptr)));
  auto table = json_to_toml_item(Json{{"b", 1}, {"a", nullptr}, {"c", {{"d", "e"}}}});
  ASSERT_TRUE(table->is_table);
  ASSERT_EQ(table->members.size(), 2u);
  EXPECT_EQ(table->members[0].key, "b");
  EXPECT_TRUE(table->members[1].item.is_table);

  // TOML values as JSON: NaN and infinities are null, dates keep their TOML text.
  auto json = toml_text_to_json("f = nan\ng = -inf\nd = 1979-05-27T07:32:00Z\nt = 07:32:00\ni = 0x10\n[x]\ny = [1, 'a']\n");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, (Json{{"f", nullptr},
                         {"g", nullptr},
                         {"d", "1979-05-27T07:32:00Z"},
                         {"t", "07:32:00"},
                         {"i", 16},
                         {"x", {{"y", Json::array({1, "a"})}}}}));
  auto bad = toml_text_to_json("a = \n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("line 1"), std::string::npos) << bad.error();

  EXPECT_EQ(toml_value_kind("features = { a = 1 }", {"features"}), TomlValueKind::InlineTable);
  EXPECT_EQ(toml_value_kind("[features]\n", {"features"}), TomlValueKind::Table);
  EXPECT_EQ(toml_value_kind("features = 'x'", {"features"}), TomlValueKind::Other);
  EXPECT_EQ(toml_value_kind("[[features]]\n", {"features"}), TomlValueKind::Other);
  EXPECT_EQ(toml_value_kind("", {"features"}), TomlValueKind::Absent);
}

}  // namespace
}  // namespace qd
