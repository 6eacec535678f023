// The shell's own commands that the interface uses in the web view: native file choosers, opening links
// with the system, the application's identity, the web view's zoom, path helpers, window queries and
// events between pages.
#include <cstdlib>
#include <filesystem>

#include <re2/re2.h>

#include "platform/window_shell_impl.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "platform::window";

using Impl = WindowShell::Impl;

std::string text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

Err not_found(std::string_view plugin, std::string_view command) {
  return errf("Command plugin:{}|{} not found", plugin, command);
}

// ---------------------------------------------------------------------------------------------------
// dialog

struct DialogCall {
  ShellReply reply;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  OJson result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (call->multiple) {
      result = OJson::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f; f = f->next) {
        result.push_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    } else if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
      result = file;
      g_free(file);
    }
  }
  call->reply(result);
  g_object_unref(dialog);
}

// {options: {directory, multiple, title, defaultPath, filters: [{name, extensions}]}}: the chosen path,
// the chosen paths when `multiple`, or null when the user cancelled.
void choose_file(Impl& impl, const Json& args, bool save, ShellReply reply) {
  Json options = args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  bool directory = bool_arg(options, "directory");
  bool multiple = !save && bool_arg(options, "multiple");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_arg(options, "title");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                  impl.main_window ? GTK_WINDOW(impl.main_window) : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string default_path = text_arg(options, "defaultPath");
  if (!default_path.empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(default_path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    } else if (save) {
      std::filesystem::path p(default_path);
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
  }
  if (auto it = options.find("filters"); it != options.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_arg(f, "name").c_str());
      if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
        for (const auto& e : *ext)
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* call = new DialogCall{std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct MessageCall {
  ShellReply reply;
  bool question = false;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageCall> call(static_cast<MessageCall*>(data));
  if (call->question) call->reply(OJson(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
  else call->reply(OJson(true));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// {message, title, kind ("info", "warning", "error")}: "message" answers true when closed, "ask" and
// "confirm" whether the user agreed.
void message_dialog(Impl& impl, const Json& args, std::string_view command, ShellReply reply) {
  std::string kind = text_arg(args, "kind");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  bool question = command != "message";
  GtkButtonsType buttons = command == "ask" ? GTK_BUTTONS_YES_NO : command == "confirm" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(impl.main_window ? GTK_WINDOW(impl.main_window) : nullptr,
                                             GTK_DIALOG_MODAL, question ? GTK_MESSAGE_QUESTION : type, buttons, "%s",
                                             text_arg(args, "message").c_str());
  std::string title = text_arg(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* call = new MessageCall{std::move(reply), question};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
  gtk_widget_show_all(dialog);
}

// ---------------------------------------------------------------------------------------------------
// path

Result<OJson> resolve_directory(const Json& args) {
  std::string which = text_arg(args, "directory");
  auto env_or = [](const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
  };
  std::string home = env_or("HOME", g_get_home_dir());
  if (which == "home") return OJson(home);
  if (which == "temp") return OJson(env_or("TMPDIR", "/tmp"));
  if (which == "config") return OJson(g_get_user_config_dir());
  if (which == "data") return OJson(g_get_user_data_dir());
  if (which == "cache") return OJson(g_get_user_cache_dir());
  struct Special {
    const char* name;
    GUserDirectory dir;
  };
  static constexpr Special kSpecial[] = {{"desktop", G_USER_DIRECTORY_DESKTOP},
                                         {"document", G_USER_DIRECTORY_DOCUMENTS},
                                         {"download", G_USER_DIRECTORY_DOWNLOAD},
                                         {"picture", G_USER_DIRECTORY_PICTURES}};
  for (const auto& s : kSpecial) {
    if (which != s.name) continue;
    const char* dir = g_get_user_special_dir(s.dir);
    if (!dir) return errf("unknown path: {}", which);
    return OJson(dir);
  }
  return errf("unknown path: {}", which);
}

Result<OJson> path_command(std::string_view command, const Json& args) {
  namespace fs = std::filesystem;
  if (command == "resolve_directory") return resolve_directory(args);
  if (command == "join" || command == "resolve") {
    fs::path out;
    if (auto it = args.find("paths"); it != args.end() && it->is_array())
      for (const auto& p : *it)
        if (p.is_string()) out /= p.get<std::string>();
    if (command == "resolve") out = fs::absolute(out);
    return OJson(out.lexically_normal().string());
  }
  fs::path path = text_arg(args, "path");
  if (command == "normalize") return OJson(path.lexically_normal().string());
  if (command == "basename") return OJson(path.filename().string());
  if (command == "dirname") return OJson(path.parent_path().string());
  if (command == "extname") {
    auto ext = path.extension().string();
    return OJson(ext.empty() ? ext : ext.substr(1));
  }
  if (command == "is_absolute") return OJson(path.is_absolute());
  return not_found("path", command);
}

// ---------------------------------------------------------------------------------------------------
// window and web view

Result<OJson> window_command(Impl& impl, std::string_view command) {
  GtkWidget* widget = impl.main_window;
  if (!widget) return Err{"window not found"};
  GtkWindow* window = GTK_WINDOW(widget);
  if (command == "title") return OJson(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
  if (command == "is_visible") return OJson(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (command == "is_focused") return OJson(static_cast<bool>(gtk_window_is_active(window)));
  if (command == "is_maximized") return OJson(static_cast<bool>(gtk_window_is_maximized(window)));
  if (command == "scale_factor") return OJson(gtk_widget_get_scale_factor(widget));
  if (command == "inner_size") {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    int scale = gtk_widget_get_scale_factor(widget);
    return OJson{{"width", w * scale}, {"height", h * scale}};
  }
  return not_found("window", command);
}

}  // namespace

Status open_with_system(std::string_view target) {
  static const RE2 kOpenable(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  if (!RE2::PartialMatch(re2::StringPiece(target.data(), target.size()), kOpenable))
    return errf("cannot open {}: not a web address, e-mail or telephone link", target);
  GError* error = nullptr;
  std::string uri(target);
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    Err e{error ? error->message : "no handler"};
    if (error) g_error_free(error);
    return e;
  }
  return {};
}

void run_shell_command(Impl& impl, std::string_view plugin, std::string_view command, const Json& args,
                       ShellReply reply) {
  if (plugin == "dialog") {
    if (command == "open" || command == "save") return choose_file(impl, args, command == "save", std::move(reply));
    if (command == "message" || command == "ask" || command == "confirm")
      return message_dialog(impl, args, command, std::move(reply));
    return reply(not_found(plugin, command));
  }
  if (plugin == "app") {
    const AppIdentity& id = impl.context.identity;
    if (command == "version") return reply(OJson(std::string(id.version)));
    if (command == "name") return reply(OJson(std::string(id.product_name)));
    if (command == "identifier") return reply(OJson(std::string(id.identifier)));
    if (command == "shell_version")
      return reply(OJson(fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                     webkit_get_micro_version())));
    return reply(not_found(plugin, command));
  }
  if (plugin == "shell") {
    if (command != "open") return reply(not_found(plugin, command));
    auto st = open_with_system(text_arg(args, "path"));
    if (!st) return reply(st.err());
    return reply(OJson(nullptr));
  }
  if (plugin == "webview") {
    if (command != "set_webview_zoom") return reply(not_found(plugin, command));
    auto it = args.find("value");
    if (it == args.end() || !it->is_number()) return reply(Err{"invalid args `value` for command `set_webview_zoom`"});
    if (impl.main_view) webkit_web_view_set_zoom_level(impl.main_view, it->get<double>());
    return reply(OJson(nullptr));
  }
  if (plugin == "path") return reply(path_command(command, args));
  if (plugin == "window") return reply(window_command(impl, command));
  if (plugin == "event") {
    if (command != "emit" && command != "emit_to") return reply(not_found(plugin, command));
    std::string event = text_arg(args, "event");
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    impl.shell->emit_json(event, dump_compact(payload));
    return reply(OJson(nullptr));
  }
  LOG_DEBUG(kLog, "[window] no plugin {}", plugin);
  reply(errf("plugin {} not found", plugin));
}

}  // namespace qd
