#include "providers/local_detection.hpp"

#include "core/regex.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/clock.hpp"
#include "core/deferred_writes.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "providers/provider_table.hpp"

#include <mutex>
#include <optional>

namespace dz::providers {

namespace {

struct DetectionState {
    std::mutex mu;
    LocalRoots roots;
    double checked_at = 0.0;
    bool has_round = false;
    unsigned generation = 0; // bumped when the roots change, so a probe of the old roots is not stored
    Json providers = Json::object();
};

DetectionState& state() {
    static DetectionState s;
    return s;
}

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

Json probe_result(const std::string& provider, const std::string& root,
                  const std::vector<std::string>& names) {
    Json models = Json::array();
    for (const auto& n : names) {
        if (models.size() >= 12) break;
        models.push_back(n);
    }
    return Json{{"provider", provider},
                {"base_url", root},
                {"model", names.empty() ? std::string() : names.front()},
                {"models", models},
                {"available", true}};
}

// A probe answers the model names, or nothing when the server is absent (any status but 200, a network
// error or unreadable JSON).
// Whether a loopback address in `url` refuses connections: nothing listens, so there is no server to ask and
// the HTTP client need not even be loaded. Other hosts (and anything unclear) are left to the HTTP probe.
bool loopback_port_closed(const std::string& url) {
    static const Regex loopback(R"(^https?://(127\.0\.0\.1|localhost)(?::(\d{1,5}))?(?:/|$))", Regex::icase);
    auto m = loopback.search(url);
    if (!m) return false;
    int port = m->has(2) ? std::stoi(m->str(2)) : (starts_with_icase(url, "https") ? 443 : 80);
    if (port <= 0 || port > 65535) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused =
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

std::optional<std::vector<std::string>> probe(const std::string& url, const char* list_key, double timeout) {
    if (loopback_port_closed(url)) return std::nullopt;
    auto resp = http::get(url, {}, timeout);
    if (!resp.ok || resp.status != 200) return std::nullopt;
    auto doc = parse_json(resp.body);
    if (!doc || !doc->is_object()) return std::nullopt;
    std::vector<std::string> names;
    const Json* items = json_get(*doc, list_key);
    if (items && items->is_array()) {
        for (const auto& item : *items) {
            std::string name;
            if (std::string_view(list_key) == "data") {
                name = json_str(item, "id");
            } else {
                name = json_str(item, "name");
                if (trim(name).empty()) name = json_str(item, "model");
            }
            name = trim(name);
            if (!name.empty()) names.push_back(name);
        }
    }
    return names;
}

thread_local int t_probes_withheld = 0;

} // namespace

LocalProbesWithheld::LocalProbesWithheld() {
    ++t_probes_withheld;
}

LocalProbesWithheld::~LocalProbesWithheld() {
    --t_probes_withheld;
}

void set_local_detection_roots(const LocalRoots& roots) {
    std::lock_guard lock(state().mu);
    state().roots = roots;
    ++state().generation;
    state().has_round = false;
    state().checked_at = 0.0;
    state().providers = Json::object();
}

LocalRoots local_detection_roots() {
    std::lock_guard lock(state().mu);
    return state().roots;
}

void reset_local_detection_cache() {
    std::lock_guard lock(state().mu);
    ++state().generation;
    state().has_round = false;
    state().checked_at = 0.0;
    state().providers = Json::object();
}

Json detect_local_chat_providers(bool force) {
    LocalRoots roots;
    unsigned generation = 0;
    {
        std::lock_guard lock(state().mu);
        const double now = dz::clock().epoch_seconds();
        if (!force && state().has_round && now - state().checked_at < LOCAL_DETECTION_TTL &&
            now >= state().checked_at)
            return state().providers;
        if (t_probes_withheld > 0) return state().providers; // empty before any round

        roots = state().roots;
        generation = state().generation;
    }
    // Probing happens outside the lock: a second thread probing at the same moment only repeats the probe.
    // It may wait for seconds, so the request's held-back writes go first.
    flush_deferred_state_writes();
    Json found = Json::object();
    const std::string openai_root = strip_trailing_slashes(roots.openai_root);
    if (auto names = probe(openai_root + "/models", "data", roots.timeout_sec))
        found["local_openai"] = probe_result("local_openai", openai_root, *names);
    const std::string ollama_root = strip_trailing_slashes(roots.ollama_root);
    if (auto names = probe(ollama_root + "/api/tags", "models", roots.timeout_sec))
        found["ollama"] = probe_result("ollama", ollama_root, *names);

    std::lock_guard lock(state().mu);
    if (generation != state().generation) return found;
    state().providers = found;
    state().checked_at = dz::clock().epoch_seconds();
    state().has_round = true;
    return found;
}

Json local_detection_result(const std::string& provider) {
    Json all = detect_local_chat_providers(false);
    const Json* entry = json_get(all, provider);
    return entry ? *entry : Json();
}

double local_detection_checked_at() {
    std::lock_guard lock(state().mu);
    return state().checked_at;
}

} // namespace dz::providers
