// The desktop program: one GTK window with the embedded page in a WebKit view, the command bridge,
// the asset protocol, dialogs, the system opener and the tray.
#include <epoxy/glx.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/launcher.hpp"
#include "app/settings.hpp"
#include "app/settings_store.hpp"
#include "app/startup.hpp"
#include "bridge_script.hpp"
#include "command_line.hpp"
#include "core_start.hpp"
#include "data_dir_claim.hpp"
#include "formats/error.hpp"
#include "formats/utf8.hpp"
#include "logging/logging.hpp"
#include "main_thread.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/loop_gate.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "platform/shell_policy.hpp"
#include "platform/sqlite.hpp"
#include "program_icon.hpp"
#include "shell/bridge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kScheme = "corvella";
constexpr const char* kWorld = "corvella-bridge";
constexpr const char* kTarget = "corvella::shell";

using corvella::post_to_main;

void show_and_focus();
void open_page();

// Work from the core's threads for the GTK loop; ended once gtk_main has returned.
cv::LoopGate g_loop{[](std::function<void()> f) { post_to_main(std::move(f)); }};

class GtkShell final : public cv::Shell, public cv::bridge::Host {
 public:
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  std::shared_ptr<cv::AppState> state;
  // The last button press on the page: the window manager needs it to start a move.
  int press_button = 1, press_x = 0, press_y = 0;
  guint32 press_time = 0;
  bool quitting = false;
  GtkNativeDialog* open_dialog = nullptr;  // while one runs, so that quitting can close it
  // Where the tray icon shows: a StatusNotifierItem host has taken the indicator, or the
  // library's stand-in for a missing host, an XEmbed status icon, is embedded in a tray.
  bool tray_connected = false;
  GtkStatusIcon* tray_fallback = nullptr;
  bool hidden_to_tray = false;  // the close button hid the window; the tray icon brings it back
  corvella::DataDirClaim data_dir_claim;
  // Another program holds the data directory and has shown its window (set on the set-up's thread).
  std::atomic<bool> shown_elsewhere = false;

  void eval(std::string script) {
    post_to_main([this, script = std::move(script)] {
      if (view)
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void emit_event(std::string_view event, const nlohmann::ordered_json& payload) override {
    nlohmann::ordered_json e = {{"event", event}, {"payload", payload}};
    eval(fmt::format("window.__cv&&window.__cv.ev({},{})", json(event).dump(), e.dump()));
  }
  void send_channel(std::uint64_t channel, const nlohmann::ordered_json& message) override {
    eval(fmt::format("window.__cv&&window.__cv.ch({},{})", channel, message.dump()));
  }

  std::optional<fs::path> run_dialog(const cv::DialogOptions& opts, GtkFileChooserAction action) {
    std::function<std::optional<fs::path>()> ask = [&]() -> std::optional<fs::path> {
      if (quitting) return std::nullopt;
      const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Select";
      GtkFileChooserNative* d = gtk_file_chooser_native_new(opts.title.empty() ? nullptr : opts.title.c_str(),
                                                            GTK_WINDOW(window), action, accept, "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!opts.default_name.empty()) gtk_file_chooser_set_current_name(chooser, opts.default_name.c_str());
      }
      for (const auto& f : opts.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
      std::optional<fs::path> out;
      open_dialog = GTK_NATIVE_DIALOG(d);
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT && !quitting) {
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
          out = fs::path(name);
          g_free(name);
        }
      }
      open_dialog = nullptr;
      g_object_unref(d);
      return out;
    };
    if (g_main_context_is_owner(g_main_context_default())) return ask();
    // A loop that has ended answers as the user's cancel would.
    return g_loop.call(std::move(ask)).value_or(std::nullopt);
  }
  std::optional<fs::path> pick_folder(const cv::DialogOptions& opts) override {
    return run_dialog(opts, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  }
  std::optional<fs::path> save_file(const cv::DialogOptions& opts) override {
    return run_dialog(opts, GTK_FILE_CHOOSER_ACTION_SAVE);
  }

  // No shell is involved: the desktop's default handler for the scheme gets the address.
  static bool launch(const std::string& uri, std::string* error) {
    GError* err = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err);
    if (!ok && error) *error = err ? err->message : "no handler";
    if (err) g_error_free(err);
    return ok;
  }
  void open_url(std::string_view url) override {
    std::string u(url);
    post_to_main([u] { launch(u, nullptr); });
  }
  void open_path(const fs::path& path) override {
    GFile* f = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(f);
    std::string u = uri;
    g_free(uri);
    g_object_unref(f);
    post_to_main([u] { launch(u, nullptr); });
  }
  void run_on_main(std::function<void()> f) override { g_loop.post(std::move(f)); }
  bool has_main_window() const override { return window != nullptr; }
  void show_main_window() override {
    post_to_main([] { show_and_focus(); });
  }
  void hide_main_window() override {
    post_to_main([this] {
      if (window) gtk_widget_hide(window);
    });
  }

  // The window's side of the page's plugin calls.
  std::optional<json> window_command(std::string_view cmd) override {
    GtkWindow* w = GTK_WINDOW(window);
    if (cmd == "is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(w)));
    if (cmd == "is_visible") return json(static_cast<bool>(gtk_widget_get_visible(window)));
    if (cmd == "title") return json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    if (cmd == "minimize") gtk_window_iconify(w);
    else if (cmd == "maximize") gtk_window_maximize(w);
    else if (cmd == "unmaximize") gtk_window_unmaximize(w);
    else if (cmd == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
    } else if (cmd == "close") gtk_window_close(w);
    else if (cmd == "hide") gtk_widget_hide(window);
    else if (cmd == "show") gtk_widget_show(window);
    else if (cmd == "start_dragging")
      gtk_window_begin_move_drag(w, press_button, press_x, press_y, press_time);
    else return std::nullopt;
    return json(nullptr);
  }
  std::optional<std::string> open_address(const std::string& url) override {
    std::string error;
    if (launch(url, &error)) return std::nullopt;
    return error;
  }

  // On the set-up's thread, before anything is written in the data directory. The window and
  // its page (whose web storage may lie in the data directory) wait for this; the rest of the
  // set-up waits in turn until the page has begun to load, so that the page's first requests
  // meet an idle GTK thread.
  void claim_data_dir(const fs::path& dir) override {
    switch (data_dir_claim.claim(dir)) {
      case corvella::DataDirClaim::Outcome::Held:
        g_loop.call(std::function<bool()>([this] {
          data_dir_claim.serve([] { show_and_focus(); });
          open_page();
          return true;
        }));
        return;
      case corvella::DataDirClaim::Outcome::ShownElsewhere:
        shown_elsewhere = true;
        throw cv::Error("The data directory is in use by a running Corvella, whose window was shown");
      case corvella::DataDirClaim::Outcome::HeldElsewhere:
        throw cv::Error(fmt::format("The data directory is in use by another Corvella, which did not answer within {} s",
                                    corvella::DataDirClaim::kAnswerTime.count()));
      case corvella::DataDirClaim::Outcome::NoLockFile:
        break;
    }
    const int error = data_dir_claim.open_error();
    const fs::path lock_file = corvella::DataDirClaim::lock_file(dir);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(lock_file, ec))) {
      // No file could be made there: the directory cannot be written, which its proof says in
      // its own words (and should it pass after all, the lock file's error stands).
      try {
        cv::launcher::prove_data_dir_writable(dir);
      } catch (const cv::Error& e) {
        throw cv::Error(std::string("Failed to validate data directory: ") + e.what());
      }
    }
    // Without it the directory would be unguarded against a second program.
    throw cv::Error(fmt::format("Cannot open the data directory's lock file {}: {}",
                                cv::paths::debug_text(lock_file), cv::os_error_text(error)));
  }
};

GtkShell* g_shell = nullptr;

// Holds the page's calls and asset loads until the core's set-up has returned.
corvella::CoreStart g_core;

// ---- the page's scheme ----------------------------------------------------------------------

void finish(WebKitURISchemeRequest* request, int status, const std::string& mime, std::string bytes,
            const std::vector<cv::bridge::Header>& extra_headers) {
  auto* copy = new std::string(std::move(bytes));
  // The bytes stay alive until the stream lets go of them.
  GBytes* data = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                            +[](gpointer p) { delete static_cast<std::string*>(p); }, copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(copy->size()));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Forbidden");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& h : extra_headers)
    soup_message_headers_append(headers, std::string(h.name).c_str(), h.value.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "corvella://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = cv::bridge::page_file(path ? path : "/");
  if (!file) {
    finish(request, 404, "text/plain", "not found", {});
    return;
  }
  finish(request, 200, file->mime, std::move(file->bytes), file->headers);
}

void serve_asset(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  try {
    auto file = cv::bridge::asset_file(g_shell->state.get(), path ? path : "");
    finish(request, 200, file.mime, std::move(file.bytes), file.headers);
  } catch (const std::exception& e) {
    GError* err = g_error_new_literal(g_quark_from_static_string("corvella-asset"), 1, e.what());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  }
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
  g_object_ref(request);
  g_core.when_ready([request] {
    serve_asset(request);
    g_object_unref(request);
  });
}

// ---- the bridge -----------------------------------------------------------------------------

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply p, bool ok, const std::string& body) {
  // body: the JSON value of the answer, or the error text.
  if (ok) {
    JSCValue* v = jsc_value_new_string(p.context, body.c_str());
    webkit_script_message_reply_return_value(p.reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(p.reply, body.c_str());
  }
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  std::string cmd;
  json args;
  try {
    char* text = jsc_value_to_string(message);
    json msg = cv::bridge::parse_message(text ? text : "null");
    g_free(text);
    cmd = msg.at("cmd").get<std::string>();
    auto given = msg.find("args");
    args = given != msg.end() ? std::move(*given) : json::object();
  } catch (const std::exception& e) {
    send_reply(pending, false, cv::utf8::sanitize(std::string("malformed bridge message: ") + e.what()));
    return TRUE;
  }

  g_core.when_ready([pending, cmd = std::move(cmd), args = std::move(args)]() mutable {
    cv::bridge::call(*g_shell, g_shell->state.get(), cmd, std::move(args), [pending](cv::cmd::Reply r) {
      std::string body = r.ok ? r.value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                              : cv::bridge::error_text(r);
      if (g_main_context_is_owner(g_main_context_default())) {
        send_reply(pending, r.ok, body);
      } else {
        // A spawned command answers from a worker; WebKit objects live on the GTK thread only.
        bool ok = r.ok;
        post_to_main([pending, ok, body] { send_reply(pending, ok, body); });
      }
    });
  });
  return TRUE;
}

// ---- navigation, windows, close, tray --------------------------------------------------------

bool is_own_page(const char* uri) { return uri && g_str_has_prefix(uri, "corvella://localhost"); }

bool opens_outside(const std::string& uri) {
  return g_str_has_prefix(uri.c_str(), "http://") || g_str_has_prefix(uri.c_str(), "https://") ||
         g_str_has_prefix(uri.c_str(), "mailto:") || g_str_has_prefix(uri.c_str(), "tel:");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // target="_blank" or a Ctrl/Shift click: the system's browser or mail program opens it.
    if (opens_outside(u) && cv::policy::shell_open_allowed(u)) GtkShell::launch(u, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_own_page(uri) || u.rfind("about:", 0) == 0) return FALSE;
  // The policy hands no frame here, so the one frame the page's policy admits (the video embed)
  // is let through by address; every other load away from the page is refused.
  if (u.rfind("https://www.youtube.com/embed/", 0) == 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string u = uri ? uri : "";
  if (opens_outside(u) && cv::policy::shell_open_allowed(u)) GtkShell::launch(u, nullptr);
  return nullptr;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer) {
  g_shell->press_button = static_cast<int>(ev->button);
  g_shell->press_x = static_cast<int>(ev->x_root);
  g_shell->press_y = static_cast<int>(ev->y_root);
  g_shell->press_time = ev->time;
  return FALSE;
}

// The tray icon is where the user can click it.
bool tray_shown() {
  if (g_shell->tray_connected) return true;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return g_shell->tray_fallback && gtk_status_icon_is_embedded(g_shell->tray_fallback);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// A window hidden to a tray that has gone (its host left the bus, the panel ended) would be out
// of reach: it comes back minimized.
void tray_changed() {
  const bool shown = tray_shown();
  LOG_DEBUG(kTarget, "Tray icon {}", shown ? "shown" : "not shown");
  if (shown || !g_shell->hidden_to_tray || !g_shell->window) return;
  g_shell->hidden_to_tray = false;
  if (gtk_widget_get_visible(g_shell->window)) return;  // shown meanwhile by other means
  gtk_window_iconify(GTK_WINDOW(g_shell->window));
  gtk_widget_show(g_shell->window);
}

// Closing the window keeps the program running when the setting says so; a setting that cannot
// be read (no state yet, a poisoned lock) keeps its default.
bool minimize_to_tray() {
  const bool fallback = cv::kDefaultMinimizeToTray;
  if (!g_shell->state || !g_shell->state->db) return fallback;
  try {
    return g_shell->state->db->with([](cv::sqlite::Database& db) { return cv::read_minimize_to_tray(db); });
  } catch (const std::exception&) {
    return fallback;
  }
}

// The tray's quit, SIGTERM and SIGINT: the loop ends (a dialog that is open is closed first, its
// own loop would hold the main one) and main quits the core.
void request_quit() {
  g_shell->quitting = true;
  if (g_shell->open_dialog) gtk_native_dialog_hide(g_shell->open_dialog);
  gtk_main_quit();
}

gboolean on_quit_signal(gpointer) {
  request_quit();
  return G_SOURCE_CONTINUE;
}

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  if (g_shell->quitting) return FALSE;
  if (!g_shell->state) {
    // The setting is in the database the set-up is still opening, and there is no tray yet to
    // come back from: the request is decided once the set-up has returned.
    static bool close_waiting = false;
    if (!close_waiting) {
      close_waiting = true;
      g_core.when_ready([] { gtk_window_close(GTK_WINDOW(g_shell->window)); });
    }
    return TRUE;
  }
  if (!minimize_to_tray()) return FALSE;
  // A hidden window comes back only through the tray icon: where none shows, the window is
  // minimized instead and stays in the task list or the dock.
  if (tray_shown()) {
    gtk_widget_hide(w);
    g_shell->hidden_to_tray = true;
  } else {
    gtk_window_iconify(GTK_WINDOW(w));
  }
  return TRUE;
}

void show_and_focus() {
  if (!g_shell || !g_shell->window) return;
  GtkWindow* w = GTK_WINDOW(g_shell->window);
  g_shell->hidden_to_tray = false;
  gtk_widget_show(g_shell->window);
  gtk_window_deiconify(w);
  gtk_window_present(w);
}

// The indicator as the library makes it, but for what its stand-in icon does: without a host on
// the session bus the library makes a GtkStatusIcon (and drops it once a host comes), which only
// shows where an XEmbed tray embeds it.
GtkStatusIcon* (*g_library_fallback)(AppIndicator*) = nullptr;
void (*g_library_unfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;

void on_fallback_embedded(GObject*, GParamSpec*, gpointer) { tray_changed(); }

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = g_library_fallback ? g_library_fallback(indicator) : nullptr;
  g_shell->tray_fallback = icon;
  if (icon) g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_fallback_embedded), nullptr);
  tray_changed();
  return icon;
}

void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (icon && icon == g_shell->tray_fallback) {
    g_signal_handlers_disconnect_by_func(icon, reinterpret_cast<gpointer>(on_fallback_embedded), nullptr);
    g_shell->tray_fallback = nullptr;
  }
  // A host has come: "connection-changed" says so, so nothing is decided here.
  if (g_library_unfallback) g_library_unfallback(indicator, icon);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
  g_shell->tray_connected = connected;
  tray_changed();
}

GType indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "CorvellaIndicator", sizeof(AppIndicatorClass),
      +[](gpointer klass, gpointer) {
        // The class starts as a copy of the library's: its own functions are kept to be called.
        auto* indicator = static_cast<AppIndicatorClass*>(klass);
        g_library_fallback = indicator->fallback;
        g_library_unfallback = indicator->unfallback;
        indicator->fallback = indicator_fallback;
        indicator->unfallback = indicator_unfallback;
      },
      sizeof(AppIndicator), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

AppIndicator* new_indicator(const char* id, const char* icon_name, AppIndicatorCategory category) {
  auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  GEnumValue* value = g_enum_get_value(categories, category);
  auto* indicator = static_cast<AppIndicator*>(g_object_new(indicator_type(), "id", id, "category",
                                                            value ? value->value_nick : nullptr, "icon-name",
                                                            icon_name, nullptr));
  g_type_class_unref(categories);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), nullptr);
  return indicator;
}

void build_tray() {
  GtkWidget* menu = gtk_menu_new();
  auto add = [&](const char* label, void (*cb)(GtkMenuItem*, gpointer)) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect(item, "activate", G_CALLBACK(cb), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  // The indicator reports no left click, so "show" comes first in the menu.
  add("显示", +[](GtkMenuItem*, gpointer) { show_and_focus(); });
  add("开发者工具", +[](GtkMenuItem*, gpointer) {
    show_and_focus();
    if (g_shell->view) webkit_web_inspector_show(webkit_web_view_get_inspector(g_shell->view));
  });
  add("退出", +[](GtkMenuItem*, gpointer) { request_quit(); });
  gtk_widget_show_all(menu);
  // The program's own icon, from a folder named to the host with the icon: a host that knows no
  // icon of that name in its own theme finds it there. Where the folder cannot be written, a
  // stock name stands in (some themes hold it in its symbolic form only).
  const std::optional<fs::path> icons = corvella::install_icon_folder();
  g_shell->indicator = new_indicator("com.corvella.rss", icons ? corvella::kIconName : "application-rss+xml",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (icons) app_indicator_set_icon_theme_path(g_shell->indicator, icons->c_str());
  app_indicator_set_status(g_shell->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(g_shell->indicator, GTK_MENU(menu));
}

json window_config() {
  auto config = json::parse(cv::assets::app_config_text());
  for (const auto& w : config.at("windows"))
    if (w.value("label", "") == "main") return w;
  throw cv::Error("Main window not found");
}

// True when this display's OpenGL is a software rasteriser: no GPU behind it (a virtual machine,
// a virtual or remote X server). WebKit's accelerated compositing would then emulate a GPU on the
// processor, which costs a copy of the GL stack and some 70 MB of textures in the web process and
// paints no faster than WebKit's own non-composited drawing. The driver answers without a context
// of our own (GDK has loaded it already); a driver that cannot say keeps WebKit's default.
bool gl_is_software() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  int screen = DefaultScreen(x);
  if (!epoxy_has_glx_extension(x, screen, "GLX_MESA_query_renderer")) return false;
  unsigned int accelerated = 1;
  if (!glXQueryRendererIntegerMESA(x, screen, 0, GLX_RENDERER_ACCELERATED_MESA, &accelerated)) return false;
  return accelerated == 0;
}

fs::path web_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : "/tmp") / ".local" / "share";
  return base / "com.corvella.rss" / "webview";
}

// The page's view, with its web context: made once this program holds its data directory, as
// WebKit's processes start with the context and open its storage (which may lie in the data
// directory) at once.
GtkWidget* build_view(const json& conf) {
  fs::path web_dir = web_data_dir();
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
      "base-data-directory", (web_dir / "data").c_str(), "base-cache-directory", (web_dir / "cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  webkit_web_context_register_uri_scheme(ctx, kScheme, on_app_scheme, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "asset", on_asset_scheme, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "asset");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The handler lives in a world of its own, reachable only from the bridge script of the top
  // frame; embedded frames of other sites see nothing.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "native", kWorld);
  g_signal_connect(ucm, "script-message-with-reply-received::native", G_CALLBACK(on_script_message), nullptr);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      corvella::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_shell->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* s = webkit_web_view_get_settings(g_shell->view);
  webkit_settings_set_enable_developer_extras(s, conf.value("devtools", true));
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, std::getenv("CORVELLA_CONSOLE") != nullptr);
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(g_shell->view, &clear);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  // Decided before the first page load, so the web process starts in the mode it keeps.
  if (gl_is_software()) webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return view;
}

void build_window() {
  json conf = window_config();
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_shell->window = win;
  gtk_window_set_title(GTK_WINDOW(win), conf.value("title", "Corvella").c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), conf.value("width", 1200), conf.value("height", 800));
  GdkGeometry geo{};
  geo.min_width = conf.value("minWidth", 900);
  geo.min_height = conf.value("minHeight", 600);
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
  GdkPixbuf* icon = corvella::program_icon(16);
  gtk_window_set_icon(GTK_WINDOW(win), icon);
  g_object_unref(icon);
  if (conf.value("transparent", true)) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  if (!conf.value("decorations", false)) {
    // An empty client-side title bar keeps the shadow and the resize edges of a decorated window
    // while the page draws its own bar.
    GtkWidget* bar = gtk_event_box_new();
    gtk_widget_set_size_request(bar, -1, 0);
    gtk_window_set_titlebar(GTK_WINDOW(win), bar);
  }
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
}

// Once this program holds its data directory: a start that finds it held shows no window and
// starts no web process.
void open_page() {
  gtk_container_add(GTK_CONTAINER(g_shell->window), build_view(window_config()));
  gtk_widget_show_all(g_shell->window);
  webkit_web_view_load_uri(g_shell->view, "corvella://localhost/index.html");
}

// Why the program cannot start, for a user who started it from a menu and sees no terminal. The
// program ends once the message is closed.
void show_start_error(const std::string& error) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "Corvella could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", error.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvella could not start");
  GdkPixbuf* icon = corvella::program_icon(16);
  gtk_window_set_icon(GTK_WINDOW(dialog), icon);
  g_object_unref(icon);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

int main(int argc, char** argv) {
  // GTK takes its own options without opening the display: the help needs none.
  gtk_parse_args(&argc, &argv);
  if (auto ended = corvella::read_command_line(argc, argv)) return *ended;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "corvella: cannot open a display\n");
    return 1;
  }
  GtkShell shell;
  g_shell = &shell;
  g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
  try {
    build_window();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvella: %s\n", e.what());
    return 101;
  }
  // The core's set-up starts; once it holds the data directory (its first steps) the window
  // shows and the page loads while the rest of the set-up runs, and the page's calls wait for it.
  int exit_code = 0;
  g_core.begin(
      shell,
      [&shell](std::shared_ptr<cv::AppState> state) {
        shell.state = std::move(state);
        build_tray();
      },
      [&shell, &exit_code](const std::string& error) {
        gtk_widget_hide(shell.window);
        if (shell.shown_elsewhere) {
          // A second start on a data directory in use: the running program has shown its window.
          std::fprintf(stderr, "corvella: %s\n", error.c_str());
          gtk_main_quit();
          return;
        }
        std::fprintf(stderr, "corvella: setup failed: %s\n", error.c_str());
        exit_code = 1;
        // Nothing here uses the directory any more: a later start is not brought to this
        // program's window, which has nothing to show, but takes the directory and says itself
        // whether it can start.
        shell.data_dir_claim.let_go();
        show_start_error(error);
      });
  gtk_main();
  shell.data_dir_claim.stop_serving();
  g_loop.end();
  std::shared_ptr<cv::AppState> state = g_core.finish();
  // The runtime's work stops before the shell and the state it uses go.
  if (state) cv::quit_app(*state, exit_code);
  g_shell = nullptr;
  return exit_code;
}
