#pragma once
// One replaceable function that an upper layer installs at start-up and a lower one calls: installing and
// taking a copy are guarded, and the call itself runs outside the guard.
#include <mutex>
#include <utility>

namespace dz {

template <class Fn> class HookSlot {
  public:
    void set(Fn fn) {
        std::lock_guard lock(mu_);
        fn_ = std::move(fn);
    }
    Fn get() const {
        std::lock_guard lock(mu_);
        return fn_;
    }

  private:
    mutable std::mutex mu_;
    Fn fn_;
};

} // namespace dz
