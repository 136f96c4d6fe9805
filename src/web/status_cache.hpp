#pragma once
// The status answer as the console polls it. Every open page (and every other client) polls the status, and
// building it reads several stores, so concurrent and back-to-back polls share one answer that is at most
// `max_age_sec` old. A change made through this server clears it at once, so a client reads what it has
// just done; while one caller refreshes an answer that has only aged, the others are given the previous
// answer instead of waiting or building their own.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace dz::web {

class StatusCache {
  public:
    using Builder = std::function<std::string()>;
    StatusCache(Builder build, double max_age_sec);

    std::string body();
    void invalidate();

  private:
    Builder build_;
    double max_age_;
    std::mutex mu_;
    std::string body_;
    std::uint64_t generation_ = 1; // bumped by invalidate()
    std::uint64_t built_generation_ = 0;
    double built_at_ = 0.0;
    int refreshing_ = 0;
};

} // namespace dz::web
