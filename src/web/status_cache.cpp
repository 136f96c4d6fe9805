/*
 * Caches the built status text under a mutex. invalidate bumps a generation counter, and a
 * refreshing count lets one caller rebuild while the others reuse body_.
 */
#include "web/status_cache.hpp"

#include "core/clock.hpp"

namespace dz::web {

StatusCache::StatusCache(Builder build, double max_age_sec)
    : build_(std::move(build)), max_age_(max_age_sec) {}

std::string StatusCache::body() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mu_);
        const double now = clock().monotonic_seconds();
        if (built_generation_ == generation_) {
            // The kept answer is returned while it is younger than max_age_ or while another
            // caller is already rebuilding it. After invalidate() the generations differ, and
            // every caller builds anew.
            if (now - built_at_ < max_age_ || refreshing_ > 0) return body_;
        }
        generation = generation_;
        ++refreshing_;
    }
    const double started = clock().monotonic_seconds();
    std::string fresh;
    try {
        fresh = build_();
    } catch (...) {
        std::lock_guard lock(mu_);
        --refreshing_;
        throw;
    }
    std::lock_guard lock(mu_);
    --refreshing_;
    // An answer built before a later change, or older than one already kept, is not kept.
    if (generation == generation_ && (built_generation_ != generation || started >= built_at_)) {
        body_ = fresh;
        built_at_ = started;
        built_generation_ = generation;
    }
    return fresh;
}

void StatusCache::invalidate() {
    std::lock_guard lock(mu_);
    ++generation_;
}

} // namespace dz::web
