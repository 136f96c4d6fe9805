/*
 * Counts the DeferredStateWrites scopes open on each thread and keeps one process-wide list of
 * store flush functions. The outermost scope's destructor runs every registered flush, and
 * flush_deferred_state_writes can run them while a scope is still open.
 */
#include "core/deferred_writes.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace dz {

namespace {

// Nesting depth on this thread; only the destructor that sees depth 1 flushes, so inner scopes
// never write early.
thread_local int t_depth = 0;

std::mutex g_writers_mu;
std::vector<void (*)()>& writers() {
    static std::vector<void (*)()> list;
    return list;
}

} // namespace

DeferredStateWrites::DeferredStateWrites() {
    ++t_depth;
}

DeferredStateWrites::~DeferredStateWrites() {
    if (t_depth == 1) {
        try {
            flush_deferred_state_writes();
        } catch (...) {
            // the stores log their own write failures; an unwinding request is not stopped by them
        }
    }
    --t_depth;
}

bool state_writes_deferred() {
    return t_depth > 0;
}

void flush_deferred_state_writes() {
    std::vector<void (*)()> list;
    {
        std::lock_guard lock(g_writers_mu);
        // The list is copied under the lock and run outside it, because a flush that registers a
        // writer would otherwise deadlock on the non-recursive mutex.
        list = writers();
    }
    for (auto flush : list)
        flush();
}

void register_deferred_state_writer(void (*flush)()) {
    std::lock_guard lock(g_writers_mu);
    if (std::find(writers().begin(), writers().end(), flush) == writers().end()) writers().push_back(flush);
}

} // namespace dz
