// Random listings for differential tests and fuzz seeds: bytes that hit
// every line class, every kind of line end and the limits, from a seed.
#ifndef ZORVEK_TESTS_RANDOM_LISTING_H_
#define ZORVEK_TESTS_RANDOM_LISTING_H_

#include <cstdint>
#include <string>

namespace zorvek::testing {

class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // 0 to n - 1.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }

 private:
  uint64_t state_;
};

// A listing of up to about `lines` lines.
std::string random_listing(SplitMix& random, int lines);

}  // namespace zorvek::testing

#endif  // ZORVEK_TESTS_RANDOM_LISTING_H_
