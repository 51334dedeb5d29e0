/*
 * Runs a WebKitGTK view inside a GtkPlug and lets the process at the other end of a LineChannel
 * drive it with one JSON object per line. handleLine passes a message to the handler for its type,
 * and the GTK and WebKit callbacks send messages back. An "init" has to come first, since it fills
 * the list of origins that may be loaded and adds the page scripts. Scripts to evaluate wait in a
 * queue until a document has loaded, resource requests wait in a map for their answer, and a
 * drag's state is kept until its drop or the next drag.
 */
#include "tools/webview-helper/WebViewHelper.h"

#include "editor/webview/WebViewProtocol.h"
#include "tools/webview-helper/JsonText.h"
#include "tools/webview-helper/PageBridgeScript.h"

#include <gtk/gtkx.h>
#include <libsoup/soup.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace t2helper
{
namespace protocol = semacro::webview_protocol;

namespace
{
/** Owns a GObject reference for the length of a scope. */
template <typename T>
struct Unref
{
    // Takes over a reference the caller already holds and adds none; null is allowed, for calls
    // that can fail.
    T* object;
    ~Unref()
    {
        if (object != nullptr)
            g_object_unref (object);
    }
};

// The text belongs to the JSON tree, so it lasts only as long as the parser that handleLine holds.
// A missing member, a null or a value of another type gives nullptr, which the callers treat as
// absent.
const char* memberText (JsonObject& object, const char* name)
{
    JsonNode* node = json_object_get_member (&object, name);
    if (node == nullptr || JSON_NODE_TYPE (node) != JSON_NODE_VALUE || json_node_get_value_type (node) != G_TYPE_STRING)
        return nullptr;
    return json_node_get_string (node);
}

// A number written as 3.0 is stored as a double and refused, where 3 is accepted. On failure value
// keeps what the caller put there.
bool memberInteger (JsonObject& object, const char* name, std::int64_t& value)
{
    JsonNode* node = json_object_get_member (&object, name);
    if (node == nullptr || JSON_NODE_TYPE (node) != JSON_NODE_VALUE || json_node_get_value_type (node) != G_TYPE_INT64)
        return false;
    value = json_node_get_int (node);
    return true;
}

// Anything but a JSON true counts as false, a missing member included, so a message that leaves
// the flag out means no.
bool memberBool (JsonObject& object, const char* name)
{
    JsonNode* node = json_object_get_member (&object, name);
    return node != nullptr && JSON_NODE_TYPE (node) == JSON_NODE_VALUE
           && json_node_get_value_type (node) == G_TYPE_BOOLEAN && json_node_get_boolean (node);
}

// A missing member arrives here as nullptr and becomes null, so the result can stand as a script
// argument in either case.
std::string nodeJson (JsonNode* node)
{
    if (node == nullptr)
        return "null";
    gchar* text = json_to_string (node, FALSE);
    std::string result (text != nullptr ? text : "null");
    g_free (text);
    return result;
}

// The items a and b give ["a","b"], and an empty list gives [].
std::string quotedList (const std::vector<std::string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
    {
        if (i > 0)
            out += ',';
        out += jsonQuote (items[i]);
    }
    return out + "]";
}

/** Local file paths from a text/uri-list; other URIs and names that are not UTF-8 are left out. */
std::vector<std::string> localPaths (GtkSelectionData* data)
{
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris (data);
    if (uris == nullptr)
        return paths;

    for (gchar** uri = uris; *uri != nullptr; ++uri)
    {
        gchar* hostname = nullptr;
        gchar* path = g_filename_from_uri (*uri, &hostname, nullptr);
        // A file URI may name a host, and a path on another machine means nothing here. The path
        // is already decoded: /tmp/a%20b.wav in the URI arrives as /tmp/a b.wav.
        const bool local = hostname == nullptr || g_strcmp0 (hostname, "localhost") == 0;
        if (path != nullptr && local && g_utf8_validate (path, -1, nullptr))
            paths.emplace_back (path);
        // g_free accepts nullptr, so a URI that could not be converted needs no branch of its own.
        g_free (path);
        g_free (hostname);
    }
    g_strfreev (uris);
    return paths;
}
} // namespace

WebViewHelper::WebViewHelper (int channelFd)
{
    // Made before the channel, whose close handler quits it: the send at the end of this
    // constructor can already find the socket closed.
    loop = g_main_loop_new (nullptr, FALSE);
    channel = std::make_unique<LineChannel> (
        channelFd,
        [this] (std::string_view line) { handleLine (line); },
        [this] { g_main_loop_quit (loop); });

    // Nothing of the page is kept on disk: every view starts clean and instances never share state.
    context = webkit_web_context_new_ephemeral();
    // The page talks to nothing beyond this machine, so no proxy applies (and none is looked up).
    webkit_website_data_manager_set_network_proxy_settings (webkit_web_context_get_website_data_manager (context),
                                                            WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    // Requests for this scheme come to onSchemeRequest, which passes them on; handleResource
    // finishes them when the answer arrives.
    webkit_web_context_register_uri_scheme (context, protocol::resourceScheme, &WebViewHelper::onSchemeRequest, this, nullptr);
    auto* security = webkit_web_context_get_security_manager (context);
    // Secure keeps the scheme's resources from counting as mixed content on an https page.
    // CORS-enabled lets a page of another origin request them, and handleResource adds the header
    // that permits it when an allowed origin is set.
    webkit_security_manager_register_uri_scheme_as_secure (security, protocol::resourceScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled (security, protocol::resourceScheme);

    content = webkit_user_content_manager_new();
    // The handler's name is the signal's detail, so messages to other names do not come here.
    // Connecting before the registration leaves no moment in which a message could arrive unheard.
    g_signal_connect (content, (std::string ("script-message-received::") + protocol::scriptMessageHandler).c_str(),
                      G_CALLBACK (&WebViewHelper::onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler (content, protocol::scriptMessageHandler);

    view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                          "web-context", context,
                                          "user-content-manager", content,
                                          nullptr));
    auto* settings = webkit_web_view_get_settings (view);
    webkit_settings_set_javascript_can_open_windows_automatically (settings, FALSE);
    webkit_settings_set_enable_developer_extras (settings, FALSE);

    g_signal_connect (view, "load-changed", G_CALLBACK (&WebViewHelper::onLoadChanged), this);
    g_signal_connect (view, "load-failed", G_CALLBACK (&WebViewHelper::onLoadFailed), this);
    g_signal_connect (view, "decide-policy", G_CALLBACK (&WebViewHelper::onDecidePolicy), this);
    g_signal_connect (view, "create", G_CALLBACK (&WebViewHelper::onCreate), this);
    g_signal_connect (view, "web-process-terminated", G_CALLBACK (&WebViewHelper::onWebProcessTerminated), this);
    g_signal_connect (view, "button-press-event", G_CALLBACK (&WebViewHelper::onButtonPress), this);
    // Ahead of WebKit's own key handling (the class handler runs last).
    g_signal_connect (view, "key-press-event", G_CALLBACK (&WebViewHelper::onKeyEvent), this);
    g_signal_connect (view, "key-release-event", G_CALLBACK (&WebViewHelper::onKeyEvent), this);
    // Connected after the default handler, so that onViewRealized also undoes a drop site set up
    // while the view is being realized.
    g_signal_connect_after (view, "realize", G_CALLBACK (&WebViewHelper::onViewRealized), this);

    plug = gtk_plug_new (0);
    gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view));
    g_signal_connect (plug, "destroy", G_CALLBACK (&WebViewHelper::onPlugDestroyed), this);

    // File drags end at the plug: the web view is no drop site, so WebKit never opens a dropped file.
    static GtkTargetEntry uriList { const_cast<gchar*> ("text/uri-list"), 0, 0 };
    // With no default flags GTK neither answers a motion, nor asks for the data, nor finishes the
    // drop, so the drag handlers connected below have to do all three.
    gtk_drag_dest_set (plug, static_cast<GtkDestDefaults> (0), &uriList, 1, GDK_ACTION_COPY);
    g_signal_connect (plug, "drag-motion", G_CALLBACK (&WebViewHelper::onDragMotion), this);
    g_signal_connect (plug, "drag-leave", G_CALLBACK (&WebViewHelper::onDragLeave), this);
    g_signal_connect (plug, "drag-drop", G_CALLBACK (&WebViewHelper::onDragDrop), this);
    g_signal_connect (plug, "drag-data-received", G_CALLBACK (&WebViewHelper::onDragDataReceived), this);

    gtk_widget_show_all (plug);
    gtk_drag_dest_unset (GTK_WIDGET (view));
    // The view is the plug's focus widget from the start, so the page has the keyboard as soon as
    // the embedder gives the plug the focus.
    gtk_widget_grab_focus (GTK_WIDGET (view));

    // The plug has its window id only once it is realized, so this follows showing it. Being last,
    // the message goes out when the view and its signals are in place.
    const auto window = static_cast<unsigned long> (gtk_plug_get_id (GTK_PLUG (plug)));
    send (std::string ("{\"type\":\"ready\",\"protocol\":") + std::to_string (protocol::version)
          + ",\"window\":" + std::to_string (window) + "}");
}

// Requests that got no answer still hold the reference taken in onSchemeRequest, so it is released
// here. The channel goes before the loop because its close handler uses the loop.
WebViewHelper::~WebViewHelper()
{
    endDrag();
    for (auto& [id, request] : resourceRequests)
        g_object_unref (request);
    channel.reset();
    g_main_loop_unref (loop);
}

void WebViewHelper::run()
{
    // A quit before the loop runs has no lasting effect, because g_main_loop_run marks the loop as
    // running again. Without this check a channel that closed during construction would leave the
    // helper waiting for a quit that has already happened.
    if (channel->isOpen())
        g_main_loop_run (loop);
}

void WebViewHelper::send (const std::string& line)
{
    channel->send (line);
}

//==============================================================================
void WebViewHelper::handleLine (std::string_view line)
{
    JsonParser* parser = json_parser_new();
    // Text taken from the message points into the parser's tree, so this must outlive the handler
    // called below. A line that is not a JSON object, or has no text as its type, is dropped
    // without a reply.
    Unref<JsonParser> parserRef { parser };

    if (! json_parser_load_from_data (parser, line.data(), static_cast<gssize> (line.size()), nullptr))
        return;

    JsonNode* root = json_parser_get_root (parser);
    if (root == nullptr || JSON_NODE_TYPE (root) != JSON_NODE_OBJECT)
        return;

    JsonObject& message = *json_node_get_object (root);
    const char* type = memberText (message, "type");
    if (type == nullptr)
        return;

    const std::string_view t (type);
    // Messages ahead of the init are dropped, not kept, so the sender has to send the init before
    // anything else. An unknown type matches no branch and is ignored.
    if (t == "init")              handleInit (message);
    else if (! initialised)       return;
    else if (t == "load")         handleLoad (message);
    else if (t == "evaluate")     handleEvaluate (message);
    else if (t == "completion")   handleCompletion (message);
    else if (t == "resource")     handleResource (message);
    else if (t == "bridgeError")  handleBridgeError (message);
    else if (t == "dragStatus")   handleDragStatus (message);
    else if (t == "escapeClaim")  handleEscapeClaim (message);
}

void WebViewHelper::handleInit (JsonObject& message)
{
    // A repeated init would add the page scripts a second time and append the origins again.
    if (initialised)
        return;
    initialised = true;

    std::vector<std::string> functions;
    if (JsonNode* node = json_object_get_member (&message, "nativeFunctions"); node != nullptr && JSON_NODE_HOLDS_ARRAY (node))
    {
        JsonArray* array = json_node_get_array (node);
        for (guint i = 0; i < json_array_get_length (array); ++i)
        {
            JsonNode* item = json_array_get_element (array, i);
            if (JSON_NODE_HOLDS_VALUE (item) && json_node_get_value_type (item) == G_TYPE_STRING)
                functions.emplace_back (json_node_get_string (item));
        }
    }

    if (memberBool (message, "nativeIntegration"))
    {
        // Builds the text of a call. With one function named f, the end of it reads
        // "nativeFunctions":["f"]}); and the quoting keeps a name that contains a quote mark
        // inside its string.
        const std::string bridge = std::string (pageBridgeScript) + "({\"handler\":" + jsonQuote (protocol::scriptMessageHandler)
                                   + ",\"nativeFunctions\":" + quotedList (functions) + "});";
        // Only the top frame gets the script, so embedded frames have no bridge. It is added ahead
        // of the user script below, since scripts run in the order they were added.
        WebKitUserScript* bridgeScript = webkit_user_script_new (bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script (content, bridgeScript);
        // The content manager holds its own reference, so the one from the constructor can go.
        webkit_user_script_unref (bridgeScript);
    }

    if (const char* userScript = memberText (message, "userScript"); userScript != nullptr && *userScript != '\0')
    {
        WebKitUserScript* script = webkit_user_script_new (userScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script (content, script);
        webkit_user_script_unref (script);
    }

    if (const char* origin = memberText (message, "allowedOrigin"))
        allowedOrigin = origin;

    // The helper's own resources can be loaded even if the message names no origins. Port -1 is
    // what parseOrigin leaves for a URI without a port, unless its scheme is http or https.
    navigationOrigins.push_back ({ protocol::resourceScheme, protocol::resourceHost, -1 });
    if (JsonNode* node = json_object_get_member (&message, "navigationOrigins"); node != nullptr && JSON_NODE_HOLDS_ARRAY (node))
    {
        JsonArray* array = json_node_get_array (node);
        for (guint i = 0; i < json_array_get_length (array); ++i)
        {
            JsonNode* item = json_array_get_element (array, i);
            Origin origin;
            // An entry that is not text or does not parse is left out; the others still count and
            // the init goes on.
            if (JSON_NODE_HOLDS_VALUE (item) && json_node_get_value_type (item) == G_TYPE_STRING
                && parseOrigin (json_node_get_string (item), origin))
                navigationOrigins.push_back (origin);
        }
    }
}

void WebViewHelper::handleLoad (JsonObject& message)
{
    const char* url = memberText (message, "url");
    if (url == nullptr)
        return;

    // Checked here as well as in onDecidePolicy, so that the sender hears of the refusal before
    // WebKit starts a load.
    if (! isAllowedToLoad (url))
    {
        send (std::string ("{\"type\":\"loadFailed\",\"url\":") + jsonQuote (url)
              + ",\"error\":" + jsonQuote ("This address may not be loaded in the plug-in's view.") + "}");
        return;
    }

    webkit_web_view_load_uri (view, url);
}

void WebViewHelper::handleEvaluate (JsonObject& message)
{
    std::int64_t id = 0;
    const char* script = memberText (message, "script");
    if (script == nullptr || ! memberInteger (message, "id", id))
        return;

    // A script run during a load could land in a document that is about to be replaced. Held
    // scripts keep their order and are started by runHeldEvaluations when a load ends with a
    // document in place.
    if (hasDocument && ! loading)
        evaluate (id, script);
    else
        heldEvaluations.push_back ({ id, script });
}

void WebViewHelper::handleCompletion (JsonObject& message)
{
    const char* callId = memberText (message, "callId");
    const char* outcome = memberText (message, "outcome");
    if (callId == nullptr || outcome == nullptr)
        return;

    // Stays null for the outcome "none", which has nothing to pass on.
    std::string argument = "null";
    const std::string_view o (outcome);
    if (o == "value")
    {
        argument = nodeJson (json_object_get_member (&message, "value"));
    }
    else if (o == "error")
    {
        const char* error = memberText (message, "error");
        argument = jsonQuote (error != nullptr ? error : "The native function failed.");
    }
    else if (o != "none")
    {
        return;
    }

    // The guard makes this do nothing on a page without the bridge. Call id "7" with the outcome
    // "value" and the value [1,2] ends in __complete("7","value",[1,2]); and the id 0 given to
    // evaluate means that no result is reported.
    const std::string script = "window.__JUCE__&&window.__JUCE__.__complete(" + jsonQuote (callId) + ","
                               + jsonQuote (outcome) + "," + argument + ");";
    evaluate (0, script);
}

void WebViewHelper::handleResource (JsonObject& message)
{
    std::int64_t id = 0;
    if (! memberInteger (message, "id", id))
        return;

    const auto found = resourceRequests.find (id);
    if (found == resourceRequests.end())
        return;

    WebKitURISchemeRequest* request = found->second;
    // Taking the entry out moves the map's reference to requestRef. A second answer with the same
    // id then finds nothing, so a request is finished once at most.
    resourceRequests.erase (found);
    Unref<WebKitURISchemeRequest> requestRef { request };

    const char* data = memberText (message, "data");
    // The page's request has to end somehow, so a negative answer and one without data both finish
    // it with an error.
    if (! memberBool (message, "found") || data == nullptr)
    {
        GError* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "There is no such resource.");
        webkit_uri_scheme_request_finish_error (request, error);
        g_error_free (error);
        return;
    }

    gsize size = 0;
    guchar* bytes = g_base64_decode (data, &size);
    // Ownership is handed along: the GBytes takes the decoded buffer, the stream keeps its own
    // reference to the GBytes, and the response keeps one to the stream. The local references can
    // therefore go without freeing data still to be read.
    GBytes* body = g_bytes_new_take (bytes, size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes (body);
    g_bytes_unref (body);
    Unref<GInputStream> streamRef { stream };

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new (stream, static_cast<gint64> (size));
    Unref<WebKitURISchemeResponse> responseRef { response };
    webkit_uri_scheme_response_set_status (response, 200, "OK");

    SoupMessageHeaders* headers = soup_message_headers_new (SOUP_MESSAGE_HEADERS_RESPONSE);
    if (const char* mimeType = memberText (message, "mimeType"); mimeType != nullptr && *mimeType != '\0')
    {
        webkit_uri_scheme_response_set_content_type (response, mimeType);
        // The type is given twice: once as the response's content type for WebKit, and once as a
        // header.
        soup_message_headers_replace (headers, "Content-Type", mimeType);
    }
    if (! allowedOrigin.empty())
        soup_message_headers_append (headers, "Access-Control-Allow-Origin", allowedOrigin.c_str());
    // Hands the headers over to the response, so they are not released here.
    webkit_uri_scheme_response_set_http_headers (response, headers);

    webkit_uri_scheme_request_finish_with_response (request, response);
}

void WebViewHelper::handleBridgeError (JsonObject& message)
{
    if (const char* text = memberText (message, "message"))
        evaluate (0, "window.__JUCE__&&window.__JUCE__.__bridgeError(" + jsonQuote (text) + ");");
}

void WebViewHelper::handleDragStatus (JsonObject& message)
{
    // An answer can arrive after its drag has ended, or when a drop is already waiting for its
    // data; neither leaves a motion to answer. Otherwise the status carries the time of the latest
    // motion.
    if (drag.context == nullptr || drag.dropPending)
        return;
    gdk_drag_status (drag.context, memberBool (message, "accept") ? GDK_ACTION_COPY : static_cast<GdkDragAction> (0), drag.time);
}

//==============================================================================
void WebViewHelper::evaluate (std::int64_t id, const std::string& script)
{
    // A result is reported only for an id above zero; the helper's own calls into the bridge pass
    // 0. The pair goes with the pending call as a raw pointer and is freed in onEvaluated.
    webkit_web_view_evaluate_javascript (view, script.data(), static_cast<gssize> (script.size()), nullptr, nullptr, nullptr,
                                         id > 0 ? &WebViewHelper::onEvaluated : nullptr,
                                         id > 0 ? new std::pair<WebViewHelper*, std::int64_t> (this, id) : nullptr);
}

void WebViewHelper::onEvaluated (GObject* object, GAsyncResult* result, gpointer data)
{
    // Takes back the pair made in evaluate, so it is freed on the way out whatever the result was.
    const std::unique_ptr<std::pair<WebViewHelper*, std::int64_t>> call (static_cast<std::pair<WebViewHelper*, std::int64_t>*> (data));
    auto& self = *call->first;
    std::string line = "{\"type\":\"evaluated\",\"id\":" + std::to_string (call->second);

    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish (WEBKIT_WEB_VIEW (object), result, &error);
    Unref<JSCValue> valueRef { value };

    // A script that throws ends up here with the exception's message. For id 3, the script 6*7
    // adds "result":42 to the line, while one that yields undefined adds neither a result nor an
    // error.
    if (value == nullptr)
    {
        line += ",\"error\":" + jsonQuote (error != nullptr ? error->message : "The script failed.");
        g_clear_error (&error);
    }
    else if (! jsc_value_is_undefined (value))
    {
        // An indent of 0 gives JSON without line breaks, so it can stand unquoted in a one-line
        // message. A function, or an object that contains itself, has no JSON form and gives
        // nullptr.
        gchar* json = jsc_value_to_json (value, 0);
        if (json != nullptr)
            line += std::string (",\"result\":") + json;
        else
            line += ",\"error\":" + jsonQuote ("The script's result cannot be written as JSON.");
        g_free (json);
        // Writing an object that contains itself throws in the page's context; the exception is
        // cleared so that it does not linger there.
        jsc_context_clear_exception (jsc_value_get_context (value));
    }

    self.send (line + "}");
}

void WebViewHelper::runHeldEvaluations()
{
    // Both flags are tested again on each pass, so the rest stays queued if the state changes in
    // between. The entry leaves the queue before its script is started.
    while (! heldEvaluations.empty() && hasDocument && ! loading)
    {
        auto next = std::move (heldEvaluations.front());
        heldEvaluations.pop_front();
        evaluate (next.id, next.script);
    }
}

// Reduces a URI to scheme, host and port so that two of them can be compared. Case is folded and
// the default port filled in: an https URI without a port becomes equal to the same one with :443.
// A URI without a host, such as about:blank or a data URI, is refused.
bool WebViewHelper::parseOrigin (const char* uri, Origin& origin)
{
    GUri* parsed = g_uri_parse (uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr)
        return false;

    const char* scheme = g_uri_get_scheme (parsed);
    const char* host = g_uri_get_host (parsed);
    bool ok = scheme != nullptr && host != nullptr && *host != '\0';
    if (ok)
    {
        gchar* lowerScheme = g_ascii_strdown (scheme, -1);
        gchar* lowerHost = g_ascii_strdown (host, -1);
        origin.scheme = lowerScheme;
        origin.host = lowerHost;
        g_free (lowerScheme);
        g_free (lowerHost);

        origin.port = g_uri_get_port (parsed);
        if (origin.port < 0 && origin.scheme == "http")
            origin.port = 80;
        if (origin.port < 0 && origin.scheme == "https")
            origin.port = 443;
    }
    g_uri_unref (parsed);
    return ok;
}

// Path and query play no part, as parseOrigin drops them. The list is filled in handleInit, so
// before that nothing matches.
bool WebViewHelper::isAllowedToLoad (const char* uri) const
{
    Origin origin;
    if (uri == nullptr || ! parseOrigin (uri, origin))
        return false;

    for (const auto& allowed : navigationOrigins)
        if (allowed == origin)
            return true;
    return false;
}

//==============================================================================
void WebViewHelper::onLoadChanged (WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);
    // hasDocument survives the start of a new load and goes false at the commit, when the old
    // document is replaced. A load that fails before its commit thus leaves the old page in use,
    // and held scripts run in it; after a later failure they go on waiting.
    switch (event)
    {
        case WEBKIT_LOAD_STARTED:
            self.loading = true;
            self.currentLoadFailed = false;
            break;

        case WEBKIT_LOAD_COMMITTED:
            self.hasDocument = false;
            break;

        case WEBKIT_LOAD_FINISHED:
            self.loading = false;
            // WebKit reports a finish after a failure too; the flag from onLoadFailed keeps that
            // from being announced as loadFinished.
            if (! self.currentLoadFailed)
            {
                self.hasDocument = true;
                const char* uri = webkit_web_view_get_uri (view);
                self.send (std::string ("{\"type\":\"loadFinished\",\"url\":") + jsonQuote (uri != nullptr ? uri : "") + "}");
            }
            self.currentLoadFailed = false;
            // Has to follow the changes to loading and hasDocument, since the queue moves only
            // with a document and no load under way. It also puts loadFinished ahead of the
            // results of the held scripts.
            self.runHeldEvaluations();
            break;

        case WEBKIT_LOAD_REDIRECTED:
        default:
            break;
    }
}

gboolean WebViewHelper::onLoadFailed (WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);
    // Set for a cancelled load too, which goes unreported but must not count as finished either.
    self.currentLoadFailed = true;

    // A load that a newer one replaced is no failure of the page.
    const bool cancelled = error != nullptr && error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED;
    if (! cancelled)
        self.send (std::string ("{\"type\":\"loadFailed\",\"url\":") + jsonQuote (uri != nullptr ? uri : "")
                   + ",\"error\":" + jsonQuote (error != nullptr ? error->message : "The page could not be loaded.") + "}");

    return TRUE; // no error page of WebKit's own
}

gboolean WebViewHelper::onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);
    switch (type)
    {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        {
            auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
            const char* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));
            // Navigations that the page starts itself arrive here, so the origin list applies to
            // links and scripts as well as to handleLoad. Returning TRUE tells WebKit that the
            // decision has been made.
            if (self.isAllowedToLoad (uri))
                webkit_policy_decision_use (decision);
            else
                webkit_policy_decision_ignore (decision);
            return TRUE;
        }

        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            if (webkit_response_policy_decision_is_mime_type_supported (WEBKIT_RESPONSE_POLICY_DECISION (decision)))
                webkit_policy_decision_use (decision);
            else
                webkit_policy_decision_ignore (decision); // never a download
            return TRUE;

        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        default:
            webkit_policy_decision_ignore (decision);
            return TRUE;
    }
}

GtkWidget* WebViewHelper::onCreate (WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr; // the page never opens windows
}

void WebViewHelper::onWebProcessTerminated (WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);
    // The document is gone with its process. With hasDocument false, new scripts wait in the queue
    // until a later load finishes, and clearing loading drops a load that was under way.
    self.hasDocument = false;
    self.loading = false;
    const char* uri = webkit_web_view_get_uri (view);
    self.send (std::string ("{\"type\":\"loadFailed\",\"url\":") + jsonQuote (uri != nullptr ? uri : "")
               + ",\"error\":" + jsonQuote ("The page's web process ended.") + "}");
}

void WebViewHelper::onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);
    JSCValue* value = webkit_javascript_result_get_js_value (result);

    gchar* text = nullptr;
    // A string goes on as it is and another value as JSON, so the object {a:1} arrives as the text
    // {"a":1}. A value without a JSON form is sent as an empty text.
    if (jsc_value_is_string (value))
        text = jsc_value_to_string (value);
    else
        text = jsc_value_to_json (value, 0);

    self.send (std::string ("{\"type\":\"page\",\"text\":") + jsonQuote (text != nullptr ? text : "") + "}");
    g_free (text);
    jsc_context_clear_exception (jsc_value_get_context (value));
}

void WebViewHelper::onSchemeRequest (WebKitURISchemeRequest* request, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);

    // The flag keeps the escapes in the path and query, so the unescaping below is the only
    // decoding: %2520 becomes %20 and not a space.
    GUri* uri = g_uri_parse (webkit_uri_scheme_request_get_uri (request), G_URI_FLAGS_ENCODED, nullptr);
    const char* host = uri != nullptr ? g_uri_get_host (uri) : nullptr;

    if (uri == nullptr || host == nullptr || g_ascii_strcasecmp (host, protocol::resourceHost) != 0)
    {
        if (uri != nullptr)
            g_uri_unref (uri);
        GError* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "There is no such resource.");
        webkit_uri_scheme_request_finish_error (request, error);
        g_error_free (error);
        return;
    }

    std::string path = g_uri_get_path (uri);
    if (const char* query = g_uri_get_query (uri))
        path += std::string ("?") + query;
    g_uri_unref (uri);

    gchar* unescaped = g_uri_unescape_string (path.c_str(), nullptr);
    // The request /a%20b.js?x=1 becomes /a b.js?x=1. If an escape is malformed or the result is
    // not UTF-8, the path goes out still escaped.
    if (unescaped != nullptr && g_utf8_validate (unescaped, -1, nullptr))
        path = unescaped;
    g_free (unescaped);

    const auto id = self.nextResourceId++;
    // The added reference keeps the request alive after this callback returns, until
    // handleResource answers it or the destructor lets it go. The entry is stored before the
    // message leaves, so an answer can find it.
    self.resourceRequests.emplace (id, WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request)));
    self.send ("{\"type\":\"resourceRequest\",\"id\":" + std::to_string (id) + ",\"path\":" + jsonQuote (path) + "}");
}

void WebViewHelper::handleEscapeClaim (JsonObject& message)
{
    // Takes effect at the next press; a key that is already down is ruled by keptKeys.
    escapeClaimed = memberBool (message, "claimed");
}

gboolean WebViewHelper::onKeyEvent (GtkWidget*, GdkEventKey* event, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);
    const auto code = static_cast<std::size_t> (event->hardware_keycode);
    const bool press = event->type == GDK_KEY_PRESS;
    // Keeps a key code beyond the end of keptKeys from being used as an index.
    const bool tracked = code < self.keptKeys.size();

    // A key whose press was kept keeps its repeats and its release too, whatever the claim
    // says meanwhile; the page never sees half of a key.
    if (tracked && self.keptKeys[code])
    {
        if (! press)
            self.keptKeys[code] = false;
        return TRUE;
    }

    // Repeats of a kept key were caught above, so holding Escape down sends one message. A release
    // whose press went to the page falls through to FALSE, even if the claim was made in between.
    if (press && event->keyval == GDK_KEY_Escape && self.escapeClaimed)
    {
        if (tracked)
            self.keptKeys[code] = true;
        // Told, never asked: the page's keys never wait for the plug-in's message thread.
        self.send ("{\"type\":\"escapeKey\"}");
        return TRUE;
    }
    return FALSE;
}

gboolean WebViewHelper::onButtonPress (GtkWidget*, GdkEventButton*, gpointer data)
{
    // Reported ahead of WebKit's own handling; FALSE then lets the click go on to the page.
    static_cast<WebViewHelper*> (data)->send ("{\"type\":\"pointerDown\"}");
    return FALSE;
}

void WebViewHelper::onViewRealized (GtkWidget* widget, gpointer)
{
    gtk_drag_dest_unset (widget);
}

void WebViewHelper::onPlugDestroyed (GtkWidget*, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);
    // GTK is destroying the widget, so the pointer is dropped. Quitting the loop makes run()
    // return.
    self.plug = nullptr;
    g_main_loop_quit (self.loop);
}

//==============================================================================
void WebViewHelper::beginDrag (GdkDragContext* newContext)
{
    endDrag();
    // The drag handlers tell drags apart by the context's address; holding a reference keeps that
    // address from being reused for another drag.
    drag.context = GDK_DRAG_CONTEXT (g_object_ref (newContext));
}

// Also works with no drag under way, which beginDrag and the destructor rely on. The reset clears
// the paths and flags, so the next drag asks for its own data.
void WebViewHelper::endDrag()
{
    if (drag.context != nullptr)
        g_object_unref (drag.context);
    drag = {};
}

std::string WebViewHelper::dragMessage (const char* type) const
{
    return std::string ("{\"type\":\"") + type + "\",\"paths\":" + quotedList (drag.paths)
           + ",\"x\":" + std::to_string (drag.x) + ",\"y\":" + std::to_string (drag.y) + "}";
}

void WebViewHelper::sendDragMotion()
{
    // Without a usable path there is nothing to offer, so the source is refused at once and the
    // plug-in is not asked.
    if (drag.paths.empty())
    {
        gdk_drag_status (drag.context, static_cast<GdkDragAction> (0), drag.time);
        return;
    }
    // The plug-in answers with "dragStatus"; the source waits for that answer.
    send (dragMessage ("dragMotion"));
}

void WebViewHelper::finishDrop()
{
    // The message and gtk_drag_finish both read from drag, so endDrag has to come last. A drop
    // without paths is reported to the source as failed, and the FALSE tells it not to delete the
    // original files.
    const bool any = ! drag.paths.empty();
    if (any)
        send (dragMessage ("dragDrop"));
    gtk_drag_finish (drag.context, any, FALSE, drag.time);
    endDrag();
}

gboolean WebViewHelper::onDragMotion (GtkWidget* widget, GdkDragContext* dragContext, gint x, gint y, guint time, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);
    // Another context means another drag, including one that follows a drag that left without a
    // drop and whose state is still here.
    if (dragContext != self.drag.context)
        self.beginDrag (dragContext);

    self.drag.x = x;
    self.drag.y = y;
    self.drag.time = time;

    const GdkAtom target = gtk_drag_dest_find_target (widget, dragContext, nullptr);
    // The source offers no URI list, so the motion is refused; TRUE still says that the status was
    // given here.
    if (target == GDK_NONE)
    {
        gdk_drag_status (dragContext, static_cast<GdkDragAction> (0), time);
        return TRUE;
    }

    if (! self.drag.dataKnown)
    {
        // Motions go on while the data is under way, so it is requested once. They get no status
        // yet: onDragDataReceived continues with the latest position and time.
        if (! self.drag.dataRequested)
        {
            self.drag.dataRequested = true;
            gtk_drag_get_data (widget, dragContext, target, time);
        }
        return TRUE;
    }

    self.sendDragMotion();
    return TRUE;
}

void WebViewHelper::onDragLeave (GtkWidget*, GdkDragContext* dragContext, guint, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);
    // The plug-in hears of a drag only when it has paths, so a leave without them would be about a
    // drag it was never told of.
    if (dragContext == self.drag.context && ! self.drag.paths.empty())
        self.send ("{\"type\":\"dragLeave\"}");
    // A drop may follow (GTK leaves before it drops), so the drag's data stays.
}

gboolean WebViewHelper::onDragDrop (GtkWidget* widget, GdkDragContext* dragContext, gint x, gint y, guint time, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);
    if (dragContext != self.drag.context)
        self.beginDrag (dragContext);

    self.drag.x = x;
    self.drag.y = y;
    self.drag.time = time;

    // Data fetched during the motion completes the drop at once. Otherwise the drop has to wait,
    // because the paths arrive in a later callback.
    if (self.drag.dataKnown)
    {
        self.finishDrop();
        return TRUE;
    }

    const GdkAtom target = gtk_drag_dest_find_target (widget, dragContext, nullptr);
    if (target == GDK_NONE)
    {
        gtk_drag_finish (dragContext, FALSE, FALSE, time);
        self.endDrag();
        return TRUE;
    }

    // Makes onDragDataReceived finish the drop when the data comes. A request made during the
    // motion may still be under way, and then no second one is made.
    self.drag.dropPending = true;
    if (! self.drag.dataRequested)
    {
        self.drag.dataRequested = true;
        gtk_drag_get_data (widget, dragContext, target, time);
    }
    return TRUE;
}

void WebViewHelper::onDragDataReceived (GtkWidget*, GdkDragContext* dragContext, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data)
{
    auto& self = *static_cast<WebViewHelper*> (data);
    // Late data of an earlier drag must not be taken for the paths of the current one.
    if (dragContext != self.drag.context)
        return;

    self.drag.paths = localPaths (selection);
    // Set even when no path was usable, so that later motions are refused from what is known and
    // do not ask for the data again.
    self.drag.dataKnown = true;

    if (self.drag.dropPending)
        self.finishDrop();
    else
        self.sendDragMotion();
}
} // namespace t2helper
