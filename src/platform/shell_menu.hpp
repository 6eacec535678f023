#pragma once
// The menus a page builds through the shell ("plugin:menu|…"): menus, submenus and their items kept as
// resources under the page's resource ids, with the page's item ids, texts, states and accelerators.
// Plain data without a toolkit, so that the window turns it into widgets whenever it shows one.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// An image as the shell keeps it: width × height RGBA pixels.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::string rgba;
};

enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

// "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined": the kind names the page uses.
std::string_view menu_kind_name(MenuKind kind);
std::optional<MenuKind> menu_kind_of(std::string_view name);

struct MenuNode {
  MenuKind kind = MenuKind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // as the page wrote it: "CmdOrCtrl+Shift+N"
  std::optional<RgbaImage> icon;
  std::string predefined;   // the predefined item's name: "Separator", "Copy", "Quit", …
  std::vector<uint32_t> items;  // a menu's or submenu's entries, by resource id
};

// "CmdOrCtrl+Shift+N" as GTK writes accelerators ("<Control><Shift>n"); the error names what is wrong.
Result<std::string> gtk_accelerator(std::string_view accelerator);

// The page's menus and items. Resource ids come from the shell (`allocate`), shared with its images.
class MenuStore {
 public:
  // Turns an item's `icon` argument into pixels (an image resource, bytes or a path); handed in by
  // the window, which owns images and decoders.
  using IconReader = std::function<Result<RgbaImage>(const Json& icon)>;

  MenuStore(std::function<uint32_t()> allocate, IconReader read_icon);

  // "plugin:menu|{command}" with the page's arguments; `popup`, `set_as_*_menu` are the window's.
  Result<OJson> run(std::string_view command, const Json& args);

  // {kind, options}: a new menu or item (with the entries of `options.items`); answers [rid, id].
  Result<OJson> create(const Json& args);
  // The standard application menu: File, Edit, View, Window and Help; answers [rid, id].
  Result<OJson> create_default(std::string_view app_name);

  const MenuNode* find(uint32_t rid) const;
  MenuNode* find(uint32_t rid);
  // The menu or item with the page's id, searched through the menu `root` and its submenus.
  std::optional<uint32_t> find_by_id(uint32_t root, std::string_view id) const;
  bool close(uint32_t rid);
  // A menu's resource id from {rid, kind}, checked to be a menu or submenu.
  Result<uint32_t> menu_arg(const Json& args) const;
  // Bumped on every change, so that shown menus know to be rebuilt.
  uint64_t generation() const { return generation_; }

 private:
  Result<uint32_t> make_node(MenuKind kind, const Json& options);
  Result<uint32_t> entry(const Json& item);
  Result<std::vector<uint32_t>> entries(const Json& args, const char* key);
  OJson describe(uint32_t rid) const;
  // Ends one call: the nodes it made stay (`keep`) or go.
  void forget_made(bool keep);

  std::function<uint32_t()> allocate_;
  IconReader read_icon_;
  std::map<uint32_t, MenuNode> nodes_;
  std::vector<uint32_t> made_;  // by the call under way
  uint64_t generation_ = 0;
};

}  // namespace qd
