#pragma once

#include "tools/webview-helper/LineChannel.h"

#include <gtk/gtk.h>
#include <json-glib/json-glib.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace t2helper
{
/** The helper process's whole job: one WebKit web view in a GtkPlug, driven by the plug-in over
    the line channel. It serves the custom scheme by asking the plug-in, relays the page's bridge
    messages and the results of scripts, lets only allowed origins load, and handles file drags
    itself so that WebKit never sees them. Lives on the GTK main thread for the life of the
    process; run() returns when the plug-in closes the channel. */
class WebViewHelper
{
public:
    explicit WebViewHelper (int channelFd);
    ~WebViewHelper();
    WebViewHelper (const WebViewHelper&) = delete;
    WebViewHelper& operator= (const WebViewHelper&) = delete;

    void run();

private:
    struct Origin
    {
        std::string scheme, host;
        int port = -1;
        bool operator== (const Origin&) const = default;
    };

    struct HeldEvaluation
    {
        std::int64_t id;
        std::string script;
    };

    struct DragState
    {
        GdkDragContext* context = nullptr;
        std::vector<std::string> paths;
        bool dataKnown = false, dataRequested = false, dropPending = false;
        int x = 0, y = 0;
        guint time = 0;
    };

    // Messages from the plug-in.
    void handleLine (std::string_view line);
    void handleInit (JsonObject&);
    void handleLoad (JsonObject&);
    void handleEvaluate (JsonObject&);
    void handleCompletion (JsonObject&);
    void handleResource (JsonObject&);
    void handleBridgeError (JsonObject&);
    void handleDragStatus (JsonObject&);
    void handleEscapeClaim (JsonObject&);

    void send (const std::string& line);
    void evaluate (std::int64_t id, const std::string& script);
    void runHeldEvaluations();
    [[nodiscard]] bool isAllowedToLoad (const char* uri) const;
    [[nodiscard]] static bool parseOrigin (const char* uri, Origin& origin);

    // WebKit and GTK signal handlers.
    static void onLoadChanged (WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean onLoadFailed (WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer self);
    static gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* onCreate (WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    static void onSchemeRequest (WebKitURISchemeRequest*, gpointer self);
    static void onEvaluated (GObject* view, GAsyncResult*, gpointer data);
    static gboolean onButtonPress (GtkWidget*, GdkEventButton*, gpointer self);
    /** Key presses and releases reach the page unless Escape is claimed by the plug-in side
        (its mirror of the page's open preset browser): a claimed Escape press is reported with
        "escapeKey" and kept from the page, and so are its repeats and its release. */
    static gboolean onKeyEvent (GtkWidget*, GdkEventKey*, gpointer self);
    static void onViewRealized (GtkWidget*, gpointer self);
    static void onPlugDestroyed (GtkWidget*, gpointer self);

    static gboolean onDragMotion (GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
    static void onDragLeave (GtkWidget*, GdkDragContext*, guint time, gpointer self);
    static gboolean onDragDrop (GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
    static void onDragDataReceived (GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info, guint time, gpointer self);
    void beginDrag (GdkDragContext*);
    void endDrag();
    void sendDragMotion();
    void finishDrop();
    [[nodiscard]] std::string dragMessage (const char* type) const;

    GMainLoop* loop = nullptr;
    std::unique_ptr<LineChannel> channel;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* plug = nullptr;
    WebKitWebView* view = nullptr;

    bool initialised = false;
    std::string allowedOrigin;
    std::vector<Origin> navigationOrigins;

    std::map<std::int64_t, WebKitURISchemeRequest*> resourceRequests;
    std::int64_t nextResourceId = 1;

    // A document has finished loading and is shown; scripts wait while there is none or while
    // a load is on its way.
    bool hasDocument = false;
    bool loading = false;
    bool currentLoadFailed = false;
    std::deque<HeldEvaluation> heldEvaluations;

    DragState drag;

    // Keys. `escapeClaimed` mirrors the plug-in side's wish; `keptKeys` holds the hardware key
    // codes whose last press was kept from the page, so that their repeats and release are too.
    bool escapeClaimed = false;
    std::vector<bool> keptKeys = std::vector<bool> (256, false);
};
} // namespace t2helper
