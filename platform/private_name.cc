#include "platform/private_name.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

namespace zorvek {

std::string make_private_name() {
  static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device() ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  // SplitMix64 over the seed and a counter: a different name on each call.
  uint64_t mix = seed + (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ULL;
  mix = (mix ^ (mix >> 30)) * 0xBF58476D1CE4E5B9ULL;
  mix = (mix ^ (mix >> 27)) * 0x94D049BB133111EBULL;
  mix ^= mix >> 31;
  std::string name = PRIVATE_NAME_PREFIX;
  for (int i = 0; i < 6; ++i, mix /= 36) name += DIGITS[mix % 36];
  return name;
}

bool is_private_name(const std::string& name) {
  return name.compare(0, std::strlen(PRIVATE_NAME_PREFIX), PRIVATE_NAME_PREFIX) == 0;
}

}  // namespace zorvek
