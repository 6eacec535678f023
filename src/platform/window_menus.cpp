// The page's menus and tray icons as GTK shows them: a menu bar on the main window, menus popped up at
// the pointer, and tray icons (indicators) beside the program's own. The menus themselves live in the
// MenuStore; widgets are made from it whenever one is shown and remade when it changes. A chosen item
// reaches the page as the event "menu-event" with the item's id.
#include <libayatana-appindicator/app-indicator.h>

#include "platform/window_shell_impl.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "platform::window";
// Key of the item id that build_item attaches to each widget except separators; describe_shell and
// find_item read it back.
constexpr const char* kItemIdKey = "qd-menu-id";

using Impl = WindowShell::Impl;
using PageTray = WindowShell::Impl::PageTray;

// Makes the MenuStore on first use. Its callbacks hold `impl` by reference, so `impl` must outlive
// it. Menu ids come from the same counter as the tray ids in new_tray, so one number never names
// both a menu and a tray, which close_menu_resource relies on.
MenuStore& store(Impl& impl) {
  if (!impl.menus)
    impl.menus = std::make_unique<MenuStore>([&impl] { return impl.next_resource_id++; },
                                             [&impl](const Json& icon) { return image_arg(impl, icon); });
  return *impl.menus;
}

// The caller owns the returned pixbuf. g_bytes_new copies the pixels and the pixbuf keeps its own
// reference to the copy, so `image` may go away afterwards. Rows are taken as packed RGBA: an
// image 16 pixels wide has a row stride of 64 bytes.
GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// ---------------------------------------------------------------------------------------------------
// Menus as widgets

struct Activation {
  // What an item's handler needs. It holds the resource id and not a MenuNode pointer, so an item
  // whose node has been closed meanwhile is simply not found.
  Impl* impl;
  uint32_t rid;
};

// Destroys nothing itself: it only tells the window event handler, which decides what closing
// means.
void close_main_window_as_button(Impl& impl) {
  if (!impl.main_window) return;
  if (impl.handlers.on_main_window_event) impl.handlers.on_main_window_event(true);
}

void toggle_fullscreen(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // A window that is not realized has no GdkWindow and counts as not fullscreen, so it is asked to
  // go fullscreen.
  if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(window);
  else gtk_window_fullscreen(window);
}

// What a predefined item does on this desktop; false when it does nothing here (macOS's own).
bool run_predefined(Impl& impl, std::string_view name) {
  GtkWindow* window = impl.main_window ? GTK_WINDOW(impl.main_window) : nullptr;
  struct Edit {
    std::string_view item;
    const char* command;
  };
  static constexpr Edit kEdits[] = {{"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
                                    {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
                                    {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO}};
  for (const auto& e : kEdits) {
    if (name != e.item) continue;
    // An editing command counts as handled even when there is no web view, so the page gets no
    // "menu-event" for it.
    if (impl.main_view) webkit_web_view_execute_editing_command(impl.main_view, e.command);
    return true;
  }
  if (name == "Quit") {
    // What the program's own tray item "quit" does: the graceful shut-down.
    if (impl.handlers.on_tray_menu) impl.handlers.on_tray_menu("quit");
    return true;
  }
  if (name == "CloseWindow") {
    close_main_window_as_button(impl);
    return true;
  }
  // Everything below acts on the main window. Without one the answer is false, and
  // on_item_activate then passes the item on to the page as an ordinary event.
  if (!window) return false;
  if (name == "Minimize") gtk_window_iconify(window);
  else if (name == "Maximize") gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  else if (name == "Fullscreen") toggle_fullscreen(window);
  else if (name == "Hide") gtk_widget_hide(impl.main_window);
  else if (name == "About") {
    const AppIdentity& id = impl.context.identity;
    gtk_show_about_dialog(window, "program-name", std::string(id.product_name).c_str(), "version",
                          std::string(id.version).c_str(), nullptr);
  } else
    return false;
  return true;
}

void on_item_activate(GtkMenuItem* widget, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  Impl& impl = *activation->impl;
  // The node is looked up anew at each activation, because the store may have changed since the
  // widget was made.
  MenuNode* node = impl.menus ? impl.menus->find(activation->rid) : nullptr;
  if (!node) return;
  // GTK has already flipped the check mark when this handler runs, so the widget holds the new
  // state. Copying it into the node keeps the mark when the menu is next rebuilt.
  if (node->kind == MenuKind::Check) node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
  // A predefined item that was carried out stops here; one that does nothing on this desktop falls
  // through and is reported to the page by its id.
  if (node->kind == MenuKind::Predefined && run_predefined(impl, node->predefined)) return;
  impl.shell->emit_json("menu-event", dump_compact(OJson{{"id", node->id}}));
}

// Declared ahead because build_item and fill_menu call each other for nested submenus.
void fill_menu(Impl& impl, GtkMenuShell* shell, uint32_t menu_rid, GtkAccelGroup* accels);

GtkWidget* build_item(Impl& impl, uint32_t rid, const MenuNode& node, GtkAccelGroup* accels) {
  // Separators return before the id and the handler are attached, so find_item can never match
  // one.
  if (node.kind == MenuKind::Predefined && node.predefined == "Separator") return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  if (node.kind == MenuKind::Check) {
    item = gtk_check_menu_item_new_with_mnemonic(node.text.c_str());
    // Setting the mark to a different state makes GTK emit "activate". This must therefore stay
    // before the handler is connected below, or merely building a checked item would flip through
    // on_item_activate and send the page a "menu-event".
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
  } else if (node.kind == MenuKind::Icon) {
    item = gtk_image_menu_item_new_with_mnemonic(node.text.c_str());
    if (node.icon && node.icon->width > 0) {
      GdkPixbuf* pixbuf = pixbuf_of(*node.icon);
      // The icon is scaled to 16 by 16 whatever its proportions. The image widget takes its own
      // reference to the scaled pixbuf, so both local references are released below.
      GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
      gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(small));
      gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
      g_object_unref(small);
      g_object_unref(pixbuf);
    }
  } else {
    item = gtk_menu_item_new_with_mnemonic(node.text.c_str());
  }
  // The widget owns a copy of the id and frees it with itself, so the id stays readable even if
  // the node is gone.
  g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(node.id.c_str()), g_free);
  // Predefined items are always enabled, whatever the node's own flag says.
  gtk_widget_set_sensitive(item, node.kind == MenuKind::Predefined || node.enabled);
  if (node.kind == MenuKind::Submenu) {
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accels);
    fill_menu(impl, GTK_MENU_SHELL(submenu), rid, accels);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    // A submenu item leaves here without a handler or an accelerator: opening it is not a choice
    // the page hears about.
    return item;
  }
  if (!node.accelerator.empty()) {
    auto accel = gtk_accelerator(node.accelerator);
    guint key = 0;
    GdkModifierType mods{};
    if (accel) gtk_accelerator_parse(accel->c_str(), &key, &mods);
    // `key` stays 0 when the text could not be converted or parsed; the item is then shown without
    // a shortcut and not refused.
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
  }
  // The connection owns the Activation: GLib calls the deleter when the handler goes away, which
  // includes the destruction of the widget.
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new Activation{&impl, rid},
                        [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
  return item;
}

void fill_menu(Impl& impl, GtkMenuShell* shell, uint32_t menu_rid, GtkAccelGroup* accels) {
  const MenuNode* menu = impl.menus ? impl.menus->find(menu_rid) : nullptr;
  // An unknown menu id leaves the shell empty and raises no error.
  if (!menu) return;
  for (uint32_t rid : menu->items) {
    // Ids listed in the menu whose nodes no longer exist are passed over, so the other items still
    // appear.
    const MenuNode* node = impl.menus->find(rid);
    // A submenu inside itself would never end.
    if (!node || rid == menu_rid) continue;
    gtk_menu_shell_append(shell, build_item(impl, rid, *node, accels));
  }
}

// A menu of its own (a pop-up or a tray menu), whose accelerator group only labels its items.
GtkWidget* build_menu(Impl& impl, uint32_t rid) {
  GtkAccelGroup* accels = gtk_accel_group_new();
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accels);
  fill_menu(impl, GTK_MENU_SHELL(menu), rid, accels);
  // The menu holds its own reference to the group, so this one can be dropped and the group ends
  // with the menu.
  g_object_unref(accels);
  gtk_widget_show_all(menu);
  return menu;
}

// Takes the old bar down first and only then checks whether there is a new one to build. Calling
// it with no window menu set is therefore the way to remove the bar, as close_menu_resource does.
void rebuild_menu_bar(Impl& impl) {
  if (impl.menu_bar) gtk_widget_destroy(impl.menu_bar);
  impl.menu_bar = nullptr;
  if (!impl.window_menu || !impl.main_box || !impl.menus || !impl.menus->find(*impl.window_menu)) return;
  // Unlike the group of a pop-up, this one is attached to the window, so its shortcuts work while
  // no menu is open. It is made once and reused by later rebuilds.
  if (!impl.menu_accels) {
    impl.menu_accels = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(impl.main_window), impl.menu_accels);
  }
  impl.menu_bar = gtk_menu_bar_new();
  fill_menu(impl, GTK_MENU_SHELL(impl.menu_bar), *impl.window_menu, impl.menu_accels);
  gtk_box_pack_start(GTK_BOX(impl.main_box), impl.menu_bar, FALSE, FALSE, 0);
  // Packing appends the bar after the existing children; moving it to position 0 puts it at the
  // top of the box.
  gtk_box_reorder_child(GTK_BOX(impl.main_box), impl.menu_bar, 0);
  gtk_widget_show_all(impl.menu_bar);
}

void rebuild_tray_menu(Impl& impl, PageTray& tray) {
  // An indicator shows nothing without a menu; an empty one stands in until the page gives one.
  GtkWidget* menu = tray.menu && impl.menus && impl.menus->find(*tray.menu) ? build_menu(impl, *tray.menu) : gtk_menu_new();
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray.indicator, GTK_MENU(menu));
  // Kept so that new_tray can tell whether a menu was already set and the test channel can read
  // the widgets. The pointer is replaced together with the indicator's menu, which keeps the two
  // in step.
  tray.gtk_menu = menu;
}

// Shown menus follow the page's changes: the menu bar and the tray menus are made again.
void refresh_shown_menus(Impl& impl) {
  if (impl.window_menu) rebuild_menu_bar(impl);
  for (auto& [rid, tray] : impl.trays)
    if (tray->menu) rebuild_tray_menu(impl, *tray);
}

// Runs once from the idle queue. It releases the reference taken in on_popup_deactivate, and only
// after the destroy call, so the pointer is valid throughout.
gboolean destroy_later(gpointer menu) {
  gtk_widget_destroy(GTK_WIDGET(menu));
  g_object_unref(menu);
  return G_SOURCE_REMOVE;
}

// The chosen item is activated after the menu was deactivated: the menu goes only once that is over.
void on_popup_deactivate(GtkMenuShell* menu, gpointer data) {
  auto& impl = *static_cast<Impl*>(data);
  // Cleared only if it still names this menu, so that a late signal from an older pop-up cannot
  // make a newer one be forgotten.
  if (impl.popup_menu == GTK_WIDGET(menu)) impl.popup_menu = nullptr;
  // The added reference keeps the menu alive until destroy_later runs.
  g_idle_add(destroy_later, g_object_ref(menu));
}

// {at: {Physical: {x, y}} | {Logical: {x, y}} | null}: a point in the window, or the pointer.
Result<OJson> popup(Impl& impl, uint32_t rid, const Json& args) {
  // The pop-up is placed relative to the view's GdkWindow, which exists only once the view is
  // realized.
  if (!impl.main_view || !gtk_widget_get_window(GTK_WIDGET(impl.main_view))) return Err{"window not found"};
  GtkWidget* target = GTK_WIDGET(impl.main_view);
  GdkWindow* gdk = gtk_widget_get_window(target);
  GdkRectangle rect{0, 0, 1, 1};
  const Json& at = args.contains("at") ? args["at"] : Json();
  if (at.is_object() && at.size() == 1) {
    const std::string unit = at.begin().key();
    const Json& point = at.begin().value();
    if ((unit != "Physical" && unit != "Logical") || !point.is_object() || !point.contains("x") || !point.contains("y") ||
        !point["x"].is_number() || !point["y"].is_number())
      return Err{"invalid args `at`: expected {Physical: {x, y}} or {Logical: {x, y}}"};
    // GTK works in logical pixels, so physical ones are divided by the scale factor: {Physical:
    // {x: 200, y: 100}} at factor 2 becomes 100, 50. Logical values pass unchanged, apart from
    // losing their fraction.
    const double scale = unit == "Physical" ? gtk_widget_get_scale_factor(target) : 1;
    rect.x = static_cast<int>(point["x"].get<double>() / scale);
    rect.y = static_cast<int>(point["y"].get<double>() / scale);
  } else if (!at.is_null()) {
    return Err{"invalid args `at`: expected {Physical: {x, y}} or {Logical: {x, y}}"};
  } else {
    // With `at` null or absent the pointer's position within the window is used. If there is no
    // seat or pointer, the rectangle stays at 0, 0.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(target));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
      gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
  }
  // An earlier pop-up is closed through its own "deactivate" handler, which clears `popup_menu`
  // and queues the destruction. This comes after the argument checks, so a bad `at` leaves the
  // open menu alone.
  if (impl.popup_menu) gtk_menu_shell_deactivate(GTK_MENU_SHELL(impl.popup_menu));
  GtkWidget* menu = build_menu(impl, rid);
  gtk_menu_attach_to_widget(GTK_MENU(menu), target, nullptr);
  g_signal_connect(menu, "deactivate", G_CALLBACK(on_popup_deactivate), &impl);
  impl.popup_menu = menu;
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return OJson(nullptr);
}

// The form in which the page gets a menu back: [resource id, item id], or null when no id is given
// or its node no longer exists.
OJson menu_handle(Impl& impl, std::optional<uint32_t> rid) {
  const MenuNode* node = rid && impl.menus ? impl.menus->find(*rid) : nullptr;
  if (!node) return nullptr;
  return OJson::array({*rid, node->id});
}

// The menu bar of the main window: this desktop's application menu and window menu are the same
// thing. Answers the menu it replaces.
Result<OJson> set_window_menu(Impl& impl, uint32_t rid, const Json& args) {
  std::string window = text_arg(args, "window");
  // An empty window name stands for the main window; any other must match its label.
  if (!window.empty() && window != impl.main_binding.label) return errf("window {} not found", window);
  if (!impl.main_window) return Err{"window not found"};
  // Must be read before the next line overwrites the id, since it is the answer.
  OJson previous = menu_handle(impl, impl.window_menu);
  impl.window_menu = rid;
  rebuild_menu_bar(impl);
  return previous;
}

// ---------------------------------------------------------------------------------------------------
// Tray icons

// Indicators show an icon by name from a folder: each new icon gets a new file, since tray hosts keep
// what they read under a name.
Status write_tray_image(PageTray& tray, const RgbaImage& image, uint32_t rid) {
  fs::path folder = tray.icon_folder;
  // The folder may be one the page chose through "tempDirPath", so it is made here when needed.
  if (auto st = ensure_dir(folder); !st) return st;
  GdkPixbuf* pixbuf = pixbuf_of(image);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    Err e = errf("failed to encode the tray icon: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return e;
  }
  // The serial rises with each icon, so the second icon of tray 7 ends in "-7-2" and never reuses
  // the first one's name.
  std::string name = fmt::format("quillmoor-desktop-tray-{}-{}", rid, ++tray.icon_serial);
  fs::path file = folder / (name + ".png");
  AtomicWriteOptions options;
  options.mode = 0600;
  auto failed = write_file_replacing(file, unique_tmp_path(file), std::string_view(png, size), options);
  // The encoded buffer is freed before the result is examined, so the error return does not leak
  // it.
  g_free(png);
  if (failed) return errf("failed to write the tray icon {}: {}", file.string(), failed->text);
  // The indicator gets the folder and the name without ".png", as for a themed icon.
  app_indicator_set_icon_theme_path(tray.indicator, folder.c_str());
  app_indicator_set_icon_full(tray.indicator, name.c_str(), tray.id.c_str());
  // The previous file goes only after the indicator points at the new one; if encoding or writing
  // fails, the old icon stays in use. Failure to remove it is ignored.
  if (!tray.icon_file.empty()) {
    std::error_code ec;
    fs::remove(tray.icon_file, ec);
  }
  tray.icon_file = file.string();
  return {};
}

// Accepts null for no menu, a bare resource id, or a handle such as [12, "main"], of which only
// the first element counts. The id is wrapped as {"rid": 12} so that the store checks it as it
// does any other menu argument.
Result<std::optional<uint32_t>> tray_menu_arg(Impl& impl, const Json& value) {
  if (value.is_null()) return std::optional<uint32_t>();
  auto rid = store(impl).menu_arg(Json{{"rid", value.is_array() && !value.empty() ? value[0] : value}});
  if (!rid) return rid.err();
  return std::optional<uint32_t>(*rid);
}

// What the page may change on a tray icon, from `new`'s options or one `set_…` call.
Status apply_tray_option(Impl& impl, uint32_t rid, PageTray& tray, std::string_view key, const Json& value) {
  if (key == "icon") {
    // Null returns to the program's own icon by its name and folder, with no file written.
    if (value.is_null()) {
      app_indicator_set_icon_full(tray.indicator, "quillmoor-desktop", tray.id.c_str());
      app_indicator_set_icon_theme_path(tray.indicator, tray_icon_folder().c_str());
      return {};
    }
    auto image = image_arg(impl, value);
    if (!image) return image.err();
    return write_tray_image(tray, *image, rid);
  }
  if (key == "menu") {
    auto menu = tray_menu_arg(impl, value);
    // A menu that cannot be resolved returns before `tray.menu` changes, so the tray keeps the
    // menu it had.
    if (!menu) return menu.err();
    tray.menu = *menu;
    rebuild_tray_menu(impl, tray);
    return {};
  }
  // Indicators have no tooltip of their own: tray hosts show the item's title there, and its label
  // beside the icon.
  if (key == "tooltip") {
    // The temporary string lives until the end of the whole call, so the pointer from c_str() is
    // valid while GTK reads it. A value that is not a string clears the title.
    app_indicator_set_title(tray.indicator, value.is_string() ? value.get<std::string>().c_str() : "");
    return {};
  }
  if (key == "title") {
    app_indicator_set_label(tray.indicator, value.is_string() ? value.get<std::string>().c_str() : "", "");
    return {};
  }
  if (key == "visible") {
    if (!value.is_boolean()) return Err{"invalid args `visible`"};
    app_indicator_set_status(tray.indicator, value.get<bool>() ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }
  if (key == "tempDirPath") {
    if (!value.is_null() && !value.is_string()) return Err{"invalid args `path`"};
    // Applies to icons written from now on; the one already shown stays where it is. Null or an
    // empty string restores the default folder.
    tray.icon_folder = value.is_string() && !value.get<std::string>().empty() ? value.get<std::string>() : tray_icon_folder();
    return {};
  }
  if (key == "showMenuOnLeftClick" || key == "menuOnLeftClick") {
    // A tray host opens an indicator's menu on a left click; it cannot be told otherwise.
    if (!value.is_boolean()) return errf("invalid args `{}`", key);
    if (!value.get<bool>()) return Err{"tray icons on this desktop always show their menu on a left click"};
    return {};
  }
  // Keys not handled above succeed without effect, so a page that sends them gets no error.
  return {};  // iconAsTemplate and the like: macOS's own
}

// Finds the tray for `args["rid"]`; on null, `error` holds the reason. The returned pointer is
// owned by `impl.trays` and is valid until drop_tray erases the entry.
PageTray* tray_of(Impl& impl, const Json& args, Err& error) {
  auto it = args.find("rid");
  // The range is checked before narrowing to 32 bits; otherwise 4294967297 would wrap to 1 and
  // reach another tray.
  if (it == args.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
    error = Err{"invalid args `rid`"};
    return nullptr;
  }
  auto found = impl.trays.find(it->get<uint32_t>());
  if (found == impl.trays.end()) {
    error = errf("resource id {} is invalid", it->get<uint64_t>());
    return nullptr;
  }
  return found->second.get();
}

// Releases the indicator, deletes the icon file written for it, then erases the entry. The
// iterator and any reference to the tray are invalid afterwards.
void drop_tray(Impl& impl, std::map<uint32_t, std::unique_ptr<PageTray>>::iterator it) {
  PageTray& tray = *it->second;
  g_object_unref(tray.indicator);
  if (!tray.icon_file.empty()) {
    std::error_code ec;
    fs::remove(tray.icon_file, ec);
  }
  impl.trays.erase(it);
}

Result<OJson> new_tray(Impl& impl, const Json& args) {
  if (auto host = tray_host_present(); !host) return errf("tray unavailable: {}", host.error());
  const Json& options = args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  const uint32_t rid = impl.next_resource_id++;
  auto tray = std::make_unique<PageTray>();
  tray->id = options.contains("id") && options["id"].is_string() ? options["id"].get<std::string>() : std::to_string(rid);
  // Ids must be unique because get_by_id and remove_by_id take the first match. Without an id from
  // the page, the resource number serves as one.
  for (const auto& [other_rid, other] : impl.trays)
    if (other->id == tray->id) return errf("a tray icon with id {} already exists", tray->id);
  tray->icon_folder = tray_icon_folder();
  std::string indicator_id = fmt::format("{}-{}", impl.context.identity.identifier, tray->id);
  // Until the page's icon is written, the program's own (written when its tray was made).
  tray->indicator = app_indicator_new_with_path(indicator_id.c_str(), "quillmoor-desktop",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray->icon_folder.c_str());
  app_indicator_set_title(tray->indicator, std::string(impl.context.identity.product_name).c_str());
  // Taken before the pointer is moved into the map; the object itself does not move, so the
  // reference stays good.
  PageTray& t = *tray;
  auto [it, inserted] = impl.trays.emplace(rid, std::move(tray));
  // The folder first: the icon is written there.
  for (const char* key : {"tempDirPath", "icon", "menu", "tooltip", "title", "showMenuOnLeftClick", "menuOnLeftClick"}) {
    auto value = options.find(key);
    if (value == options.end()) continue;
    // The first option that fails removes the whole tray, so the page never ends up with a
    // half-configured icon it has no handle for.
    if (auto st = apply_tray_option(impl, rid, t, key, *value); !st) {
      drop_tray(impl, it);
      return st.err();
    }
  }
  if (!t.gtk_menu) rebuild_tray_menu(impl, t);
  // Indicators start out passive, so the icon is shown only now that all the options are in place.
  app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return OJson::array({rid, t.id});
}

}  // namespace

void run_menu_command(Impl& impl, std::string_view command, const Json& args, ShellReply reply) {
  MenuStore& menus = store(impl);
  // macOS's own menus (its Window and Help menus of the application); nothing on this desktop.
  if (command == "set_as_windows_menu_for_nsapp" || command == "set_as_help_menu_for_nsapp") return reply(OJson(nullptr));
  if (command == "create_default") {
    auto made = menus.create_default(impl.context.identity.product_name);
    // Done before the reply, so the shown widgets already match the store when the page gets its
    // answer.
    if (made) refresh_shown_menus(impl);
    return reply(std::move(made));
  }
  if (command == "popup" || command == "set_as_app_menu" || command == "set_as_window_menu") {
    auto rid = menus.menu_arg(args);
    if (!rid) return reply(rid.err());
    if (command == "popup") return reply(popup(impl, *rid, args));
    return reply(set_window_menu(impl, *rid, args));
  }
  // The generation is compared around the command so that widgets are remade only if the store
  // really changed. A rebuild destroys the current bar, so a command that changes nothing should
  // not cause one.
  const uint64_t before = menus.generation();
  auto result = menus.run(command, args);
  if (result && menus.generation() != before) refresh_shown_menus(impl);
  reply(std::move(result));
}

void run_tray_command(Impl& impl, std::string_view command, const Json& args, ShellReply reply) {
  if (command == "new") return reply(new_tray(impl, args));
  if (command == "get_by_id" || command == "remove_by_id") {
    std::string id = text_arg(args, "id");
    for (auto it = impl.trays.begin(); it != impl.trays.end(); ++it) {
      if (it->second->id != id) continue;
      if (command == "get_by_id") return reply(OJson::array({it->first, id}));
      drop_tray(impl, it);
      // Returning at once matters: drop_tray has erased the entry that the loop's iterator points
      // to.
      return reply(OJson(nullptr));
    }
    if (command == "get_by_id") return reply(OJson(nullptr));
    return reply(errf("tray icon {} not found", id));
  }
  // Ties a command to the argument that carries its value and to the option key apply_tray_option
  // knows. "set_temp_dir_path", for example, reads "path" and applies "tempDirPath".
  struct Setter {
    std::string_view command;
    const char* arg;
    const char* option;
  };
  static constexpr Setter kSetters[] = {{"set_icon", "icon", "icon"},
                                        {"set_menu", "menu", "menu"},
                                        {"set_tooltip", "tooltip", "tooltip"},
                                        {"set_title", "title", "title"},
                                        {"set_visible", "visible", "visible"},
                                        {"set_temp_dir_path", "path", "tempDirPath"},
                                        {"set_icon_as_template", "asTemplate", "iconAsTemplate"},
                                        {"set_show_menu_on_left_click", "onLeft", "showMenuOnLeftClick"}};
  for (const auto& setter : kSetters) {
    if (command != setter.command) continue;
    Err error;
    PageTray* tray = tray_of(impl, args, error);
    if (!tray) return reply(error);
    // A missing argument is treated as null, which resets an icon or a menu but is refused for
    // "visible", where a boolean is required.
    auto value = args.find(setter.arg);
    auto st = apply_tray_option(impl, args["rid"].get<uint32_t>(), *tray, setter.option,
                                value != args.end() ? *value : Json(nullptr));
    if (!st) return reply(st.err());
    return reply(OJson(nullptr));
  }
  reply(errf("Command plugin:tray|{} not found", command));
}

bool close_menu_resource(Impl& impl, uint32_t rid) {
  // Trays are tried first. As ids are shared out from one counter, a hit here cannot hide a menu
  // with the same number. False tells the caller that the id is neither a tray nor a menu.
  if (auto tray = impl.trays.find(rid); tray != impl.trays.end()) {
    drop_tray(impl, tray);
    return true;
  }
  if (!impl.menus || !impl.menus->close(rid)) return false;
  if (impl.window_menu == rid) impl.window_menu.reset();
  refresh_shown_menus(impl);
  // refresh_shown_menus leaves the bar alone once `window_menu` is unset, so when the bar's own
  // menu was closed the bar has to be taken down here.
  if (!impl.window_menu && impl.menu_bar) rebuild_menu_bar(impl);
  return true;
}

// Only forgets the pointers. Destroying the widgets here as well would touch objects that the
// window already takes down.
void destroy_page_menus(Impl& impl) {
  // The widgets go with the window; the indicators stay until the program ends.
  impl.menu_bar = nullptr;
  impl.popup_menu = nullptr;
  impl.window_menu.reset();
}

// ---------------------------------------------------------------------------------------------------
// The test channel

namespace {

// Reads the GTK widgets and not the MenuStore, so the answer shows what was really built. Submenus
// are described by recursion under "items".
OJson describe_shell(GtkWidget* shell) {
  OJson items = OJson::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      items.push_back(OJson{{"separator", true}});
      continue;
    }
    OJson entry = OJson::object();
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    entry["id"] = id ? id : "";
    entry["text"] = gtk_menu_item_get_label(GTK_MENU_ITEM(item)) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : "";
    entry["enabled"] = static_cast<bool>(gtk_widget_get_sensitive(item));
    if (GTK_IS_CHECK_MENU_ITEM(item)) entry["checked"] = static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    if (GTK_IS_IMAGE_MENU_ITEM(item)) entry["icon"] = gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(item)) != nullptr;
    // The accelerator as GTK installed it in the item's accelerator group.
    GList* closures = gtk_widget_list_accel_closures(item);
    for (GList* c = closures; c; c = c->next) {
      auto* closure = static_cast<GClosure*>(c->data);
      GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
      // GTK offers no direct way from a closure to its key, so the group is searched for the entry
      // whose closure is this very pointer.
      GtkAccelKey* key = group ? gtk_accel_group_find(group, [](GtkAccelKey*, GClosure* found, gpointer wanted) -> gboolean {
        return found == wanted;
      }, closure) : nullptr;
      if (!key) continue;
      gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
      entry["accelerator"] = name;
      g_free(name);
    }
    g_list_free(closures);
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) entry["items"] = describe_shell(submenu);
    items.push_back(std::move(entry));
  }
  g_list_free(children);
  return items;
}

// Depth-first search that stops at the first match. A null shell is allowed, which lets callers
// pass a missing bar or pop-up and lets the recursion pass items without a submenu.
GtkWidget* find_item(GtkWidget* shell, std::string_view id) {
  if (!shell) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c && !found; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (item_id && id == item_id) found = item;
    else if (GTK_IS_MENU_ITEM(item)) found = find_item(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)), id);
  }
  g_list_free(children);
  return found;
}

}  // namespace

Result<std::string> automation_menus(Impl& impl, const Json& request) {
  if (auto id = request.find("activate_menu_item"); id != request.end() && id->is_string()) {
    const std::string wanted = id->get<std::string>();
    // The open pop-up first, as a click would: the menu closes and then the item acts.
    if (GtkWidget* item = find_item(impl.popup_menu, wanted)) {
      // The item is activated through the shell that directly holds it, which may be a nested
      // submenu; TRUE makes GTK close the menu as well.
      gtk_menu_shell_activate_item(GTK_MENU_SHELL(gtk_widget_get_parent(item)), item, TRUE);
      return std::string("true");
    }
    GtkWidget* item = find_item(impl.menu_bar, wanted);
    // The bar comes before the trays, and the trays go in ascending resource id, so an id shown in
    // several places acts on the first of these.
    for (auto it = impl.trays.begin(); !item && it != impl.trays.end(); ++it) item = find_item(it->second->gtk_menu, wanted);
    if (!item) return errf("no shown menu item {}", wanted);
    // Also takes the parents into account, so an item below a disabled one is refused, although
    // the "enabled" field in the description reflects the item's own flag alone.
    if (!gtk_widget_is_sensitive(item)) return errf("menu item {} is disabled", wanted);
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return std::string("true");
  }
  OJson out = OJson::object();
  out["bar"] = impl.menu_bar ? describe_shell(impl.menu_bar) : OJson(nullptr);
  // A pop-up that was built but is not on screen is reported as null, so a test can tell whether
  // it really opened.
  out["popup"] = impl.popup_menu && gtk_widget_get_mapped(impl.popup_menu) ? describe_shell(impl.popup_menu) : OJson(nullptr);
  OJson trays = OJson::object();
  for (const auto& [rid, tray] : impl.trays) trays[tray->id] = tray->gtk_menu ? describe_shell(tray->gtk_menu) : OJson(nullptr);
  out["trays"] = std::move(trays);
  return dump_compact(out);
}

}  // namespace qd
