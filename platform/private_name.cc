#include "platform/private_name.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

namespace zorvek {
namespace {

constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// A seed from the system's random source, or from the clock where that
// cannot be had (it may fail, or need memory that is not there).
uint64_t seed_once() {
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    seed ^= (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
  }
  return seed;
}

}  // namespace

PrivateName make_private_name() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = seed_once();
  // SplitMix64 over the seed and a counter: a different name on each call.
  uint64_t mix = seed + (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ULL;
  mix = (mix ^ (mix >> 30)) * 0xBF58476D1CE4E5B9ULL;
  mix = (mix ^ (mix >> 27)) * 0x94D049BB133111EBULL;
  mix ^= mix >> 31;
  PrivateName name;
  std::memcpy(name.text, PRIVATE_NAME_PREFIX, sizeof PRIVATE_NAME_PREFIX - 1);
  char* letter = name.text + sizeof PRIVATE_NAME_PREFIX - 1;
  for (size_t i = 0; i < PRIVATE_NAME_LETTERS; ++i, mix /= 36) *letter++ = DIGITS[mix % 36];
  *letter = '\0';
  return name;
}

bool is_private_name(const char* name) {
  const size_t prefix = sizeof PRIVATE_NAME_PREFIX - 1;
  if (std::strncmp(name, PRIVATE_NAME_PREFIX, prefix) != 0) return false;
  const char* letters = name + prefix;
  for (size_t i = 0; i < PRIVATE_NAME_LETTERS; ++i) {
    const char c = letters[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return letters[PRIVATE_NAME_LETTERS] == '\0';
}

}  // namespace zorvek
