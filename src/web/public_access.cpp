#include "web/public_access.hpp"

#include "core/log.hpp"
#include "web/access.hpp"
#include "web/ngrok_tunnel.hpp"
#include "web/qr_code.hpp"
#include "web/ssh_tunnel.hpp"
#include "web/web_control.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace dz::web {

namespace {

// The shared state: written by refreshes and by the tunnel monitors, read by every status request. The
// local URL is worked out before this lock is taken (it takes the server's lock).
std::mutex g_state_mu;
std::condition_variable g_state_cv; // a new address, or a refresh being cancelled
PublicWebState g_state{"", "local", "", "off", ""};
std::uint64_t g_address_serial = 0; // counts announced addresses, for the refresh's wait
bool g_cancel_wait = false;
std::atomic<bool> g_closed = false;
std::atomic<int> g_entrance_port = 0;

// Refreshes never overlap; the tunnel clients belong to the refresh that holds this lock. The state lock
// is never taken while waiting for it, and the monitors take only the state lock, so stopping a client
// (which waits for its monitor) under this lock cannot deadlock.
std::mutex g_refresh_mu;
std::unique_ptr<TunnelClient> g_ssh;
std::unique_ptr<TunnelClient> g_ngrok;

std::mutex g_async_mu;
std::thread g_async;

const char* const kDropped = "公開通道中斷，正在重新連線…";

void set_url_locked(const std::string& url, const std::string& label) {
    std::string u = trim(url);
    if (u.empty()) return;
    std::string l = trim(label);
    if (l.empty()) l = "local";
    if (u != g_state.url) g_state.qr_base64 = make_qr_base64(u);
    g_state.url = u;
    g_state.provider = l;
}

void set_tunnel(const std::string& state, const std::string& error) {
    std::lock_guard lock(g_state_mu);
    g_state.tunnel = state;
    g_state.error = error;
}

void stop_clients_locked() {
    // Moved out first: a client's last events may still arrive while it stops.
    std::unique_ptr<TunnelClient> ssh = std::move(g_ssh), ngrok = std::move(g_ngrok);
    if (ssh) ssh->stop();
    if (ngrok) ngrok->stop();
}

// Called by a monitor when its client announced an address.
void tunnel_up(const std::string& url, const std::string& label) {
    {
        std::lock_guard lock(g_state_mu);
        set_url_locked(url, label);
        g_state.tunnel = "up";
        g_state.error.clear();
        ++g_address_serial;
    }
    g_state_cv.notify_all();
    log_info("[WEB] public access open: " + url + " (" + label + ")", "web");
}

// Called by a monitor when its client ended on its own: the address it announced is gone with it.
void tunnel_dropped(bool restarting) {
    if (!restarting) return;
    const std::string local = local_url();
    std::lock_guard lock(g_state_mu);
    set_url_locked(local, "local");
    g_state.tunnel = "reconnecting";
    g_state.error = kDropped;
}

// Waits until a client announces an address (true), or the time is up or the refresh is cancelled.
bool wait_for_address(std::uint64_t serial_before, double seconds) {
    std::unique_lock lock(g_state_mu);
    return g_state_cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        return g_address_serial != serial_before || g_cancel_wait;
    }) && g_address_serial != serial_before;
}

std::uint64_t address_serial() {
    std::lock_guard lock(g_state_mu);
    return g_address_serial;
}

bool try_ngrok(int port, double wait_sec) {
    std::string error;
    std::uint64_t before = address_serial();
    g_ngrok = start_ngrok_tunnel(
        port, [](const std::string& url) { tunnel_up(url, "ngrok"); }, tunnel_dropped, error);
    if (g_ngrok && wait_for_address(before, wait_sec)) return true;
    log_warn("[WEB] ngrok did not open a tunnel" + (error.empty() ? std::string() : ": " + error) +
                 "; trying the ssh tunnel",
             "web");
    if (g_ngrok) std::exchange(g_ngrok, nullptr)->stop();
    return false;
}

} // namespace

PublicWebState public_web_state() {
    PublicWebState s;
    {
        std::lock_guard lock(g_state_mu);
        s = g_state;
    }
    if (s.url.empty()) s.url = local_url(); // before the first refresh
    return s;
}

Json public_status_fields() {
    PublicWebState s = public_web_state();
    return Json{{"public_url", s.url},
                {"public_provider", s.provider},
                {"qr_base64", s.qr_base64},
                {"public_tunnel", {{"state", s.tunnel}, {"error", s.error}}}};
}

void set_public_web_url(const std::string& url, const std::string& label) {
    std::lock_guard lock(g_state_mu);
    set_url_locked(url, label);
}

void set_tunnel_entrance_port(int port) {
    g_entrance_port = port;
}

int tunnel_entrance_port() {
    return g_entrance_port;
}

void refresh_web_urls(double wait_sec) {
    std::lock_guard refresh(g_refresh_mu);
    stop_clients_locked();
    const std::string local = local_url();
    {
        std::lock_guard lock(g_state_mu);
        set_url_locked(local, "local");
        g_state.tunnel = "off";
        g_state.error.clear();
        // Checked under the state lock, so that a close cannot slip between the check and the wait below.
        if (g_closed) return;
        g_cancel_wait = false;
    }
    const int port = g_entrance_port;
    Json security = ensure_web_security_file();
    if (!json_bool(security, "enable_public_tunnel")) return;
    if (!strong_web_token(json_str(security, "api_token"))) {
        log_error("[WEB] public access stays closed: it needs an API token of at least 24 random characters",
                  "web");
        set_tunnel("refused", kWeakTokenRefusal);
        return;
    }
    if (port <= 0) {
        log_error("[WEB] public access stays closed: the tunnel entrance is not listening", "web");
        set_tunnel("refused", "公開通道入口尚未啟動，無法開啟公開存取。");
        return;
    }
    set_tunnel("starting", "");
    if (can_use_ngrok_account() && try_ngrok(port, wait_sec)) return;

    const TunnelServiceSettings service = tunnel_service();
    SshTunnelEvents events;
    events.on_address = [](const std::string& url) { tunnel_up(url, "ssh-tunnel"); };
    events.on_refused = [local](const std::string& reason) {
        log_error("[WEB] ssh-tunnel stopped: " + reason +
                      ". If the change is expected, remove its line from " +
                      tunnel_known_hosts_file().string() + " and switch public access on again.",
                  "web");
        std::lock_guard lock(g_state_mu);
        set_url_locked(local, "local");
        g_state.tunnel = "refused";
        g_state.error = "公開通道服務的主機金鑰已變更，為了安全已停止連線。";
    };
    events.on_drop = tunnel_dropped;
    std::string error;
    std::uint64_t before = address_serial();
    g_ssh = start_ssh_tunnel(port, service, events, error);
    if (!g_ssh) {
        log_error("[WEB] the ssh tunnel could not be started: " + error, "web");
        set_tunnel("refused", "無法啟動公開通道：" + error);
        return;
    }
    // The address may also come later; the monitor takes it whenever it arrives.
    wait_for_address(before, wait_sec);
}

void refresh_web_urls_async() {
    std::lock_guard lock(g_async_mu);
    g_closed = false;                       // a start of the console opens public access again after a close
    if (g_async.joinable()) g_async.join(); // the refresh thread never takes this lock
    g_async = std::thread([] { refresh_web_urls(); });
}

void close_public_access() {
    g_closed = true;
    {
        std::lock_guard lock(g_state_mu);
        g_cancel_wait = true;
    }
    g_state_cv.notify_all();
    {
        std::lock_guard lock(g_async_mu);
        if (g_async.joinable()) g_async.join();
    }
    {
        std::lock_guard refresh(g_refresh_mu);
        stop_clients_locked();
    }
    set_tunnel("off", "");
}

} // namespace dz::web
