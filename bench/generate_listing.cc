// Writes a deterministic listing for benchmarks to standard output.
//
//   zorvek_generate blocks BYTES SEED   a head, then blocks of about 2000
//                                       entries of 60 to 120 bytes, about 30 %
//                                       of them with a continuation line
//   zorvek_generate plain BYTES SEED    the same blocks, every entry one line
//   zorvek_generate oneblock SEED       one block of 4096 one-line entries
//   zorvek_generate bigentry BYTES SEED one entry whose continuation lines
//                                       make up BYTES
//
// The same arguments give the same bytes on every machine: the generator
// uses its own PRNG, not the standard library's distributions.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number from low to high, both included.
  int between(int low, int high) {
    return low + static_cast<int>(next() % static_cast<uint64_t>(high - low + 1));
  }

 private:
  uint64_t state_;
};

const char KEY_BYTES[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char* const WORDS[] = {"archive", "utility", "version", "update", "game", "editor",
                             "source", "C", "with", "for", "the", "disk", "files", "text",
                             "fast", "small", "new", "old", "patch", "docs", "BASIC", "ASM",
                             "library", "driver", "tool", "menu", "shell", "print", "sort"};

std::string key(Random& random) {
  std::string text;
  const int length = random.between(3, 12);
  for (int i = 0; i < length; ++i) text += KEY_BYTES[random.between(0, 63)];
  return text;
}

// Words after `text` until it is `length` bytes long, then CR LF.
void fill_to(std::string& text, size_t length, Random& random) {
  while (text.size() < length) {
    text += ' ';
    text += WORDS[random.between(0, sizeof WORDS / sizeof *WORDS - 1)];
  }
  text.resize(length);
  text += "\r\n";
}

std::string entry(Random& random, bool one_line) {
  std::string line = key(random);
  line.resize(13, ' ');
  fill_to(line, static_cast<size_t>(random.between(58, 118)), random);
  if (!one_line && random.between(1, 10) <= 3) {
    std::string more = "             |";
    fill_to(more, static_cast<size_t>(random.between(40, 100)), random);
    line += more;
  }
  return line;
}

void put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int usage() {
  std::fputs(
      "usage: zorvek_generate blocks BYTES SEED | plain BYTES SEED | oneblock SEED |"
      " bigentry BYTES SEED\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const bool sized = mode != "oneblock";
  if (argc != (sized ? 4 : 3)) return usage();
  const uint64_t bytes = sized ? std::strtoull(argv[2], nullptr, 10) : 0;
  Random random(std::strtoull(argv[sized ? 3 : 2], nullptr, 10));
  std::string head = "  Benchmark listing (" + mode + ")\r\n  ====================\r\n\r\n";
  put(head);
  uint64_t written = head.size();
  if (mode == "blocks" || mode == "plain") {
    while (written < bytes) {
      const int entries = random.between(1800, 2200);
      for (int i = 0; i < entries && written < bytes; ++i) {
        std::string text = entry(random, mode == "plain");
        put(text);
        written += text.size();
      }
      put("\r\n");
      written += 2;
    }
  } else if (mode == "oneblock") {
    for (int i = 0; i < 4096; ++i) put(entry(random, true));
  } else if (mode == "bigentry") {
    put(entry(random, true));
    std::string line;
    while (written < bytes) {
      line = "   ";
      fill_to(line, static_cast<size_t>(random.between(40, 100)), random);
      put(line);
      written += line.size();
    }
  } else {
    return usage();
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
