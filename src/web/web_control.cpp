/*
 * Builds the web console: the router with its API routes and access guard, the dashboard page, the
 * cached status answer and the two HTTP servers. Other modules extend it through registries under
 * g_registry_mu. Extra routes are copied when the app is created, so only those registered earlier
 * are served; status fields and file ensurers are read at each use. Every non-GET route is wrapped
 * so that its end invalidates the status cache. WebConsole::start prepares the data files, binds
 * the main server and a loopback entrance server, records the running port and refreshes public
 * addresses on another thread.
 */
#include "web/web_control.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/normalize.hpp"
#include "core/crypto.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "pipeline/conversation.hpp"
#include "settings/advanced_settings.hpp"
#include "tasks/task_store.hpp"
#include "web/dashboard_page.hpp"
#include "web/public_access.hpp"
#include "web/remote_ingest.hpp"
#include "web/status_cache.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::web {

namespace {

// Guards all three registries. Readers copy out what they need and run it after the lock is
// released, so a provider or ensurer may register in turn without deadlocking.
std::mutex g_registry_mu;
std::vector<std::pair<std::string, std::function<Json()>>> g_status_fields;
std::vector<std::function<void()>> g_file_ensurers;
struct ExtraRoute {
    std::string method, pattern;
    RouteHandler handler;
};
std::vector<ExtraRoute> g_extra_routes;

// The port of the console this process runs (one per process), for the addresses it reports.
std::atomic<int> g_running_port{0};

// The only values accepted from ?tab=; any other value falls back to chatPane in
// render_dashboard_page.
const char* const kTabs[] = {"opsPane",   "chatPane",   "jsonPane",   "logsPane",     "agentPane",
                             "tasksPane", "cameraPane", "devicePane", "agentGuiPane", "settingsPane"};

// A JSON string literal that cannot end the script block holding it.
std::string script_safe_json(const std::string& text) {
    // ensure_ascii false with the replace handler keeps invalid UTF-8 from throwing. Escaping <, >
    // and & afterwards means the literal cannot form a closing script tag or an HTML entity in the
    // page.
    std::string out = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    out = replace_all(out, "<", "\\u003c");
    out = replace_all(out, ">", "\\u003e");
    out = replace_all(out, "&", "\\u0026");
    return out;
}

// The page template with each placeholder replaced by its value in one pass: a value that holds the name
// of a placeholder is sent as it is, never filled again.
std::string fill_placeholders(std::string_view page,
                              const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    std::size_t pos = 0;
    // Each round finds the earliest occurrence of any placeholder from pos and copies the text
    // before it and then its value. It resumes after the placeholder in the template, so values
    // are never scanned. When two placeholders start at the same spot, the first one in values
    // wins.
    while (pos < page.size()) {
        std::size_t hit = std::string_view::npos;
        const std::pair<std::string_view, std::string>* which = nullptr;
        for (const auto& v : values)
            if (std::size_t at = page.find(v.first, pos); at < hit) {
                hit = at;
                which = &v;
            }
        if (!which) break;
        out.append(page.substr(pos, hit - pos));
        out.append(which->second);
        pos = hit + which->first.size();
    }
    if (pos < page.size()) out.append(page.substr(pos));
    return out;
}

// Example: "No ", "off", "0" and "" are false, while "yes" or "x" are true. 0.0 is false and 2 is
// true. A missing key, null, an array or an object gives fallback.
bool body_flag(const Json& body, const char* key, bool fallback) {
    const Json* v = json_get(body, key);
    if (!v || v->is_null()) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) {
        std::string s = to_lower(trim(v->get<std::string>()));
        return !(s.empty() || s == "false" || s == "0" || s == "no" || s == "off");
    }
    return fallback;
}

void ensure_file(const fs::path& path, const Json& value) {
    // Only a missing file is written; an existing one is kept whatever it holds.
    if (!fs::exists(path)) save_json(path, value);
}

// The provider is found under the lock but called outside it. A slow provider does not block
// registration, and one that throws a std::exception yields fallback instead of breaking the
// status.
Json field_or(const std::string& key, Json fallback) {
    std::function<Json()> provider;
    {
        std::lock_guard lock(g_registry_mu);
        for (const auto& [k, fn] : g_status_fields)
            if (k == key) provider = fn;
    }
    if (!provider) return fallback;
    try {
        return provider();
    } catch (const std::exception& e) {
        return fallback;
    }
}

// Decided on the pattern of the route being served, not on the path as spelled, so that no spelling of a
// path reaches an API handler without passing here.
std::optional<HttpResponse> guard(const HttpRequest& req) {
    // Only routes whose pattern starts with /api/ are checked; the page at / passes.
    if (req.route.rfind("/api/", 0) != 0) return std::nullopt;
    // A page on another site must not drive the agent through the user's browser.
    std::string fetch_site = to_lower(trim(req.view.header("sec-fetch-site")));
    std::string origin = trim(req.view.header("origin"));
    bool cross_site = fetch_site == "cross-site";
    if (!origin.empty()) {
        std::string host = trim(req.view.single_header("host").value_or(""));
        if (host.empty() || (origin != "http://" + host && origin != "https://" + host)) cross_site = true;
    }
    if (cross_site)
        return HttpResponse::json(Json{{"ok", false}, {"error", "cross-site request refused"}}, 403);
    // Remote ingest routes pass the cross-site check above but are exempt from the token check in
    // this guard.
    if (req.route.rfind("/api/remote_ingest/", 0) == 0) return std::nullopt;
    Json security = ensure_web_security_file();
    // All other API routes need the current security file to allow the request; a refusal carries
    // its own status and reason.
    AccessDecision d = web_api_access_allowed(req.view, security);
    if (!d.allowed) return HttpResponse::json(access_refusal_body(d.reason), d.status);
    return std::nullopt;
}

Json stop_route_answer(const std::string& reason) {
    // The dashboard state is read after the stop request so the answer shows its effect. Not
    // accepted means there was no task to stop.
    auto [accepted, task_id] = tasks::request_current_task_stop(reason);
    Json state = tasks::get_agent_dashboard_state(actions::extract_actions_payload);
    if (!accepted)
        return Json{{"ok", false},
                    {"error", "目前沒有可停止的任務"},
                    {"message", "目前沒有可停止的任務"},
                    {"agent_state", state}};
    return Json{
        {"ok", true}, {"message", "已要求停止目前任務"}, {"task_id", task_id}, {"agent_state", state}};
}

StatusCache& status_cache() {
    // Built once on first use. The builder serialises build_status_object into the response body,
    // so the cache holds ready JSON text.
    static StatusCache cache([] { return HttpResponse::json(build_status_object()).body; },
                             STATUS_MAX_AGE_SEC);
    return cache;
}

// Requests other than reads may change what the status shows: the next poll builds it anew.
RouteHandler clearing_status(RouteHandler handler) {
    return [handler = std::move(handler)](const HttpRequest& req) {
        // The invalidation sits in a destructor so it also runs when the handler throws, after
        // whatever change the handler made.
        struct Clear {
            ~Clear() { status_cache().invalidate(); }
        } clear;
        return handler(req);
    };
}

Json apply_setting_answer(const Json& body);

} // namespace

// The web security file's change reopens or closes the tunnel.
void register_web_settings() {
    settings::register_setting_owner("WEB_SECURITY_CONFIG",
                                     {.save =
                                          [](const Json& value) {
                                              SecurityUpdate u = set_web_security_config(value);
                                              return settings::SettingResult{u.ok, u.message};
                                          },
                                      .after_save = [] { refresh_web_urls(); }});
    settings::register_settings_section("web_security", [] { return ensure_web_security_file(); });
    // With no public address known, the public link repeats the local URL and the provider reads
    // local.
    settings::register_settings_section("web_links", [] {
        PublicWebState state = public_web_state();
        std::string local = local_url();
        return Json{{"local", local},
                    {"public", state.url.empty() ? local : state.url},
                    {"provider", state.provider.empty() ? "local" : state.provider}};
    });
    settings::register_setting_constant("GLOBAL_WEB_PORT", [] { return Json(GLOBAL_WEB_PORT); });
}

namespace {

Json apply_setting_answer(const Json& body) {
    std::string name = trim(json_str(body, "name"));
    // A missing name is refused without touching settings. After an attempt, the answer carries
    // the current settings payload, and a refusal repeats its message as error.
    if (name.empty()) return Json{{"ok", false}, {"error", "設定名稱為必填"}};
    settings::SettingResult r = settings::apply_advanced_setting(name, body.value("value", Json()));
    Json out = Json{{"ok", r.ok}, {"message", r.message}};
    if (!r.ok) out["error"] = r.message;
    out["payload"] = settings::get_advanced_settings_payload();
    return out;
}

} // namespace

// Registering a key again replaces its provider in place, so each key keeps one entry at its first
// position.
void register_status_field(const std::string& key, std::function<Json()> provider) {
    std::lock_guard lock(g_registry_mu);
    for (auto& [k, fn] : g_status_fields)
        if (k == key) {
            fn = std::move(provider);
            return;
        }
    g_status_fields.emplace_back(key, std::move(provider));
}

void register_web_file_ensurer(std::function<void()> ensure) {
    std::lock_guard lock(g_registry_mu);
    g_file_ensurers.push_back(std::move(ensure));
}

void register_route(const std::string& method, const std::string& pattern, RouteHandler handler) {
    std::lock_guard lock(g_registry_mu);
    g_extra_routes.push_back({method, pattern, std::move(handler)});
}

// VIVI_WEB_PORT overrides GLOBAL_WEB_PORT when it parses into 0..65535. stoi reads a leading
// number, so "8080abc" gives 8080, while "abc" or "70000" fall back.
int configured_web_port() {
    const char* env = std::getenv("VIVI_WEB_PORT");
    if (env && *env) {
        try {
            int p = std::stoi(env);
            if (p >= 0 && p < 65536) return p;
        } catch (...) {
        }
    }
    return GLOBAL_WEB_PORT;
}

std::string bind_address() {
    const char* env = std::getenv("VIVI_WEB_BIND_ALL");
    std::string v = env ? to_lower(trim(env)) : "";
    // Only 1, true, yes or on, trimmed and in any case, open the console on all interfaces;
    // anything else keeps it on loopback.
    return (v == "1" || v == "true" || v == "yes" || v == "on") ? "0.0.0.0" : "127.0.0.1";
}

std::string local_url() {
    int port = running_web_port();
    // While no server runs, the port is 0, and the configured port is reported instead.
    return "http://127.0.0.1:" + std::to_string(port ? port : configured_web_port());
}

void ensure_web_files() {
    // The data directory is made first so that fopen can create the empty file.
    if (!fs::exists(data_file("tasks.txt"))) {
        std::error_code ec;
        fs::create_directories(data_dir(), ec);
        std::FILE* f = std::fopen(data_file("tasks.txt").c_str(), "a");
        if (f) std::fclose(f);
    }
    ensure_file(data_file("task_reminders.json"), Json{{"reminded", Json::object()}});
    ensure_file(data_file("agent_task_state.json"),
                Json{{"current", Json::object()}, {"history", Json::array()}});
    ensure_file(data_file("self_improvement.json"), Json{{"events", Json::array()}});
    ensure_file(data_file("skill_catalog.json"), Json{{"active_skills", Json::array()},
                                                      {"historical_skills", Json::array()},
                                                      {"archived_skills", Json::array()},
                                                      {"counts", Json::object()}});
    ensure_web_security_file();
    std::vector<std::function<void()>> ensurers;
    {
        std::lock_guard lock(g_registry_mu);
        ensurers = g_file_ensurers;
    }
    // Each ensurer runs outside the lock. One that throws a std::exception is logged, and the rest
    // still run.
    for (auto& e : ensurers) {
        try {
            e();
        } catch (const std::exception& ex) {
            log_warn(std::string("[WEB] file preparation failed: ") + ex.what(), "web");
        }
    }
    // Unlike the ensure_file cases, these two files are rewritten when they hold the wrong shape:
    // a non-object or empty camera map, or a device list that is not an array.
    Json cams = load_json(data_file("cameras.json"));
    if (!cams.is_object() || cams.empty())
        save_json(data_file("cameras.json"), Json{{"cam0", {{"label", "Local Camera 0"}, {"source", 0}}}});
    if (!load_json(data_file("voice_devices.json")).is_array())
        save_json(data_file("voice_devices.json"), Json::array());
}

std::string render_dashboard_page(const HttpRequest& req) {
    // A provided token is echoed into the page only when it matches the configured one in constant
    // time. With no token configured, the provided value is echoed as it is.
    std::string tab = req.view.query_value("tab");
    bool known = false;
    for (const char* t : kTabs)
        if (tab == t) known = true;
    if (!known) tab = "chatPane";
    Json security = ensure_web_security_file();
    std::string configured = json_str(security, "api_token");
    std::string provided = extract_request_token(req.view);
    std::string page_token;
    if (!configured.empty())
        page_token = !provided.empty() && constant_time_equal(provided, configured) ? provided : "";
    else
        page_token = provided;
    std::string mode = "token_optional_local", message;
    // The page shows the token-required mode only when the security file requires a token (default
    // true), the peer is not local and no usable token came with the request.
    if (json_bool(security, "require_token_for_api", true) && !request_is_local(req.view) &&
        page_token.empty()) {
        mode = "token_required";
        message = "非本機連線需要 API token。請在網址加上 ?token=... 或於 Header 提供 X-Vivi-Token。";
    }
    return fill_placeholders(kDashboardTemplate,
                             {{"__VIVI_INITIAL_TAB__", tab},
                              {"__VIVI_WEB_TOKEN_JSON__", script_safe_json(page_token)},
                              {"__VIVI_WEB_AUTH_MODE_JSON__", script_safe_json(mode)},
                              {"__VIVI_WEB_AUTH_MESSAGE_JSON__", script_safe_json(message)}});
}

// Unregistered fields fall back to fixed defaults through field_or, so the answer keeps the same
// keys whatever is registered. With VIVI_BUILD_VERSION unset or blank, build_label is BUILDvdev.
Json build_status_object() {
    Json security = ensure_web_security_file();
    Json snapshot = tasks::get_agent_state_snapshot();
    Json dashboard = tasks::get_agent_dashboard_state(actions::extract_actions_payload);
    Json current = dashboard.value("current", Json::object());
    const Json runtime = snapshot.value("runtime", Json::object());
    auto section_count = [&](const char* name) {
        const Json* s = json_get(snapshot, name);
        return s && s->is_object() ? s->value("count", 0) : 0;
    };
    std::string version = std::getenv("VIVI_BUILD_VERSION") ? trim(std::getenv("VIVI_BUILD_VERSION")) : "";
    if (version.empty()) version = "dev";
    Json st = Json::object();
    st["ok"] = true;
    st["local_url"] = local_url();
    Json public_fields = public_status_fields();
    // Public fields are merged before the fixed keys, so a later key of the same name overwrites
    // them.
    for (auto& [key, value] : public_fields.items())
        st[key] = std::move(value);
    st["build_label"] = "BUILDv" + version;
    st["build_zip_name"] = "BUILDv" + version + ".zip";
    st["apikey_file"] = base_file("apikey.json").string();
    st["ai_provider"] = field_or("ai_provider", "");
    st["ai_model"] = field_or("ai_model", "");
    st["work_root"] = work_root().string();
    st["web_security"] = Json{{"require_token_for_api", security["require_token_for_api"]},
                              {"allow_localhost_without_token", security["allow_localhost_without_token"]},
                              {"enable_public_tunnel", security["enable_public_tunnel"]},
                              {"token_configured", !json_str(security, "api_token").empty()}};
    st["log_count"] = web_log_count();
    st["task_count"] = field_or("task_count", 0);
    st["alarm_count"] = field_or("alarm_count", 0);
    st["next_alarm"] =
        field_or("next_alarm", Json{{"id", ""}, {"time", ""}, {"message", ""}, {"repeat", ""}});
    st["workspace_note_count"] = section_count("workspace_memory");
    st["long_term_memory_count"] = section_count("long_term_memory");
    st["esp_inbox_count"] = section_count("esp_inbox");
    st["agent_task_id"] = json_str(current, "id");
    st["agent_task_status"] = json_str(current, "status");
    st["agent_task_stage"] = json_str(current, "stage");
    st["agent_current_step"] = json_str(current, "current_step");
    st["agent_stop_reason"] = json_str(current, "stop_reason");
    const Json* plan = json_get(current, "plan");
    // Counts plan steps only when plan is an array; anything else gives 0.
    st["agent_plan_steps"] = plan && plan->is_array() ? plan->size() : 0;
    const Json* brief = json_get(current, "codex_brief");
    st["agent_codex_mode"] = brief ? json_str(*brief, "mode") : "";
    st["agent_cancel_requested"] = json_bool(current, "cancel_requested");
    // Runtime keys that are absent are sent as null instead of being left out.
    for (const char* key : {"command_sessions", "python_sessions", "action_guard_tracked",
                            "last_ai_provider_used", "last_ai_model_used", "activity"})
        st[key] = runtime.contains(key) ? runtime[key] : Json();
    st["provider_health_summary"] =
        field_or("provider_health_summary", Json{{"count", 0}, {"providers", Json::array()}});
    st["provider_key_diagnostics"] = field_or("provider_key_diagnostics", Json::array());
    st["ai_error_summary"] = field_or("ai_error_summary", Json::object());
    st["recovery_summary"] = field_or("recovery_summary", Json{{"count", 0}, {"items", Json::array()}});
    st["local_models"] = field_or("local_models", Json::object());
    return st;
}

std::shared_ptr<Router> create_web_app() {
    register_web_settings();
    auto router = std::make_shared<Router>();
    router->set_guard(guard);
    struct App {
        Router& router;
        // GET routes are added as they are. Every other method, the extra routes included, is
        // wrapped by clearing_status.
        void add(const std::string& method, const std::string& pattern, RouteHandler handler) const {
            router.add(method, pattern,
                       method == "GET" ? std::move(handler) : clearing_status(std::move(handler)));
        }
    };
    const App app{*router};
    app.add("GET", "/", [](const HttpRequest& req) {
        HttpResponse res = HttpResponse::html(render_dashboard_page(req));
        // no-referrer keeps the page URL, which may carry ?token=, out of the Referer of any
        // request the page makes.
        res.headers = {{"Content-Security-Policy", dashboard_content_security_policy()},
                       {"Cache-Control", "no-store"}, // the page may hold the token
                       {"Referrer-Policy", "no-referrer"},
                       {"X-Content-Type-Options", "nosniff"}};
        return res;
    });
    app.add("GET", "/api/status", [](const HttpRequest&) {
        HttpResponse res;
        // Served from the cache, so the answer is at most STATUS_MAX_AGE_SEC old unless a non-GET
        // request cleared it.
        res.body = status_cache().body();
        return res;
    });
    app.add("GET", "/api/agent_state", [](const HttpRequest&) {
        Json out = Json{{"ok", true}};
        Json state = tasks::get_agent_dashboard_state(actions::extract_actions_payload);
        for (const auto& [k, v] : state.items())
            out[k] = v;
        return HttpResponse::json(out);
    });
    app.add("POST", "/api/agent_gui/run", [](const HttpRequest& req) {
        const Json& body = req.view.body;
        // payload wins over action. A string is parsed as JSON first, and a failed parse, null, a
        // blank string, {} or [] are refused with 400 before normalising.
        Json payload = body.contains("payload") ? body["payload"] : body.value("action", Json());
        if (payload.is_string()) payload = actions::parse_json_response(payload, Json());
        if (payload.is_null() || (payload.is_string() && trim(payload.get<std::string>()).empty()) ||
            ((payload.is_object() || payload.is_array()) && payload.empty()))
            return HttpResponse::json(Json{{"ok", false}, {"error", "action payload is required"}}, 400);
        Json normalized = actions::normalize_agent_output(payload, "agent gui manual control");
        Json quality = Json::object(); // quality summary wired when the normaliser lands
        Json out = Json{{"ok", true}, {"payload", normalized}, {"quality", quality}};
        // execute defaults to true, so a request must send a false value to only see the
        // normalised actions.
        if (body_flag(body, "execute", true))
            out["results"] = actions::execute_actions_for_web(normalized, 180);
        return HttpResponse::json(out);
    });
    app.add("GET", "/api/advanced_settings", [](const HttpRequest&) {
        return HttpResponse::json(Json{{"ok", true}, {"payload", settings::get_advanced_settings_payload()}});
    });
    app.add("POST", "/api/advanced_settings/apply", [](const HttpRequest& req) {
        Json out = apply_setting_answer(req.view.body);
        return HttpResponse::json(out, json_bool(out, "ok") ? 200 : 400);
    });
    app.add("POST", "/api/task/stop", [](const HttpRequest& req) {
        std::string reason = trim(json_str(req.view.body, "reason"));
        Json out = stop_route_answer(reason.empty() ? "web_stop" : reason);
        // 409 means there was no task to stop.
        return HttpResponse::json(out, out["ok"].get<bool>() ? 200 : 409);
    });
    app.add("GET", "/api/logs", [](const HttpRequest& req) {
        // No limit gives 220. A value that is not wholly a number, such as "50x" or "abc", gives
        // 200. A whole number is passed on as given.
        std::string raw = trim(req.view.query_value("limit"));
        Json limit = 220;
        if (!raw.empty()) {
            try {
                std::size_t used = 0;
                long v = std::stol(raw, &used);
                limit = used == raw.size() ? Json(v) : Json(200);
            } catch (...) {
                limit = 200;
            }
        }
        return HttpResponse::json(Json{{"ok", true}, {"logs", get_web_logs(limit)}});
    });
    app.add("DELETE", "/api/logs", [](const HttpRequest&) {
        clear_web_logs();
        return HttpResponse::json(Json{{"ok", true}, {"logs", Json::array()}});
    });
    app.add("POST", "/api/chat", [](const HttpRequest& req) {
        std::string message = trim(json_str(req.view.body, "message"));
        // A blank message is refused with 400. Otherwise the reply's ok field picks 200 or 400.
        if (message.empty()) return HttpResponse::json(Json{{"ok", false}, {"error", "訊息不可為空"}}, 400);
        Json reply = pipeline::process_remote_chat_message(message, "web", "web_chat",
                                                           body_flag(req.view.body, "execute", true));
        bool ok = reply.is_object() && json_bool(reply, "ok");
        return HttpResponse::json(reply, ok ? 200 : 400);
    });
    app.add("POST", "/api/remote_ingest/<channel>", serve_remote_ingest);
    // Extra routes are copied under the lock and added after it is released.
    std::vector<ExtraRoute> extra;
    {
        std::lock_guard lock(g_registry_mu);
        extra = g_extra_routes;
    }
    for (auto& r : extra)
        app.add(r.method, r.pattern, r.handler);
    return router;
}

WebConsole::~WebConsole() {
    stop();
}

bool WebConsole::start() {
    std::unique_lock lock(mu_);
    // A second start() on a running console returns true without rebinding.
    if (server_) return true;
    ensure_web_files();
    auto app = create_web_app();
    auto server = std::make_unique<HttpServer>(app);
    std::string host = bind_address();
    int port = configured_web_port();
    if (!server->bind(host, port)) {
        log_warn("[WEB] web control failed to start: " + server->error(), "web");
        return false;
    }
    server->start();
    std::string url = "http://127.0.0.1:" + std::to_string(server->port());
    g_running_port = server->port();
    server_ = std::move(server);
    // A second server on a free loopback port, with the fixed peer name public-tunnel in place of
    // the real peer. Its port goes to set_tunnel_entrance_port, and 0 there leaves public access
    // closed.
    auto entrance = std::make_unique<HttpServer>(app, ServerOptions{.fixed_peer = "public-tunnel"});
    if (entrance->bind("127.0.0.1", 0)) {
        entrance->start();
        set_tunnel_entrance_port(entrance->port());
        entrance_ = std::move(entrance);
    } else {
        log_warn("[WEB] the tunnel entrance could not listen; public access stays closed: " +
                     entrance->error(),
                 "web");
        set_tunnel_entrance_port(0);
    }
    log_info("WEB CONTROL LOCAL: " + url, "web");
    log_info("WEB CONTROL BIND: " + host, "web");
    // Public access starts on its own thread; the local URL stands until a tunnel announces its address.
    log_info("WEB CONTROL PUBLIC: " + url, "web");
    log_info("WEB CONTROL PROVIDER: local", "web");
    lock.unlock(); // the refresh reads the running port
    refresh_web_urls_async();
    return true;
}

void WebConsole::stop() {
    // Public access closes before the servers stop. The servers are moved out under the lock and
    // stopped outside it, and a console that never started returns once that is done.
    close_public_access();
    std::unique_ptr<HttpServer> server, entrance;
    {
        std::lock_guard lock(mu_);
        server = std::move(server_);
        entrance = std::move(entrance_);
    }
    if (!server) return;
    // The entrance port is cleared before the entrance server itself stops.
    set_tunnel_entrance_port(0);
    if (entrance) entrance->stop();
    server->stop();
    // With the port back at 0, local_url reports the configured port again.
    g_running_port = 0;
}

int running_web_port() {
    return g_running_port;
}

} // namespace dz::web
