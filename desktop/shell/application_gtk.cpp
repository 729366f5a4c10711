/*
 * Serves the embedded assets over the "quellmar" scheme with the content security policy as a
 * header, gives each configured window its own web view, and carries page calls to the dispatcher
 * and answers back. build registers the scheme handler on the default web context; run then
 * creates every window, calls the setup hook and enters the GTK loop. Each window gets its own
 * content manager, a bridge script holding a random per-window key, and a policy handler that
 * keeps the view on its start page. A message goes from on_message through read_call to the
 * dispatcher, and its answer returns through reply_to and deliver on the main loop. Impl owns the
 * per-window state whose addresses are handed to signal handlers, and open_windows decides when
 * the loop ends.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>

#include "application.h"
#include "json_nesting.h"

namespace quellmar::shell {

namespace {

constexpr char SCHEME[] = "quellmar";
constexpr char HOST[] = "localhost";
// Must equal both the name the bridge script reads from window.webkit.messageHandlers and the
// "::quellmar" detail of the signal connected in create_window.
constexpr char BRIDGE_HANDLER[] = "quellmar";
// Far above any call the page makes; a larger message is refused unread.
constexpr std::size_t MAX_MESSAGE_BYTES = 1u << 20;
// The one error text sent for every message read_call refuses, whichever check failed.
constexpr char INVALID_MESSAGE[] = "invalid command message";

// Runs before the page's own scripts in the top frame of documents of our scheme only. User scripts
// are outside the page's content security policy, so the bridge needs no hash source of its own.
// Every message carries the window's key, which only this script holds: a message from anywhere else
// (another frame, a document that is not ours) is refused even when it reaches the handler.
constexpr std::string_view BRIDGE_SCRIPT_HEAD = R"JS((function () {
  const handler = window.webkit.messageHandlers.quellmar;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const key = ")JS";
// The key is spliced between head and tail inside a JavaScript string literal; random_key yields
// only hex digits, so it needs no escaping.
constexpr std::string_view BRIDGE_SCRIPT_TAIL = R"JS(";
  function invoke(cmd, args) {
    let message;
    try {
      const named = stringify(args === undefined ? {} : args);
      message = '{"key":"' + key + '","cmd":' + stringify(String(cmd)) + ',"args":' +
          (named === undefined ? "{}" : named) + "}";
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(function (text) {
      const reply = parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  Object.defineProperty(window, "__QUELLMAR__", {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }) }),
  });
})();)JS";

// 128 random bits as hex, from the kernel's generator.
std::string random_key() {
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop keeps
  // filling from where it stopped; any other error aborts through g_error.
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (errno != EINTR)
      g_error("no random bytes for the bridge's key");
  }
  // Each byte becomes two digits, high nibble first, so 0xA7 gives "a7" and the key is 32
  // characters long.
  static constexpr char HEX[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(HEX[b >> 4]);
    key.push_back(HEX[b & 0xF]);
  }
  return key;
}

// The URI without its fragment: a jump inside the page stays on the page.
std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// The caller owns the returned pixbuf. Rows are width * 4 bytes apart, matching Icon's 4-byte RGBA
// layout.
GdkPixbuf* pixbuf_from(const Icon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  // The pixbuf holds its own reference to the bytes, so dropping ours here leaves the pixels
  // alive.
  g_bytes_unref(bytes);
  return pixbuf;
}

// A reply that must reach the page from the main thread, at most once.
struct PendingReply {
  // Both references are taken here so the reply and its context outlive on_message, since the
  // answer may come later from another thread.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Set by the first answer; later answers to the same call are dropped in reply_to.
  std::atomic<bool> answered{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

struct Delivery {
  std::shared_ptr<PendingReply> pending;
  CallResult result;
};

gboolean deliver(gpointer data) {
  // Takes ownership of the Delivery that reply_to allocated, so it is freed after this single run.
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  // This shape, {"ok":true,"value":...} or {"ok":false,"error":...}, is what the bridge's invoke
  // parses to resolve or reject its promise.
  nlohmann::json reply = d->result.ok ? nlohmann::json{{"ok", true}, {"value", d->result.value}}
                                      : nlohmann::json{{"ok", false}, {"error", d->result.error}};
  // Invalid UTF-8 in a reply is replaced rather than thrown on.
  std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(d->pending->context, text.c_str());
  webkit_script_message_reply_return_value(d->pending->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

std::function<void(CallResult)> reply_to(std::shared_ptr<PendingReply> pending) {
  return [pending](CallResult result) {
    // exchange returns the previous value: the first call sees false and proceeds, any later call
    // sees true and returns.
    if (pending->answered.exchange(true)) return;
    // g_idle_add may be called from any thread; deliver then runs on the main loop, where the
    // WebKit reply is returned.
    g_idle_add(deliver, new Delivery{pending, std::move(result)});
  };
}

}  // namespace

struct Application::Impl {
  AppConfig config;
  Dispatcher dispatcher;
  SetupHook setup;
  WebKitWebContext* context = nullptr;
  std::vector<GtkWidget*> windows;
  // Windows not yet destroyed; on_destroy ends the event loop when it reaches zero.
  int open_windows = 0;
  struct TrayIcon {
    std::string id;
    GtkStatusIcon* icon;
  };
  std::vector<TrayIcon> tray_icons;
  int exit_status = 0;

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/" + self->config.windows.front().start_page;
    const Asset* asset = self->config.assets.find(path);
    std::optional<std::string> bytes;
    if (asset) bytes = brotli_decode(asset->brotli, asset->size);
    // An unknown path and an asset whose decoding fails are both answered as not found.
    if (!bytes) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    gsize size = bytes->size();
    GBytes* gbytes = g_bytes_new(bytes->data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    g_bytes_unref(gbytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime_type(path).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Sent with every asset, so the policy covers each page loaded from the scheme.
    soup_message_headers_append(headers, "Content-Security-Policy",
                                self->config.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", mime_type(path).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // One window: its view shows the embedded start page and nothing else.
  struct Window {
    Impl* app = nullptr;
    WebKitWebView* view = nullptr;
    // The exact URI, without fragment, that the view may show and that messages must come from.
    std::string page_uri;
    // This window's secret, held only by its bridge script; read_call refuses messages without it.
    std::string key;
    std::string after_load_script;

    bool on_page(const char* uri) const { return uri && without_fragment(uri) == page_uri; }

    // The call a message makes, or nothing when the bridge did not send it from this window's page.
    std::optional<Invocation> read_call(JSCValue* message) const {
      // Non-string messages, and messages arriving while the view shows another URI, are refused
      // before any parsing.
      if (!jsc_value_is_string(message) || !on_page(webkit_web_view_get_uri(view))) return std::nullopt;
      GBytes* bytes = jsc_value_to_string_as_bytes(message);
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      std::string_view text(data ? data : "", size);
      nlohmann::json parsed;
      // Oversized or too deeply nested text is never parsed, and a parse failure yields a
      // discarded value; either way the value is no object and the check below refuses it.
      if (size <= MAX_MESSAGE_BYTES && !json_nesting_exceeds(text))
        parsed = nlohmann::json::parse(text, nullptr, false);
      g_bytes_unref(bytes);
      if (!parsed.is_object()) return std::nullopt;
      auto k = parsed.find("key");
      auto cmd = parsed.find("cmd");
      // The key is compared as a JSON value, so a number or object in "key" never matches the
      // string key.
      if (k == parsed.end() || *k != key || cmd == parsed.end() || !cmd->is_string()) return std::nullopt;
      Invocation call;
      call.command = cmd->get<std::string>();
      auto args = parsed.find("args");
      // Missing args become an empty object; present args are passed on as they are, of any JSON
      // type.
      call.args = args != parsed.end() ? std::move(*args) : nlohmann::json::object();
      return call;
    }
  };

  std::vector<std::unique_ptr<Window>> window_states;

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* window = static_cast<Window*>(data);
    // Created before the message is read, so a refused message still gets one answer and the
    // page's promise always settles.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    auto answer = reply_to(pending);
    std::optional<Invocation> call = window->read_call(message);
    if (!call) {
      answer({false, nullptr, INVALID_MESSAGE});
      return TRUE;
    }
    // The dispatcher may keep this and answer later from any thread.
    call->reply = answer;
    // Copied before dispatch, which receives the call by reference and may change it.
    std::string name = call->command;
    Dispatcher& dispatcher = window->app->dispatcher;
    // If the dispatcher answered and still returned false, this second answer is dropped by the
    // answered flag.
    if (!dispatcher || !dispatcher(*call)) answer({false, nullptr, command_not_found(name)});
    // TRUE tells WebKit the answer goes through the reply object, now or later.
    return TRUE;
  }

  // The view never leaves its page: a link, a script, a dropped link or file, a form or a new window
  // that would show anything else is refused before anything is loaded.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // Only the window's own page may load, with any fragment; every other navigation is
        // ignored.
        if (window->on_page(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))))
          webkit_policy_decision_use(decision);
        else
          webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      // Other decisions, such as responses, are left to WebKit's default handling.
      default:
        return FALSE;
    }
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // Runs after every finished load of the view, reloads included.
    if (event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_evaluate_javascript(view, window->after_load_script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (--self->open_windows == 0) gtk_main_quit();
  }

  static gboolean on_terminate(gpointer) {
    gtk_main_quit();
    // Keeping the source installed lets a repeated signal quit the loop again.
    return G_SOURCE_CONTINUE;
  }

  void create_window(const WindowConfig& w) {
    // Heap-allocated so the address handed to the signal handlers stays valid as window_states
    // grows.
    Window& win = *window_states.emplace_back(std::make_unique<Window>());
    win.app = this;
    win.page_uri = std::string(SCHEME) + "://" + HOST + "/" + w.start_page;
    win.key = random_key();
    win.after_load_script = w.after_load_script;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge = std::string(BRIDGE_SCRIPT_HEAD) + win.key + std::string(BRIDGE_SCRIPT_TAIL);
    const std::string our_documents = std::string(SCHEME) + "://" + HOST + "/*";
    const char* const allow[] = {our_documents.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered so no message arrives unheard; &win must outlive
    // the view, which window_states ensures.
    g_signal_connect(content, "script-message-with-reply-received::quellmar", G_CALLBACK(on_message), &win);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, nullptr);

    // Every view uses the one context on which build registered the scheme.
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The view keeps its own reference to the content manager.
    g_object_unref(content);
    win.view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &win);
    // A window that cannot be resized shrinks to its child's request unless the view asks for its size.
    gtk_widget_set_size_request(view, w.width, w.height);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, w.label.c_str());
    gtk_window_set_role(GTK_WINDOW(window), w.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    gtk_window_set_deletable(GTK_WINDOW(window), w.closable);
    gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), w.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), w.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), w.focused);
    if (w.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (!config.default_window_icon.rgba.empty()) {
      GdkPixbuf* icon = pixbuf_from(config.default_window_icon);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    ++open_windows;
    windows.push_back(window);

    if (!win.after_load_script.empty())
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &win);

    // The start page is requested before the window is shown.
    webkit_web_view_load_uri(win.view, win.page_uri.c_str());
    if (w.visible) gtk_widget_show_all(window);
    if (w.visible && w.focused) gtk_window_present(GTK_WINDOW(window));
  }
};

Application::~Application() = default;

std::unique_ptr<Application> Application::build(AppConfig config, Dispatcher dispatcher, SetupHook setup,
                                                std::string& error) {
  // on_scheme_request falls back to windows.front(), so at least one window is required.
  if (config.windows.empty()) {
    error = "the configuration has no window";
    return nullptr;
  }
  // Unlike gtk_init, this returns false instead of exiting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open the display";
    return nullptr;
  }
  std::unique_ptr<Application> app(new Application());
  app->impl_ = std::make_unique<Impl>();
  Impl& impl = *app->impl_;
  impl.config = std::move(config);
  impl.dispatcher = std::move(dispatcher);
  impl.setup = std::move(setup);
  impl.context = webkit_web_context_get_default();
  // &impl stays valid because Impl lives on the heap for the application's whole lifetime.
  webkit_web_context_register_uri_scheme(impl.context, SCHEME, Impl::on_scheme_request, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  // WebKit then treats pages of the scheme as a secure context.
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  g_set_prgname(impl.config.product_name.c_str());
  g_set_application_name(impl.config.product_name.c_str());
  return app;
}

int Application::run() {
  Impl& impl = *impl_;
  // The windows exist before the setup hook runs; a hook error returns 1 without entering the
  // event loop.
  for (const auto& w : impl.config.windows) impl.create_window(w);
  if (impl.setup) {
    if (auto error = impl.setup(*this)) {
      g_printerr("Failed to setup app: error encountered during setup hook: %s\n", error->c_str());
      return 1;
    }
  }
  // A polite request to end is handled like closing the last window.
  g_unix_signal_add(SIGTERM, Impl::on_terminate, nullptr);
  // These handlers run inside the main loop, so gtk_main_quit is called from the main thread.
  g_unix_signal_add(SIGINT, Impl::on_terminate, nullptr);
  gtk_main();
  return impl.exit_status;
}

const Icon& Application::default_window_icon() const { return impl_->config.default_window_icon; }

std::optional<std::string> Application::create_tray_icon(const TrayIconOptions& options) {
  // The pixels must fill width * height * 4 bytes exactly, e.g. 1,024 bytes for a 16 by 16 image.
  if (options.image.rgba.size() != static_cast<size_t>(options.image.width * options.image.height * 4))
    return "tray icon image has the wrong size";
  GdkPixbuf* pixbuf = pixbuf_from(options.image);
  // GtkStatusIcon is deprecated, but it is the tray icon that shows a tooltip on X11.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  gtk_status_icon_set_title(icon, options.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon, options.tooltip.c_str());
  gtk_status_icon_set_visible(icon, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(pixbuf);
  // The id names the icon inside the program only. Handing it to GTK (gtk_status_icon_set_name) would
  // unrealise the icon's just-realised tray window to set its class, with its first frame still
  // pending, and GDK reports the broken freeze count on standard error at every start.
  impl_->tray_icons.push_back({options.id, icon});
  // nullopt reports success.
  return std::nullopt;
}

}  // namespace quellmar::shell
