#pragma once
// The random source behind key choice and shuffled provider orders; seedable so tests can repeat an order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dz::providers {

void seed_provider_random(std::uint64_t seed);
std::size_t random_index(std::size_t n); // uniform in [0, n); n must be > 0
double random_unit();                    // uniform in [0, 1)
void shuffle_strings(std::vector<std::string>& items);

} // namespace dz::providers
