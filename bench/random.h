#pragma once
// Seeded pseudo-random numbers for the benchmarks' weights: splitmix64, the same values
// on every machine for a given seed.

#include <cstdint>

namespace velmo::bench {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high].
  int in(int low, int high) { return low + int(next() % uint64_t(high - low + 1)); }

 private:
  uint64_t state_;
};

}  // namespace velmo::bench
