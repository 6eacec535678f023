/*
 * Keeps a page's menus as nodes in one map keyed by resource id; a menu lists its entries by id,
 * not by pointer. Commands that build items go through entries, entry and make_node, which call
 * one another for nested submenus and note each new node in made_. The outermost call then settles
 * them with forget_made, which keeps them or erases them when something was refused. The map,
 * made_ and the generation count are shared without a lock, so calls on one store must not run at
 * the same time.
 */
#include "platform/shell_menu.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "platform/global_shortcut.hpp"

namespace qd {

namespace {

// Read in both directions, by menu_kind_name and menu_kind_of, so a new kind needs its row here to
// be named and recognised.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKinds{{{MenuKind::Menu, "Menu"},
                                                                       {MenuKind::Submenu, "Submenu"},
                                                                       {MenuKind::MenuItem, "MenuItem"},
                                                                       {MenuKind::Check, "Check"},
                                                                       {MenuKind::Icon, "Icon"},
                                                                       {MenuKind::Predefined, "Predefined"}}};

// The predefined items this desktop has, with the text each shows when the page gives none. macOS's
// own (Services, Hide Others, Show All, Bring All to Front) become plain items without an action.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kPredefined{{
    {"Separator", ""},           {"Copy", "Copy"},       {"Cut", "Cut"},
    {"Paste", "Paste"},          {"SelectAll", "Select All"}, {"Undo", "Undo"},
    {"Redo", "Redo"},            {"Minimize", "Minimize"},    {"Maximize", "Maximize"},
    {"Fullscreen", "Fullscreen"}, {"Hide", "Hide"},          {"HideOthers", "Hide Others"},
    {"ShowAll", "Show All"},     {"CloseWindow", "Close Window"}, {"Quit", "Quit"},
    {"About", "About"},          {"Services", "Services"},   {"BringAllToFront", "Bring All to Front"},
}};

// A missing key, a value of another type and an empty string all give the empty string; callers
// cannot tell them apart.
std::string text_of(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// None means missing or not a boolean, which differs from false: make_node then takes a default,
// while the setters refuse the call.
std::optional<bool> bool_of(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A count or an id: a whole number from 0 to `max`.
std::optional<uint64_t> whole_number(const Json& value, uint64_t max) {
  // The JSON library keeps unsigned and signed integers apart, so each is checked in its own type.
  // Comparing a negative number as unsigned would make it huge. A fraction or a float such as 2.0
  // is neither and gives none.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > max) return std::nullopt;
    return value.get<uint64_t>();
  }
  if (!value.is_number_integer() || value.get<int64_t>() < 0 || static_cast<uint64_t>(value.get<int64_t>()) > max)
    return std::nullopt;
  return static_cast<uint64_t>(value.get<int64_t>());
}

// Callers pass a null value for a missing argument, which ends in the same error as a negative
// number or one above 32 bits.
Result<uint32_t> rid_of(const Json& value) {
  auto rid = whole_number(value, UINT32_MAX);
  if (!rid) return Err{"invalid args `rid`"};
  return static_cast<uint32_t>(*rid);
}

// None stands for a missing position as well as an invalid one; commands that need a position
// refuse both.
std::optional<size_t> position_of(const Json& args) {
  auto it = args.find("position");
  if (it == args.end()) return std::nullopt;
  return whole_number(*it, SIZE_MAX);
}

// An entry's options without a `kind` say what they are by their fields, as the page's menu library
// writes them: a predefined item names its `item`, a check item has `checked`, an icon item `icon`, a
// submenu `items`.
MenuKind kind_of_options(const Json& options) {
  // The order decides when several fields are present: {item, text} is predefined, and {checked,
  // icon} is a check item, not an icon item.
  if (options.contains("item")) return MenuKind::Predefined;
  if (options.contains("checked")) return MenuKind::Check;
  if (options.contains("icon")) return MenuKind::Icon;
  if (options.contains("items")) return MenuKind::Submenu;
  return MenuKind::MenuItem;
}

// {"About": {…}} names the About item with its metadata; only the name matters here.
std::string predefined_name(const Json& item) {
  // Both "Quit" and {"About": null} give a name. An object with no key or several gives the empty
  // string, which make_node then refuses because the table has no such entry.
  if (item.is_string()) return item.get<std::string>();
  if (item.is_object() && item.size() == 1) return item.begin().key();
  return {};
}

bool has_text(MenuKind kind) { return kind != MenuKind::Menu; }

}  // namespace

std::string_view menu_kind_name(MenuKind kind) {
  for (const auto& [k, name] : kKinds)
    if (k == kind) return name;
  return "MenuItem";
}

std::optional<MenuKind> menu_kind_of(std::string_view name) {
  for (const auto& [k, n] : kKinds)
    if (n == name) return k;
  return std::nullopt;
}

Result<std::string> gtk_accelerator(std::string_view accelerator) {
  // The page's names for the platform's main modifier; on this desktop that is Control.
  std::string text;
  // Splits at each "+" and rewrites the parts that have one after them; the last part is the key
  // and passes unchanged. "CmdOrCtrl+Shift+N" becomes "ctrl+Shift+N" before it is parsed.
  size_t start = 0;
  for (;;) {
    auto plus = accelerator.find('+', start);
    std::string part(accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    std::string lowered = part;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold for non-ASCII bytes.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (plus != std::string_view::npos) {
      if (lowered == "cmdorctrl" || lowered == "commandorcontrol" || lowered == "cmdorcontrol" ||
          lowered == "commandorctrl")
        part = "ctrl";
      else if (lowered == "meta")
        part = "super";
    }
    // The test on `start` keeps a leading plus: in "+N" the first part is empty, so `text` is
    // still empty when "N" arrives, yet the "+" must reach the parser for it to judge what was
    // written.
    if (!text.empty() || start > 0) text += '+';
    text += part;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  auto shortcut = parse_shortcut(text);
  if (!shortcut) return errf("invalid accelerator {}: {}", accelerator, shortcut.error());
  return gtk_accelerator_text(*shortcut);
}

MenuStore::MenuStore(std::function<uint32_t()> allocate, IconReader read_icon)
    : allocate_(std::move(allocate)), read_icon_(std::move(read_icon)) {}

// The pointer stays valid while other nodes come and go, as map entries do not move, but not after
// this node is erased.
const MenuNode* MenuStore::find(uint32_t rid) const {
  auto it = nodes_.find(rid);
  return it == nodes_.end() ? nullptr : &it->second;
}

MenuNode* MenuStore::find(uint32_t rid) {
  auto it = nodes_.find(rid);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Erases this node alone. Menus that list it keep its id, which is why find_by_id and the "items"
// command skip ids that no longer lead to a node. Its own entries stay stored under their ids.
bool MenuStore::close(uint32_t rid) {
  if (nodes_.erase(rid) == 0) return false;
  ++generation_;
  return true;
}

// Walks depth first in menu order and does not test `root` itself. With a submenu before a plain
// item of the same id, a match inside the submenu wins.
std::optional<uint32_t> MenuStore::find_by_id(uint32_t root, std::string_view id) const {
  const MenuNode* node = find(root);
  if (!node) return std::nullopt;
  for (uint32_t child : node->items) {
    const MenuNode* c = find(child);
    if (!c) continue;
    if (c->id == id) return child;
    if (c->kind == MenuKind::Submenu)
      if (auto inner = find_by_id(child, id)) return inner;
  }
  return std::nullopt;
}

// Fills a local node first and stores it last, so a refusal on the way leaves no half-built node.
// Entries made for it may already be stored by then; the outermost caller drops them through
// forget_made.
Result<uint32_t> MenuStore::make_node(MenuKind kind, const Json& options) {
  if (!options.is_object() && !options.is_null()) return Err{"invalid args `options`: expected an object"};
  const Json& o = options.is_object() ? options : Json::object();
  MenuNode node;
  node.kind = kind;
  node.text = text_of(o, "text");
  node.enabled = bool_of(o, "enabled").value_or(true);
  node.checked = bool_of(o, "checked").value_or(false);
  // The name must be in the table even when the page gives its own text. The table's text only
  // fills an empty one, and a separator's stays empty.
  if (kind == MenuKind::Predefined) {
    node.predefined = predefined_name(o.contains("item") ? o["item"] : Json());
    auto known = std::find_if(kPredefined.begin(), kPredefined.end(), [&](const auto& p) { return p.first == node.predefined; });
    if (known == kPredefined.end()) return errf("unknown predefined menu item `{}`", node.predefined);
    if (node.text.empty()) node.text = known->second;
  }
  // The translation is made only to refuse a bad accelerator now; the node keeps the page's own
  // spelling, so whoever shows it must translate it again.
  if (auto accel = text_of(o, "accelerator"); !accel.empty()) {
    if (auto parsed = gtk_accelerator(accel); !parsed) return parsed.err();
    node.accelerator = accel;
  }
  if (auto icon = o.find("icon"); icon != o.end() && !icon->is_null()) {
    auto image = read_icon_(*icon);
    if (!image) return image.err();
    node.icon = std::move(*image);
  }
  std::vector<uint32_t> items;
  // Entries are built before their parent, so nested submenus are complete from the innermost
  // outwards. For other kinds, `items` is ignored.
  if (kind == MenuKind::Menu || kind == MenuKind::Submenu) {
    auto list = entries(o, "items");
    if (!list) return list.err();
    items = std::move(*list);
  }
  node.items = std::move(items);
  // Taken after the last possible refusal, so a refused node uses up no id of its own. The id also
  // serves as the page id when none was given as a string: resource 7 becomes "7".
  const uint32_t rid = allocate_();
  node.id = o.contains("id") && o["id"].is_string() ? o["id"].get<std::string>() : std::to_string(rid);
  nodes_.emplace(rid, std::move(node));
  made_.push_back(rid);
  ++generation_;
  return rid;
}

// One entry of a menu: an existing item as [rid, kind], or the options of a new one.
Result<uint32_t> MenuStore::entry(const Json& item) {
  // Only the rid is used to find the item. The second element must be there, but its value is not
  // read: the stored node's kind decides whether it may be nested.
  if (item.is_array()) {
    if (item.size() < 2) return Err{"invalid menu item: expected [rid, kind]"};
    auto rid = rid_of(item[0]);
    if (!rid) return rid.err();
    const MenuNode* node = find(*rid);
    if (!node) return errf("resource id {} is invalid", *rid);
    if (node->kind == MenuKind::Menu) return Err{"a menu cannot be an item of another menu"};
    return *rid;
  }
  if (!item.is_object()) return Err{"invalid menu item: expected [rid, kind] or the item's options"};
  // A `kind` given as a string overrides the guess from the fields, and an unknown name is refused
  // instead of falling back to it. A `kind` of another type is ignored.
  std::optional<MenuKind> kind = kind_of_options(item);
  if (auto k = item.find("kind"); k != item.end() && k->is_string()) kind = menu_kind_of(k->get<std::string>());
  if (!kind || *kind == MenuKind::Menu) return Err{"invalid menu item kind"};
  return make_node(*kind, item);
}

// Has to follow each outermost make_node or entries call, on success too: ids left in made_ would
// be erased by the next call that fails. Existing items named as [rid, kind] are not in made_, so
// a failure leaves them alone.
void MenuStore::forget_made(bool keep) {
  if (!keep)
    for (uint32_t rid : made_) nodes_.erase(rid);
  made_.clear();
}

// A missing or null list counts as empty. The first bad entry ends the work, with the nodes made
// before it still stored and noted in made_ for the caller to settle.
Result<std::vector<uint32_t>> MenuStore::entries(const Json& args, const char* key) {
  std::vector<uint32_t> out;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_array()) return errf("invalid args `{}`: expected an array", key);
  for (const auto& item : *it) {
    auto rid = entry(item);
    if (!rid) return rid.err();
    out.push_back(*rid);
  }
  return out;
}

Result<uint32_t> MenuStore::menu_arg(const Json& args) const {
  auto rid = rid_of(args.contains("rid") ? args["rid"] : Json());
  if (!rid) return rid.err();
  const MenuNode* node = find(*rid);
  if (!node) return errf("resource id {} is invalid", *rid);
  if (node->kind != MenuKind::Menu && node->kind != MenuKind::Submenu) return errf("resource id {} is not a menu", *rid);
  return *rid;
}

// A resource that has been closed is still described, with an empty page id and the kind
// "MenuItem".
OJson MenuStore::describe(uint32_t rid) const {
  const MenuNode* node = find(rid);
  return OJson::array({rid, node ? node->id : std::string(), menu_kind_name(node ? node->kind : MenuKind::MenuItem)});
}

Result<OJson> MenuStore::create(const Json& args) {
  std::string kind_name = args.contains("kind") && args["kind"].is_string() ? args["kind"].get<std::string>() : "";
  auto kind = menu_kind_of(kind_name);
  if (!kind) return errf("invalid args `kind`: unknown menu kind `{}`", kind_name);
  // Entries made for a menu that is then refused go with it.
  auto rid = make_node(*kind, args.contains("options") ? args["options"] : Json());
  // Must come before the return below, so that a failed call also clears made_. On success the new
  // node is stored, so the lookup in the answer finds it.
  forget_made(rid.ok());
  if (!rid) return rid.err();
  return OJson::array({*rid, find(*rid)->id});
}

// Writes the menu as the options a page would send and hands them to create, so it passes the same
// checks. The submenus carry no kind and are recognised by their `items`.
Result<OJson> MenuStore::create_default(std::string_view app_name) {
  auto predefined = [](std::string_view name) { return Json{{"item", name}}; };
  auto submenu = [](std::string_view text, Json items) { return Json{{"text", text}, {"items", std::move(items)}}; };
  Json items = Json::array({
      submenu("File", Json::array({predefined("CloseWindow"), predefined("Separator"), predefined("Quit")})),
      submenu("Edit", Json::array({predefined("Undo"), predefined("Redo"), predefined("Separator"), predefined("Cut"),
                                   predefined("Copy"), predefined("Paste"), predefined("Separator"),
                                   predefined("SelectAll")})),
      submenu("View", Json::array({predefined("Fullscreen")})),
      submenu("Window", Json::array({predefined("Minimize"), predefined("Maximize"), predefined("Separator"),
                                     predefined("CloseWindow")})),
      submenu("Help", Json::array({Json{{"item", Json{{"About", nullptr}}}, {"text", fmt::format("About {}", app_name)}}})),
  });
  return create(Json{{"kind", "Menu"}, {"options", Json{{"items", std::move(items)}}}});
}

// Tries the commands on a menu's list first, then those on a single item. Changes to an existing
// menu or item raise the generation at their end, after the checks have passed.
Result<OJson> MenuStore::run(std::string_view command, const Json& args) {
  if (command == "new") return create(args);
  if (command == "append" || command == "prepend" || command == "insert") {
    // The target is checked before the entries are built, so a wrong rid creates nothing.
    auto menu = menu_arg(args);
    if (!menu) return menu.err();
    auto list = entries(args, "items");
    forget_made(list.ok());
    if (!list) return list.err();
    auto& items = find(*menu)->items;
    // "append" uses the end and "prepend" 0. "insert" needs a position but caps it at the length:
    // position 9 in a menu of 3 entries adds at the end.
    size_t at = command == "append" ? items.size() : 0;
    if (command == "insert") {
      auto p = position_of(args);
      if (!p) return Err{"invalid args `position`"};
      at = std::min(*p, items.size());
    }
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), list->begin(), list->end());
    ++generation_;
    return OJson(nullptr);
  }
  if (command == "remove") {
    auto menu = menu_arg(args);
    if (!menu) return menu.err();
    const Json& item = args.contains("item") ? args["item"] : Json();
    // Only the rid in [rid, kind] counts. An empty array or another type becomes null and is
    // refused.
    auto rid = rid_of(item.is_array() && !item.empty() ? item[0] : Json());
    if (!rid) return Err{"invalid args `item`: expected [rid, kind]"};
    auto& items = find(*menu)->items;
    // Takes out the first occurrence only. The node itself stays stored, so the page can add the
    // item again by its rid; an item not in the menu is no error.
    auto it = std::find(items.begin(), items.end(), *rid);
    if (it != items.end()) items.erase(it);
    ++generation_;
    return OJson(nullptr);
  }
  if (command == "remove_at") {
    auto menu = menu_arg(args);
    if (!menu) return menu.err();
    auto p = position_of(args);
    if (!p) return Err{"invalid args `position`"};
    auto& items = find(*menu)->items;
    // A position past the end answers null and changes nothing, so the generation stays as it is.
    if (*p >= items.size()) return OJson(nullptr);
    uint32_t removed = items[*p];
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(*p));
    ++generation_;
    return describe(removed);
  }
  if (command == "items") {
    auto menu = menu_arg(args);
    if (!menu) return menu.err();
    OJson out = OJson::array();
    for (uint32_t rid : find(*menu)->items)
      if (find(rid)) out.push_back(describe(rid));
    return out;
  }
  if (command == "get") {
    auto menu = menu_arg(args);
    if (!menu) return menu.err();
    // Without a string `id` this looks for an item whose page id is empty.
    auto found = find_by_id(*menu, text_of(args, "id"));
    return found ? describe(*found) : OJson(nullptr);
  }

  // The item's own properties.
  auto rid = rid_of(args.contains("rid") ? args["rid"] : Json());
  if (!rid) return rid.err();
  MenuNode* node = find(*rid);
  if (!node) return errf("resource id {} is invalid", *rid);
  auto refuse = [&] { return errf("a {} has no {}", menu_kind_name(node->kind), command); };
  const bool checkable = node->kind == MenuKind::Check;
  // Menus and predefined items have no enabled state to ask for or set; a submenu has one, though
  // it takes no accelerator.
  const bool has_state = node->kind != MenuKind::Menu && node->kind != MenuKind::Predefined;
  if (command == "text") return has_text(node->kind) ? Result<OJson>(OJson(node->text)) : refuse();
  if (command == "is_enabled") return has_state ? Result<OJson>(OJson(node->enabled)) : refuse();
  if (command == "is_checked") return checkable ? Result<OJson>(OJson(node->checked)) : refuse();
  if (command == "set_text") {
    if (!has_text(node->kind)) return refuse();
    // A missing or non-string text clears the item's text.
    node->text = text_of(args, "text");
  } else if (command == "set_enabled") {
    if (!has_state) return refuse();
    auto v = bool_of(args, "enabled");
    if (!v) return Err{"invalid args `enabled`"};
    node->enabled = *v;
  } else if (command == "set_checked") {
    if (!checkable) return refuse();
    auto v = bool_of(args, "checked");
    if (!v) return Err{"invalid args `checked`"};
    node->checked = *v;
  } else if (command == "set_accelerator") {
    if (!has_state || node->kind == MenuKind::Submenu) return refuse();
    std::string accel = text_of(args, "accelerator");
    // An empty or missing accelerator removes the one in place. Others must translate first, and a
    // failure keeps the old one.
    if (!accel.empty())
      if (auto parsed = gtk_accelerator(accel); !parsed) return parsed.err();
    node->accelerator = accel;
  } else if (command == "set_icon") {
    if (node->kind != MenuKind::Icon) return refuse();
    auto icon = args.find("icon");
    // Null or no icon removes the image. An icon that cannot be read returns before the
    // assignment, so the old image stays.
    if (icon == args.end() || icon->is_null()) {
      node->icon.reset();
    } else {
      auto image = read_icon_(*icon);
      if (!image) return image.err();
      node->icon = std::move(*image);
    }
  } else {
    return errf("Command plugin:menu|{} not found", command);
  }
  // Reached by the setters alone: the queries and refusals above have already returned, so reading
  // a property does not cause a rebuild.
  ++generation_;
  return OJson(nullptr);
}

}  // namespace qd
