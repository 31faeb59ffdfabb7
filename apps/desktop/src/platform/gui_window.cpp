/*
 * Builds a GTK window around one WebKit view and routes WebKit's signals into the callbacks of its
 * spec. Page requests, navigations and script messages arrive as static handlers that get the Impl
 * as their user data; each turns WebKit's objects into plain structs or strings, asks the spec's
 * callback and hands the verdict back. Answers to messages may come later: a PageReply holds
 * references to the reply and its script context until it is settled, dropped or moved. Creation
 * wires the handlers before anything loads, show() starts the first load, and destruction
 * disconnects signal handlers before it destroys the widgets.
 */
#include "platform/gui_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace mlk::platform {

namespace {

template <class T>
struct GFree {
  // Drops one GObject reference, despite the likeness to g_free: a GRef may only hold a GObject
  // whose reference the caller owns. Plain g_malloc memory must not go in it.
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GFree<T>>;

WebKitScriptMessageReply* as_reply(void* p) { return static_cast<WebKitScriptMessageReply*>(p); }

// Drops a reply and the context its message came in (main thread).
void release(WebKitScriptMessageReply* reply, JSCContext* context) {
  // Takes over the one reference to each that the PageReply held, so neither pointer may be used
  // afterwards. The context may be null, the reply may not.
  webkit_script_message_reply_unref(reply);
  if (context) g_object_unref(context);
}

// Decodes in memory and returns a reference the caller must drop, or null when the bytes are not a
// readable PNG.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns; without this extra reference the unref of the loader
    // below would free it.
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

}  // namespace

PageReply::PageReply(void* reply, void* context) : reply_(reply), context_(context) {
  // WebKit only lends both objects for the length of the signal, while an answer may come long
  // after it. These references are given back in release().
  if (reply_) webkit_script_message_reply_ref(as_reply(reply_));
  if (context_) g_object_ref(context_);
}

PageReply::~PageReply() {
  if (!reply_) return;
  // True only for a thread that currently owns the default main context, as it does while it runs
  // the loop. The main thread outside the loop therefore normally takes the idle path below as
  // well, which only delays the rejection.
  if (g_main_context_is_owner(g_main_context_default())) {
    reject("the call was dropped");
    return;
  }
  // Dropped on another thread (the program is closing): the page's promise
  // is rejected on the main loop, if it runs again. Nothing of WebKit's is
  // touched off the main thread, not even a reference count.
  struct Dropped {
    void* reply;
    void* context;
  };
  // Both pointers move into a heap block that the idle callback owns and deletes, since this
  // object is gone by the time it runs.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* dropped = static_cast<Dropped*>(p);
        auto* reply = as_reply(dropped->reply);
        webkit_script_message_reply_return_error_message(reply, "the call was dropped");
        release(reply, static_cast<JSCContext*>(dropped->context));
        delete dropped;
        return G_SOURCE_REMOVE;
      },
      new Dropped{std::exchange(reply_, nullptr), std::exchange(context_, nullptr)});
}

PageReply& PageReply::operator=(PageReply&& other) noexcept {
  if (this != &other) {
    // A promise still open here is settled first; overwriting the pointers would lose its
    // references and leave the page waiting. It does nothing when this object is empty or already
    // answered.
    reject("the call was dropped");
    reply_ = std::exchange(other.reply_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void PageReply::resolve(std::string_view text) {
  if (!reply_) return;
  // The members are emptied before WebKit is called, so a second resolve or reject, and the
  // destructor, find nothing left to answer.
  WebKitScriptMessageReply* reply = as_reply(std::exchange(reply_, nullptr));
  auto* context = static_cast<JSCContext*>(std::exchange(context_, nullptr));
  // A string value can only be made inside a script context, so without one the page gets a
  // rejection instead of a promise that never settles.
  if (!context) {
    webkit_script_message_reply_return_error_message(reply, "the call could not be answered");
    release(reply, nullptr);
    return;
  }
  // The answer goes back as a string made in the context of the message
  // itself: WebKit copies it into the page, which reads it as JSON. No value
  // of another script context, and no second script engine, is involved.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  // Built from bytes with a length because a string_view need not end in a zero byte. The text is
  // expected to be UTF-8.
  GRef<JSCValue> value(jsc_value_new_string_from_bytes(context, bytes));
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value.get());
  // Drops the value before the context it was made in; left to the end of the scope, it would go
  // only after release().
  value.reset();
  release(reply, context);
}

void PageReply::reject(std::string_view text) {
  if (!reply_) return;
  WebKitScriptMessageReply* reply = as_reply(std::exchange(reply_, nullptr));
  // WebKit wants a zero-terminated string, which a string_view does not promise, hence the copy.
  const std::string message(text);
  webkit_script_message_reply_return_error_message(reply, message.c_str());
  release(reply, static_cast<JSCContext*>(std::exchange(context_, nullptr)));
}

// The state behind a window and the user data of its handlers. Its address is registered with
// WebKit and GTK, so it must stay on the heap at one place while they can call it; moving the
// unique_ptr that owns it is fine. The pointers are owned references, null until create() reaches
// them.
struct NativeWindow::Impl {
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  gulong message_signal = 0;

  static void serve_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self);
  static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self);
  static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer);
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self);

  // Without a decide_navigation callback everything is refused, so a spec that forgets it shows no
  // page at all.
  bool allowed(const NavigationRequest& request) const {
    return spec.decide_navigation ? spec.decide_navigation(request) : false;
  }
};

void NativeWindow::Impl::serve_request(WebKitURISchemeRequest* request, gpointer self) {
  Impl& m = *static_cast<Impl*>(self);
  WebResponse answer;
  // With no serve callback each request gets a 404 with an empty body.
  if (m.spec.serve) {
    answer = m.spec.serve(webkit_uri_scheme_request_get_uri(request));
  } else {
    answer.status = 404;
  }
  // The extra byte keeps the allocation from being zero bytes long, for which g_malloc returns
  // null. It is not part of the body: the lengths passed below are the real size.
  auto* body = static_cast<char*>(g_malloc(answer.body.size() + 1));
  std::memcpy(body, answer.body.data(), answer.body.size());
  // The stream takes over the buffer and frees it with g_free once WebKit has finished reading,
  // which may be after this function returns; that is why the body is copied out of `answer`.
  GRef<GInputStream> stream(g_memory_input_stream_new_from_data(body, static_cast<gssize>(answer.body.size()), g_free));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
  if (!answer.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean NativeWindow::Impl::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) {
  Impl& m = *static_cast<Impl*>(self);
  // Only navigations and new windows are judged here. FALSE leaves a response decision to WebKit's
  // default handling, and the cast below would not fit that type.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  NavigationRequest request;
  request.uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  request.user_gesture = webkit_navigation_action_is_user_gesture(action);
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // A Ctrl or Shift click on a link counts as a new window even though WebKit reports an ordinary
  // navigation. For example, a plain click gives `link`, the same click with Ctrl gives
  // `new_window`, and a script setting the location stays `other`.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      (link && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0)) {
    request.kind = NavigationRequest::Kind::new_window;
  } else if (link) {
    request.kind = NavigationRequest::Kind::link;
  }
  // New windows are never opened here; whatever the verdict, the shell has
  // handled the request.
  if (request.kind == NavigationRequest::Kind::new_window) {
    // The verdict is discarded, but the call still matters: it is how the callback learns of the
    // address and can act on it elsewhere.
    m.allowed(request);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (m.allowed(request)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Handles WebKit's request for a view to put a new window in. The callback is told of the address,
// and returning null means that no view is made, whatever it answers.
GtkWidget* NativeWindow::Impl::create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  Impl& m = *static_cast<Impl*>(self);
  NavigationRequest request;
  request.uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  request.kind = NavigationRequest::Kind::new_window;
  request.user_gesture = webkit_navigation_action_is_user_gesture(action);
  m.allowed(request);
  return nullptr;
}

gboolean NativeWindow::Impl::script_message(WebKitUserContentManager*, JSCValue* value,
                                            WebKitScriptMessageReply* reply, gpointer self) {
  Impl& m = *static_cast<Impl*>(self);
  // The reply is made in the message's own script context, kept until the
  // answer is sent (WebKit lets go of its shared context when idle).
  PageReply page_reply(reply, value ? jsc_value_get_context(value) : nullptr);
  // A value with no JSON form, such as undefined, gives null here and reaches the callback as the
  // text "null".
  char* json = value ? jsc_value_to_json(value, 0) : nullptr;
  std::string text = json ? json : "null";
  g_free(json);
  const char* uri = webkit_web_view_get_uri(m.view);
  // The callback takes ownership of the reply and may keep it to answer later. Without a callback,
  // page_reply dies at the end of this function and its destructor rejects the promise.
  if (m.spec.on_message) m.spec.on_message(std::move(text), uri ? uri : "", std::move(page_reply));
  // TRUE tells WebKit that the reply is taken care of, even if it is sent only later.
  return TRUE;
}

gboolean NativeWindow::Impl::script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
      webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  }
  // TRUE marks the dialog as handled, so WebKit does not show its own.
  return TRUE;
}

gboolean NativeWindow::Impl::delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  Impl& m = *static_cast<Impl*>(self);
  gtk_widget_hide(m.window);
  if (m.spec.on_close) m.spec.on_close();
  // TRUE stops GTK's default handling, which would destroy the window; it stays hidden and
  // present() can show it again.
  return TRUE;
}

Result<std::unique_ptr<NativeWindow>> NativeWindow::create(WindowSpec spec) {
  if (!gdk_display_get_default()) return Error("creating the window: the toolkit has no display");
  auto impl = std::make_unique<Impl>();
  Impl& m = *impl;
  // The spec moves into its final place first, because the handlers and the destructor read it
  // from the Impl for the window's whole life.
  m.spec = std::move(spec);

  WebKitWebsiteDataManager* data = nullptr;
  if (m.spec.web_data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string base = m.spec.web_data_dir.string();
    const std::string cache = (m.spec.web_data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  m.context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager, so ours can go.
  g_object_unref(data);
  if (!m.context) return Error("creating the window: the web view's context cannot be made");
  webkit_web_context_register_uri_scheme(m.context, m.spec.scheme.c_str(), &Impl::serve_request, &m, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, m.spec.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, m.spec.scheme.c_str());

  m.content = webkit_user_content_manager_new();
  const std::string signal = "script-message-with-reply-received::" + m.spec.message_handler;
  // The signal's detail is the handler name, so only messages to that handler arrive. It is
  // connected before the handler is registered, so no message can come in between unheard.
  m.message_signal = g_signal_connect(m.content, signal.c_str(), G_CALLBACK(&Impl::script_message), &m);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(m.content,
                                                                              m.spec.message_handler.c_str(), nullptr)) {
    return Error("creating the window: the message handler cannot be registered");
  }

  m.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m.context, "user-content-manager",
                                        m.content, nullptr));
  if (!m.view) return Error("creating the window: the web view cannot be made");
  // A new widget starts with a floating reference. Sinking it makes the reference ours, so the
  // pointer stays valid until the destructor drops it, even after the window has let go of the
  // view.
  g_object_ref_sink(m.view);
  WebKitSettings* settings = webkit_web_view_get_settings(m.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(m.view, "decide-policy", G_CALLBACK(&Impl::decide_policy), &m);
  g_signal_connect(m.view, "create", G_CALLBACK(&Impl::create_view), &m);
  g_signal_connect(m.view, "script-dialog", G_CALLBACK(&Impl::script_dialog), &m);

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(m.window);
  gtk_window_set_title(GTK_WINDOW(m.window), m.spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(m.window), m.spec.width, m.spec.height);
  // One positive value is enough to set the hints; the other is then passed on as it is, so 400 by
  // 0 limits only the width.
  if (m.spec.min_width > 0 || m.spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = m.spec.min_width;
    hints.min_height = m.spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(m.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (m.spec.icon_png) {
    if (GdkPixbuf* icon = pixbuf_from_png(*m.spec.icon_png)) {
      gtk_window_set_icon(GTK_WINDOW(m.window), icon);
      g_object_unref(icon);
    }
  }
  gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
  g_signal_connect(m.window, "delete-event", G_CALLBACK(&Impl::delete_event), &m);
  return std::unique_ptr<NativeWindow>(new NativeWindow(std::move(impl)));
}

NativeWindow::NativeWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NativeWindow::~NativeWindow() {
  Impl& m = *impl_;
  // Handlers are disconnected first, because tearing down the widgets can emit signals that would
  // otherwise run with this half-destroyed Impl.
  if (m.message_signal) g_signal_handler_disconnect(m.content, m.message_signal);
  if (m.view) g_signal_handlers_disconnect_by_data(m.view, &m);
  if (m.window) {
    g_signal_handlers_disconnect_by_data(m.window, &m);
    // Destroying the window also takes the view out of it; the references held here keep both
    // objects valid until they are dropped just below.
    gtk_widget_destroy(m.window);
    g_object_unref(m.window);
  }
  if (m.view) g_object_unref(m.view);
  if (m.content) {
    webkit_user_content_manager_unregister_script_message_handler(m.content, m.spec.message_handler.c_str());
    g_object_unref(m.content);
  }
  if (m.context) g_object_unref(m.context);
}

// Each call loads the start address again and so discards the page's state. To bring back a hidden
// window with its page intact, use present().
void NativeWindow::show() {
  gtk_widget_show_all(impl_->window);
  webkit_web_view_load_uri(impl_->view, impl_->spec.start_uri.c_str());
}

void NativeWindow::present() {
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void NativeWindow::hide() { gtk_widget_hide(impl_->window); }

std::string NativeWindow::page_uri() const {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

void NativeWindow::call_page_function(std::string_view body,
                                      const std::vector<std::pair<std::string, std::string>>& args) {
  GVariantBuilder builder;
  // The explicit type lets an empty `args` still end as a valid empty dictionary. Each entry
  // becomes a parameter of the function: {"text", "hi"} lets `body` read `text` as the string
  // "hi". Names and values must be UTF-8.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : args) {
    g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
  }
  const std::string text(body);
  // The call returns at once. With no completion callback, the function's result and any error it
  // throws are discarded. WebKit takes over the floating variant, so nothing is freed here.
  webkit_web_view_call_async_javascript_function(impl_->view, text.c_str(), static_cast<gssize>(text.size()),
                                                 g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

void* NativeWindow::gtk_window() const { return impl_->window; }

void* NativeWindow::web_view() const { return impl_->view; }

}  // namespace mlk::platform
