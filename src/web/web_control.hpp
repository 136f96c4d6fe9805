#pragma once
// The web console: files the panels read, the application (guard and routes), the status object, and the
// server start. Chat requests go to the conversation pipeline; routes that belong to the app or to capability
// modules (the quit button's shutdown, the alarms, the Telegram pairing) are registered below by their
// owners.
#include "core/json.hpp"
#include "web/http_server.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace dz::web {

inline constexpr int GLOBAL_WEB_PORT = 5050;
// How old a status answer given to a poll may be (see status_cache.hpp).
inline constexpr double STATUS_MAX_AGE_SEC = 0.1;

// Fields of the status object owned by other modules; unregistered fields keep their defaults.
void register_status_field(const std::string& key, std::function<Json()> provider);
// Files other modules want created at start-up (ensure_web_files calls each).
void register_web_file_ensurer(std::function<void()> ensure);
// Routes added by other modules; they pass the same guard.
void register_route(const std::string& method, const std::string& pattern, RouteHandler handler);

// Hands the advanced settings the parts this module owns (web security, console addresses); create_web_app
// does it too.
void register_web_settings();

void ensure_web_files();
std::shared_ptr<Router> create_web_app();
Json build_status_object();
std::string render_dashboard_page(const HttpRequest& req);

int configured_web_port();  // VIVI_WEB_PORT, else 5050
std::string bind_address(); // VIVI_WEB_BIND_ALL -> "0.0.0.0", else "127.0.0.1"
std::string local_url();

// The console's servers: the one on the configured port and the tunnel entrance (public_access.hpp), which
// serve the same application. The app builds one for the process and starts it.
class WebConsole {
  public:
    WebConsole() = default;
    ~WebConsole(); // stops
    WebConsole(const WebConsole&) = delete;
    WebConsole& operator=(const WebConsole&) = delete;

    // Starts the servers once. False (and a WARN log line) when the port cannot be bound.
    bool start();
    // Closes public access and stops both servers; nothing when not running.
    void stop();

  private:
    std::mutex mu_; // guards the two servers
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<HttpServer> entrance_; // where tunnel clients deliver
};
int running_web_port(); // the running console's port; 0 when none runs

} // namespace dz::web
