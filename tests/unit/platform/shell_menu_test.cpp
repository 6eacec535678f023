// The page's menus as the shell keeps them: items made from options or taken by [rid, kind], their
// texts, states and accelerators, the order of entries, and the refusals of properties an item lacks.
#include <gtest/gtest.h>

#include "platform/shell_menu.hpp"

namespace qd {
namespace {

// Gives each test its own `MenuStore` with a counter for resource ids and a fake icon reader. Both
// callbacks hold `this`, so a fixture must stay where it was made: a copy's store would go on
// using the first one's counter and list.
struct Fixture {
  // Ids count up from 1, so a test can name the first item it makes as resource 1.
  uint32_t next = 1;
  std::vector<Json> icons_read;
  MenuStore store{[this] { return next++; },
                  [this](const Json& icon) -> Result<RgbaImage> {
                    icons_read.push_back(icon);
                    // Icon 99 plays the unreadable one; any other value gives a single pixel of
                    // four bytes.
                    if (icon == Json(99)) return Err{"resource id 99 is invalid"};
                    return RgbaImage{1, 1, std::string(4, '\xff')};
                  }};

  // Runs a command that should succeed. On a refusal it records the failure with the error text
  // and returns an empty value, so a caller that indexes into the answer may fail again further
  // on; the first message is the one to read.
  OJson ok(std::string_view command, const Json& args) {
    auto r = store.run(command, args);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error());
    return r ? *r : OJson();
  }
  // The counterpart of `ok`: an answer where a refusal was due is a failure and is printed, and
  // the empty string returned then won't match the expected message either.
  std::string err(std::string_view command, const Json& args) {
    auto r = store.run(command, args);
    EXPECT_FALSE(r) << command << " answered " << (r ? dump_compact(*r) : "");
    return r ? "" : r.error();
  }
};

TEST(ShellMenu, AcceleratorsInGtkForm) {
  struct Case {
    const char* page;
    const char* gtk;  // nullptr: refused
  };
  // Modifiers are translated one by one and the key comes last: `CmdOrCtrl+Shift+N` becomes
  // `<Control>`, `<Shift>` and a lower-case `n`. `Meta` and `Super` both end as `<Super>`. The
  // refused rows have an unknown modifier, no key after the plus sign, and an unknown key.
  const Case cases[] = {
      {"CmdOrCtrl+Shift+N", "<Control><Shift>n"}, {"CommandOrControl+Q", "<Control>q"},
      {"Alt+F4", "<Alt>F4"},                        {"Super+Space", "<Super>space"},
      {"Ctrl+PageDown", "<Control>Page_Down"},      {"Meta+K", "<Super>k"},
      {"Shift+Hyper+K", nullptr},                   {"Ctrl+", nullptr},
      {"Ctrl+Banana", nullptr},
  };
  for (const auto& c : cases) {
    auto got = gtk_accelerator(c.page);
    if (c.gtk) {
      ASSERT_TRUE(got) << c.page << ": " << got.error();
      EXPECT_EQ(*got, c.gtk) << c.page;
    } else {
      // GoogleTest evaluates the streamed text only when the check fails, so `*got` is read just
      // when there is a value.
      EXPECT_FALSE(got) << c.page << " gave " << *got;
    }
  }
}

TEST(ShellMenu, ItemsFromOptionsAndHandles) {
  Fixture f;
  // An item made first, then taken into a menu by its handle beside items made from options.
  auto save = f.ok("new", {{"kind", "MenuItem"}, {"options", {{"id", "save"}, {"text", "Save"}, {"accelerator", "CmdOrCtrl+S"}}}});
  // `new` answers with the resource id and the item's own id; the id 1 here is what the handle in
  // the next menu refers to.
  EXPECT_EQ(save, OJson::array({1, "save"}));
  auto menu = f.ok("new", {{"kind", "Menu"},
                           {"options",
                            {{"id", "root"},
                             {"items", Json::array({Json::array({1, "MenuItem"}),
                                                    {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}},
                                                    {{"item", "Separator"}},
                                                    {{"id", "more"}, {"text", "More"}, {"items", Json::array({{{"id", "deep"}, {"text", "Deep"}, {"enabled", false}}})}},
                                                    {{"id", "pic"}, {"text", "Pic"}, {"icon", 7}}})}}}});
  const uint32_t root = menu[0].get<uint32_t>();
  auto items = f.ok("items", {{"rid", root}, {"kind", "Menu"}});
  ASSERT_EQ(items.size(), 5u);
  // None of the entries made from options names its kind; the keys decide. `checked` makes a
  // Check, `item` a Predefined, `items` a Submenu and `icon` an Icon, and the handle keeps the
  // kind it was made with. Each listed entry is `[rid, id, kind]`, hence index 2.
  const char* kinds[] = {"MenuItem", "Check", "Predefined", "Submenu", "Icon"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(items[i][2], kinds[i]) << i;
  // The reader was asked once, with the icon value exactly as the page gave it.
  EXPECT_EQ(f.icons_read, std::vector<Json>{Json(7)});
  // `get` finds items inside submenus too; an unknown id is null.
  auto deep = f.ok("get", {{"rid", root}, {"kind", "Menu"}, {"id", "deep"}});
  ASSERT_TRUE(deep.is_array());
  EXPECT_EQ(f.ok("is_enabled", {{"rid", deep[0]}, {"kind", "MenuItem"}}), false);
  EXPECT_EQ(f.ok("get", {{"rid", root}, {"kind", "Menu"}, {"id", "none"}}), nullptr);
  EXPECT_EQ(f.ok("text", {{"rid", 1}, {"kind", "MenuItem"}}), "Save");
  // `find` reaches the stored node itself, which shows the predefined name that the listing leaves
  // out.
  auto sep = f.store.find(items[2][0].get<uint32_t>());
  EXPECT_EQ(sep->predefined, "Separator");
  auto wrap = items[1][0].get<uint32_t>();
  EXPECT_EQ(f.ok("is_checked", {{"rid", wrap}, {"kind", "Check"}}), true);
  f.ok("set_checked", {{"rid", wrap}, {"kind", "Check"}, {"checked", false}});
  EXPECT_EQ(f.ok("is_checked", {{"rid", wrap}, {"kind", "Check"}}), false);

  // Entries that cannot be: a menu inside a menu, an unknown handle, an unknown predefined item, a bad
  // accelerator, an icon that does not read. None of them leaves a half-made menu behind.
  const uint32_t before = f.next;
  EXPECT_EQ(f.err("append", {{"rid", root}, {"kind", "Menu"}, {"items", Json::array({Json::array({root, "Menu"})})}}),
            "a menu cannot be an item of another menu");
  EXPECT_EQ(f.err("append", {{"rid", root}, {"kind", "Menu"}, {"items", Json::array({Json::array({42, "MenuItem"})})}}),
            "resource id 42 is invalid");
  EXPECT_EQ(f.err("new", {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}}), "unknown predefined menu item `Teleport`");
  EXPECT_EQ(f.err("new", {{"kind", "MenuItem"}, {"options", {{"text", "x"}, {"accelerator", "Ctrl+Banana"}}}}),
            "invalid accelerator Ctrl+Banana: unknown key 'Banana'");
  EXPECT_EQ(f.err("new", {{"kind", "Icon"}, {"options", {{"text", "x"}, {"icon", 99}}}}), "resource id 99 is invalid");
  EXPECT_EQ(f.err("new", {{"kind", "Window"}}), "invalid args `kind`: unknown menu kind `Window`");
  // The counter has not moved, so each refusal above came before an id was drawn, even the one for
  // the icon, which has to be read first.
  EXPECT_EQ(f.next, before);
  // A refused entry after good ones: the good ones made for it go too.
  EXPECT_EQ(f.err("append", {{"rid", root}, {"kind", "Menu"}, {"items", Json::array({{{"text", "Fine"}}, {{"text", "Bad"}, {"accelerator", "Ctrl+Banana"}}})}}),
            "invalid accelerator Ctrl+Banana: unknown key 'Banana'");
  // `before` is the id the next item made would get, so finding nothing under it shows that "Fine"
  // did not outlive the refusal of "Bad".
  EXPECT_EQ(f.store.find(before), nullptr);
  EXPECT_EQ(f.ok("items", {{"rid", root}, {"kind", "Menu"}}).size(), 5u);
}

TEST(ShellMenu, OrderOfEntries) {
  Fixture f;
  auto menu = f.ok("new", {{"kind", "Submenu"}, {"options", {{"text", "Edit"}, {"items", Json::array({{{"id", "b"}, {"text", "B"}}})}}}});
  const uint32_t rid = menu[0].get<uint32_t>();
  auto ids = [&] {
    std::vector<std::string> out;
    // Index 1 of a listed entry is the item's own id, so the order can be compared by name.
    for (const auto& item : f.ok("items", {{"rid", rid}, {"kind", "Submenu"}})) out.push_back(item[1].get<std::string>());
    return out;
  };
  // Wraps one entry in an array, because `items` is a list even when a single entry is added.
  auto item = [](const char* id) { return Json::array({Json{{"id", id}, {"text", id}}}); };
  f.ok("append", {{"rid", rid}, {"kind", "Submenu"}, {"items", item("d")}});
  f.ok("prepend", {{"rid", rid}, {"kind", "Submenu"}, {"items", item("a")}});
  // Positions count from zero and name the place the new entry takes: `a, b, d` with `c` at 2
  // gives `a, b, c, d`. Position 99 lies past the end, so `z` simply goes last.
  f.ok("insert", {{"rid", rid}, {"kind", "Submenu"}, {"items", item("c")}, {"position", 2}});
  f.ok("insert", {{"rid", rid}, {"kind", "Submenu"}, {"items", item("z")}, {"position", 99}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c", "d", "z"}));
  auto removed = f.ok("remove_at", {{"rid", rid}, {"kind", "Submenu"}, {"position", 1}});
  EXPECT_EQ(removed[1], "b");
  EXPECT_EQ(removed[2], "MenuItem");
  // Removing past the end is no error: four entries are left, position 9 is none of them, and the
  // answer is null.
  EXPECT_EQ(f.ok("remove_at", {{"rid", rid}, {"kind", "Submenu"}, {"position", 9}}), nullptr);
  auto c = f.ok("get", {{"rid", rid}, {"kind", "Submenu"}, {"id", "c"}});
  // `remove` only takes the entry out of this menu. The item lives on, which the last check of
  // this test relies on: its id still resolves and the refusal is "is not a menu", not "is
  // invalid".
  f.ok("remove", {{"rid", rid}, {"kind", "Submenu"}, {"item", Json::array({c[0], "MenuItem"})}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "d", "z"}));
  // A closed item disappears from the menus that held it.
  auto d = f.ok("get", {{"rid", rid}, {"kind", "Submenu"}, {"id", "d"}});
  // Closing destroys the item itself, so the menu must drop its entry without being asked.
  EXPECT_TRUE(f.store.close(d[0].get<uint32_t>()));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(f.err("items", {{"rid", c[0]}, {"kind", "MenuItem"}}), fmt::format("resource id {} is not a menu", c[0].get<uint32_t>()));
}

TEST(ShellMenu, PropertiesAnItemLacks) {
  Fixture f;
  auto menu = f.ok("new", {{"kind", "Menu"}});
  auto plain = f.ok("new", {{"kind", "MenuItem"}, {"options", {{"text", "Plain"}}}});
  auto quit = f.ok("new", {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}});
  // A predefined item made without a text shows its predefined name.
  EXPECT_EQ(f.ok("text", {{"rid", quit[0]}}), "Quit");
  EXPECT_EQ(f.err("text", {{"rid", menu[0]}}), "a Menu has no text");
  EXPECT_EQ(f.err("is_checked", {{"rid", plain[0]}}), "a MenuItem has no is_checked");
  EXPECT_EQ(f.err("set_icon", {{"rid", plain[0]}, {"icon", 1}}), "a MenuItem has no set_icon");
  EXPECT_EQ(f.err("set_enabled", {{"rid", quit[0]}, {"enabled", false}}), "a Predefined has no set_enabled");
  EXPECT_EQ(f.err("set_accelerator", {{"rid", plain[0]}, {"accelerator", "Ctrl+Nope"}}), "invalid accelerator Ctrl+Nope: unknown key 'Nope'");
  f.ok("set_accelerator", {{"rid", plain[0]}, {"accelerator", "Ctrl+P"}});
  f.ok("set_text", {{"rid", plain[0]}, {"text", "Print"}});
  const MenuNode* node = f.store.find(plain[0].get<uint32_t>());
  // The node keeps the accelerator as the page wrote it, not in the GTK form `<Control>p`. The
  // refused `Ctrl+Nope` before it left nothing behind.
  EXPECT_EQ(node->accelerator, "Ctrl+P");
  EXPECT_EQ(node->text, "Print");
  EXPECT_EQ(f.err("text", {{"rid", 500}}), "resource id 500 is invalid");
}

TEST(ShellMenu, DefaultApplicationMenu) {
  Fixture f;
  auto made = f.store.create_default("Vq Ziva");
  ASSERT_TRUE(made);
  const uint32_t root = (*made)[0].get<uint32_t>();
  std::vector<std::string> titles;
  for (const auto& sub : f.ok("items", {{"rid", root}, {"kind", "Menu"}})) titles.push_back(f.ok("text", {{"rid", sub[0]}}).get<std::string>());
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  // Help is the fifth title, so index 4, and the inner index 0 is its resource id. `auto` copies
  // the value out before the temporary answer is gone.
  auto help = f.ok("items", {{"rid", root}, {"kind", "Menu"}})[4][0];
  auto about = f.ok("items", {{"rid", help}, {"kind", "Submenu"}})[0];
  EXPECT_EQ(f.ok("text", {{"rid", about[0]}}), "About Vq Ziva");
  // The application's name goes into the text alone; the predefined name stays the bare `About`,
  // by which the item is recognised.
  EXPECT_EQ(f.store.find(about[0].get<uint32_t>())->predefined, "About");
}

}  // namespace
}  // namespace qd
