// The desktop window on GTK 3 and WebKitGTK 4.1: see desktop_window.hpp.
//
// Threads: every GTK, WebKit and JavaScriptCore object is touched on the GTK
// main thread only. Command replies may come from runtime workers and engine
// events from any thread; both are handed to the main thread through the
// default main context.
#include "shell/desktop/desktop_window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/lib.hpp"
#include "services/app.hpp"
#include "shell/assets/assets.hpp"
#include "shell/desktop/bridge_protocol.hpp"

namespace kalvreth::shell::desktop {
namespace {

constexpr const char* kMessageHandler = "kalvreth";
constexpr const char* kPickDirectory = "__pick_directory";
constexpr const char* kOpenUrl = "__open_url";
// The page fetches nothing but its own files; the update check may ask the
// project's web site over HTTPS.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src https:; object-src 'none'; base-uri 'none'; form-action 'none'";
// One script per batch of events stays below this many bytes of payload.
constexpr std::size_t kEventBatchBytes = 4 * 1024 * 1024;

// Runs `fn` on the GTK main thread: at once when called there (inside the
// main loop), otherwise from the main loop, in the order of the calls. Never
// runs it on the calling worker, even while no loop owns the main context
// (g_main_context_invoke would), so nothing touches the view after the loop
// has ended.
void run_on_main(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A text argument of the shell's own commands; anything else reads as "".
// (Json::value would throw on a wrong type, and nothing may throw into GTK.)
std::string string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One call of the page waiting for its answer. Owned by whoever answers it;
// created, answered and deleted on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::int64_t id)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))), id_(id) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  std::int64_t id() const { return id_; }

  // The page's bridge reads the JSON text of {id, ok, value}.
  void send(const std::string& reply_json) {
    JSCValue* value = jsc_value_new_string(context_, reply_json.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }
  void send(bool ok, const Json& value) { send(value_reply_text(id_, ok, value)); }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::int64_t id_;
};

// Events on their way to the page: filled from any thread, emptied by the
// main loop in batches, each batch one script.
struct EventPipe {
  std::mutex mu;
  std::vector<QueuedEvent> queue;
  bool flush_scheduled = false;
  WebKitWebView* view = nullptr;  // main thread only; null once the window is gone
};

}  // namespace

struct DesktopWindow::Impl {
  App& app;
  Dispatcher& dispatcher;
  std::shared_ptr<EventPipe> events = std::make_shared<EventPipe>();
  std::uint64_t subscription = 0;
  bool subscribed = false;
  bool close_hook_ran = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;

  Impl(App& a, Dispatcher& d) : app(a), dispatcher(d) {}

  void build();
  void subscribe_events();
  void unsubscribe_events();
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void pick_directory(PendingReply* pending, const Json& args);
  void open_url(PendingReply* pending, const Json& args);
  void run_close_hook();

  static void serve_asset(WebKitURISchemeRequest* request, gpointer);
  static gboolean flush_events(gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
};

// ---- the page's files

void DesktopWindow::Impl::serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_asset(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such file in the page: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are part of the program: the stream reads them without a copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), gssize(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const std::string content_type(asset->content_type);
  const std::string mime_type = content_type.substr(0, content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- events towards the page

void DesktopWindow::Impl::subscribe_events() {
  std::weak_ptr<EventPipe> weak = events;
  subscription = app.events.subscribe([weak](const std::string& name, const Json& payload) {
    auto pipe = weak.lock();
    if (!pipe) return;
    // Serialised here, on the emitting thread, so the main loop only joins texts.
    QueuedEvent event = make_event(name, payload);
    bool schedule = false;
    {
      std::lock_guard lock(pipe->mu);
      pipe->queue.push_back(std::move(event));
      schedule = !pipe->flush_scheduled;
      pipe->flush_scheduled = true;
    }
    if (schedule) {
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::flush_events, new std::shared_ptr<EventPipe>(pipe),
                      [](gpointer data) { delete static_cast<std::shared_ptr<EventPipe>*>(data); });
    }
  });
  subscribed = true;
}

void DesktopWindow::Impl::unsubscribe_events() {
  if (subscribed) app.events.unsubscribe(subscription);
  subscribed = false;
}

gboolean DesktopWindow::Impl::flush_events(gpointer data) {
  auto& pipe = *static_cast<std::shared_ptr<EventPipe>*>(data);
  std::vector<QueuedEvent> batch;
  bool more = false;
  {
    std::lock_guard lock(pipe->mu);
    std::size_t bytes = 0;
    std::size_t taken = 0;
    while (taken < pipe->queue.size() && (taken == 0 || bytes < kEventBatchBytes)) {
      bytes += pipe->queue[taken].payload_json.size();
      ++taken;
    }
    batch.assign(std::make_move_iterator(pipe->queue.begin()), std::make_move_iterator(pipe->queue.begin() + taken));
    pipe->queue.erase(pipe->queue.begin(), pipe->queue.begin() + taken);
    more = !pipe->queue.empty();
    pipe->flush_scheduled = more;
  }
  if (pipe->view && !batch.empty()) {
    const std::string script = emit_script(batch);
    webkit_web_view_evaluate_javascript(pipe->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// ---- commands from the page

void DesktopWindow::Impl::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  char* json = jsc_value_to_json(value, 0);
  auto call = parse_call(json ? std::string_view(json) : std::string_view());
  g_free(json);
  auto* pending = new PendingReply(reply, jsc_value_get_context(value), call.ok() ? call->id : 0);
  if (!call.ok()) {
    pending->send(false, Json(call.error()));
    delete pending;
    return;
  }
  if (call->cmd == kPickDirectory) return pick_directory(pending, call->args);
  if (call->cmd == kOpenUrl) return open_url(pending, call->args);

  // Synchronous commands answer inside dispatch, here on the main thread;
  // the others answer from a runtime worker.
  dispatcher.dispatch(call->cmd, std::move(call->args), [pending](CommandReply answer) {
    std::string text = reply_text(pending->id(), answer);
    run_on_main([pending, text = std::move(text)] {
      pending->send(text);
      delete pending;
    });
  });
}

void DesktopWindow::Impl::pick_directory(PendingReply* pending, const Json& args) {
  const std::string title = string_arg(args, "title");
  const std::string start = string_arg(args, "start");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window),
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Opens at the folder the page suggests, else at home rather than at the
  // recent files, which hold no folders.
  std::error_code ec;
  const bool start_usable = !start.empty() && std::filesystem::is_directory(start, ec);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start_usable ? start.c_str() : g_get_home_dir());
  auto on_response = +[](GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
      char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (path) {
        pending->send(true, Json(std::string(path)));
      } else {
        pending->send(false, Json("[UI] The chosen folder is not a local folder"));
      }
      g_free(path);
    } else {
      pending->send(true, Json(nullptr));  // cancelled
    }
    delete pending;
    g_object_unref(dialog);
  };
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void DesktopWindow::Impl::open_url(PendingReply* pending, const Json& args) {
  const std::string url = string_arg(args, "url");
  // Web addresses only: the page has no business launching local files.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    pending->send(false, Json("[UI] Not a web address: " + url));
  } else {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      pending->send(true, Json(nullptr));
    } else {
      pending->send(false, Json("[UI] Cannot open " + url + ": " + (error ? error->message : "no browser")));
      g_clear_error(&error);
    }
  }
  delete pending;
}

// ---- the window

gboolean DesktopWindow::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                                WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Impl*>(self)->on_message(value, reply);
  return TRUE;
}

void DesktopWindow::Impl::run_close_hook() {
  if (close_hook_ran) return;
  close_hook_ran = true;
  lib::on_close_requested(app);
}

namespace {

// Only the page's own addresses load in the view; links open through the
// page's __open_url, and no other window is ever made.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  const std::string own_prefix = std::string(PAGE_SCHEME) + "://main/";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(own_prefix)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Notifications: the page may show them (a finished batch, a chat message
// while the window is elsewhere); nothing else it might ask for is granted.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;  // WebKit's default: refused
  webkit_permission_request_allow(request);
  return TRUE;
}

// Granted up front for the page's own origin, so Notification.permission is
// "granted" from the start and the page never has to ask.
void on_initialize_notification_permissions(WebKitWebContext* context, gpointer) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(std::string(PAGE_URI).c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

// WebKit shows the notification through the desktop's notification service;
// a click on it brings the window forward.
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer window) {
  g_signal_connect(notification, "clicked",
                   G_CALLBACK(+[](WebKitNotification*, gpointer w) { gtk_window_present(GTK_WINDOW(w)); }), window);
  return FALSE;
}

// The page's figures (unread messages, a batch's progress) in the window's title.
void on_page_title(WebKitWebView* view, GParamSpec*, gpointer window) {
  const char* page_title = webkit_web_view_get_title(view);
  const std::string title = window_title_for(page_title ? page_title : "", lib::WINDOW_TITLE);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "kalvreth: the page's web process ended (%s); loading the page again\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  webkit_web_view_load_uri(view, std::string(PAGE_URI).c_str());
}

// The window's icon: the page's logo, from the embedded files.
void set_icon(GtkWindow* window) {
  const Asset* logo = find_asset("/assets/logo.png");
  if (!logo) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const auto* bytes = reinterpret_cast<const guchar*>(logo->bytes.data());
  if (gdk_pixbuf_loader_write(loader, bytes, logo->bytes.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

void DesktopWindow::Impl::build() {
  // Ephemeral: the page keeps nothing between runs, so WebKit writes no
  // caches or site data into the user's folders.
  context = webkit_web_context_new_ephemeral();
  const std::string scheme(PAGE_SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Impl::serve_asset, this, nullptr);
  // A secure context, as a page served over HTTPS would be (clipboard, crypto).
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
  g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(on_initialize_notification_permissions),
                   nullptr);

  content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::kalvreth", G_CALLBACK(&Impl::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(lib::WINDOW_TITLE);
  const std::string label(lib::WINDOW_LABEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), label.c_str());
  gtk_widget_set_name(window, label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), lib::WINDOW_WIDTH, lib::WINDOW_HEIGHT);
  set_icon(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), window);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_page_title), window);

  // Close request: the close hook, then the close goes ahead.
  auto on_delete = +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
    static_cast<Impl*>(self)->run_close_hook();
    return FALSE;
  };
  // A window destroyed without a close request (by another X client, say)
  // still cleans up.
  auto on_destroy = +[](GtkWidget*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->run_close_hook();
    impl->events->view = nullptr;
    impl->view = nullptr;
    impl->window = nullptr;
    gtk_main_quit();
  };
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
}

DesktopWindow::DesktopWindow(App& app, Dispatcher& dispatcher) : impl_(std::make_unique<Impl>(app, dispatcher)) {
  impl_->build();
}

DesktopWindow::~DesktopWindow() {
  impl_->unsubscribe_events();
  if (impl_->window) {
    // Gone without run(): no close hook and no main loop to quit.
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->context) g_object_unref(impl_->context);
}

void DesktopWindow::close() {
  // Not through a close request, which GTK ignores while the folder picker
  // holds its modal grab.
  impl_->run_close_hook();
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void DesktopWindow::run() {
  impl_->events->view = impl_->view;
  impl_->subscribe_events();
  gtk_widget_show_all(impl_->window);
  webkit_web_view_load_uri(impl_->view, std::string(PAGE_URI).c_str());
  gtk_main();
  impl_->unsubscribe_events();
}

}  // namespace kalvreth::shell::desktop
