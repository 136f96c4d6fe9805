/*
 * Keeps two registries of named sessions, one for shells and one for Python, guarded by one lock
 * and keyed by session id. An empty id means the default id of that kind. get_or_create_session
 * returns the live session or replaces a dead one, starting the child outside the lock. The other
 * functions take entries, or copies of them, out under the lock and work on the sessions after
 * releasing it. Python sessions are bootstrapped with a wait that defaults to 20 s and is changed
 * through set_python_bootstrap_wait.
 */
#include "exec/sessions.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "exec/python_session.hpp"
#include "platform/process.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

namespace dz::exec {

namespace {

using Registry = std::map<std::string, std::shared_ptr<ManagedProcessSession>>;

std::mutex PROCESS_SESSION_LOCK;
Registry COMMAND_SESSIONS;
Registry PYTHON_SESSIONS;
// Atomic so that set_python_bootstrap_wait and session starts may run on different threads.
std::atomic<double> g_bootstrap_wait{20.0};

Registry& registry(SessionKind kind) {
    return kind == SessionKind::shell ? COMMAND_SESSIONS : PYTHON_SESSIONS;
}

std::string default_id(SessionKind kind) {
    return kind == SessionKind::shell ? DEFAULT_COMMAND_SESSION : DEFAULT_PYTHON_SESSION;
}

std::shared_ptr<ManagedProcessSession> start_session(SessionKind kind, std::string& error) {
    platform::SpawnOptions so;
    so.cwd = base_dir();
    if (kind == SessionKind::shell) {
        // Started with --noprofile and --norc, so no profile or rc file changes the session's
        // state.
        so.argv = {platform::program_path("bash"), "--noprofile", "--norc"};
        // A non-interactive bash would source $BASH_ENV at start-up; the session starts clean.
        so.env = {{"BASH_ENV", ""}, {"ENV", ""}};
        return ManagedProcessSession::start("shell", so, error);
    }
    std::string py = platform::program_path("python3");
    if (py.empty() || !std::filesystem::exists(py)) {
        error = "python not found";
        return nullptr;
    }
    // -i makes python read statements from stdin as a REPL, -u unbuffers its output and -q
    // suppresses the banner. An empty PYTHONSTARTUP keeps any startup file from running.
    so.argv = {py, "-i", "-u", "-q"};
    so.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUNBUFFERED", "1"}, {"PYTHONSTARTUP", ""}};
    auto s = ManagedProcessSession::start("python", so, error);
    if (!s) {
        // Any spawn failure is reported as "python not found", replacing the text that start
        // wrote.
        error = "python not found";
        return nullptr;
    }
    // Registered whether or not the ready line arrives in time.
    bootstrap_python_session(*s, g_bootstrap_wait.load());
    return s;
}

} // namespace

std::shared_ptr<ManagedProcessSession> get_or_create_session(SessionKind kind, const std::string& session_id,
                                                             std::string& error) {
    const std::string id = session_id.empty() ? default_id(kind) : session_id;
    std::shared_ptr<ManagedProcessSession> stale;
    {
        std::lock_guard lk(PROCESS_SESSION_LOCK);
        auto& reg = registry(kind);
        if (auto it = reg.find(id); it != reg.end()) {
            // A live session is returned while the lock is still held.
            if (it->second->alive()) return it->second;
            stale = std::move(it->second);
            reg.erase(it);
        }
    }
    // The dead session is released after the lock. Its destructor kills the child and joins the
    // reader, which would otherwise stall every registry user.
    stale.reset();
    // Started outside the lock: a Python bootstrap may take seconds and must not stall other sessions.
    auto fresh = start_session(kind, error);
    if (!fresh) return nullptr;
    std::lock_guard lk(PROCESS_SESSION_LOCK);
    // operator[] creates an empty slot when the id is missing.
    auto& slot = registry(kind)[id];
    // If another caller registered a live session meanwhile, that session is kept and the new
    // child is closed. Otherwise the new session takes the slot, replacing any dead one.
    if (slot && slot->alive()) {
        fresh->close(); // another request created it meanwhile
        return slot;
    }
    slot = fresh;
    return fresh;
}

OpResult close_process_session(SessionKind kind, const std::string& session_id) {
    // The id is trimmed, and an empty id is refused here rather than mapped to the default.
    std::string id = trim(session_id);
    if (id.empty()) return OpResult::failure("session_id required");
    std::shared_ptr<ManagedProcessSession> s;
    {
        std::lock_guard lk(PROCESS_SESSION_LOCK);
        auto& reg = registry(kind);
        auto it = reg.find(id);
        if (it == reg.end()) return OpResult::failure("session not found: " + id);
        s = std::move(it->second);
        reg.erase(it);
    }
    // The child is asked to exit only after the registry lock is released.
    s->close();
    return OpResult::success(Json{{"session_id", id}, {"closed", true}});
}

Json session_counts() {
    Registry shells, pythons;
    {
        // Copied: a session's own state is checked without holding the registry lock.
        std::lock_guard lk(PROCESS_SESSION_LOCK);
        shells = COMMAND_SESSIONS;
        pythons = PYTHON_SESSIONS;
    }
    auto count = [](const Registry& reg) {
        int n = 0;
        for (const auto& [id, s] : reg)
            if (s->alive()) ++n;
        return n;
    };
    // Shells and Python sessions are counted separately; a dead entry still in a registry is not
    // counted.
    return Json{{"shell", count(shells)}, {"python", count(pythons)}};
}

void close_all_sessions() {
    Registry shells, pythons;
    {
        std::lock_guard lk(PROCESS_SESSION_LOCK);
        // Swapping empties both registries in one locked step. The sessions are closed afterwards,
        // and each is destroyed once its last holder lets go.
        shells.swap(COMMAND_SESSIONS);
        pythons.swap(PYTHON_SESSIONS);
    }
    for (auto* reg : {&shells, &pythons})
        for (auto& [id, s] : *reg)
            s->close();
}

void set_python_bootstrap_wait(double seconds) {
    g_bootstrap_wait = seconds;
}

} // namespace dz::exec
