/*
 * Keeps one process-wide 64-bit Mersenne Twister, seeded once from `std::random_device` on first
 * use. It sits behind a mutex, so every draw, reseed and shuffle is serialised across threads, and
 * a reseed makes all later draws and shuffles repeat.
 */
#include "providers/random_source.hpp"

#include <algorithm>
#include <mutex>
#include <random>

namespace dz::providers {

namespace {

struct Source {
    std::mutex mu;
    std::mt19937_64 engine{std::random_device{}()};
};

Source& source() {
    static Source s;
    return s;
}

} // namespace

void seed_provider_random(std::uint64_t seed) {
    std::lock_guard lock(source().mu);
    source().engine.seed(seed);
}

std::size_t random_index(std::size_t n) {
    std::lock_guard lock(source().mu);
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(source().engine);
}

double random_unit() {
    std::lock_guard lock(source().mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(source().engine);
}

void shuffle_strings(std::vector<std::string>& items) {
    std::lock_guard lock(source().mu);
    std::shuffle(items.begin(), items.end(), source().engine);
}

} // namespace dz::providers
