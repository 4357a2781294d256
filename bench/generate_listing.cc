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
// Shapes that stress one path each (BYTES SEED as above):
//   bigblocks       blocks of 4095 entries of about 3 KB (12 MB, three
//                   input windows) in random key order
//   bigblocks-sorted  the same, each block in key order
//   tinyblocks      blocks of one entry each
//   longhead        a head of BYTES, then one small block
//   continuations   entries of 50 to 400 continuation lines
//   separators      one entry, then nothing but empty lines
//   cr              the blocks listing with CR alone as its line end, so
//                   that the whole file is one line
//   ties            keys that agree in their first 8 bytes (of 12)
//   onelineblocks   blocks of one entry each, a 12-byte line (10 key
//                   bytes and CR LF), millions of blocks
//   shortcontinuations  blocks of 50 to 150 entries of 2,000 to 10,000
//                   continuation lines of 3 bytes each (LF line ends)
//   tieblocks       blocks of 4,095 one-line entries whose keys agree in
//                   their first 8 bytes and take 16 values in all
//
// The same arguments give the same bytes on every machine: the generator
// uses its own PRNG, not the standard library's distributions.
#include <algorithm>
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

// Writes the shape `mode` until `bytes` are written (or the head's end),
// counting into `written`. False for an unknown mode.
bool put_shape(const std::string& mode, uint64_t bytes, Random& random, uint64_t& written) {
  auto out = [&](const std::string& text) {
    put(text);
    written += text.size();
  };
  if (mode == "bigblocks" || mode == "bigblocks-sorted") {
    constexpr int ENTRIES = 4095;
    int keys[ENTRIES];
    for (int i = 0; i < ENTRIES; ++i) keys[i] = i;
    // `out` counts into `written`, out of the loop's sight.
    for (int block = 0;; ++block) {
      if (written >= bytes) break;
      if (block > 0) out("\r\n");
      if (mode == "bigblocks") {
        for (int i = ENTRIES - 1; i > 0; --i) {
          const int j = random.between(0, i);
          const int k = keys[i];
          keys[i] = keys[j];
          keys[j] = k;
        }
      }
      for (int i = 0; i < ENTRIES; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "R%07d%04d", keys[i], block);
        std::string text = name;
        text += "  ";
        fill_to(text, static_cast<size_t>(random.between(58, 118)), random);
        std::string more = "   ";
        fill_to(more, static_cast<size_t>(random.between(2800, 3000)), random);
        out(text + more);
      }
    }
  } else if (mode == "tinyblocks") {
    while (written < bytes) out(entry(random, true) + "\r\n");
  } else if (mode == "longhead") {
    while (written < bytes) {
      std::string line = random.between(0, 1) ? "  " : "+ ";
      fill_to(line, static_cast<size_t>(random.between(40, 120)), random);
      out(line);
    }
    for (int i = 0; i < 100; ++i) out(entry(random, false));
  } else if (mode == "continuations") {
    while (written < bytes) {
      const int entries = random.between(1800, 2200);
      for (int i = 0; i < entries && written < bytes; ++i) {
        std::string text = entry(random, true);
        const int lines = random.between(50, 400);
        for (int l = 0; l < lines; ++l) {
          std::string more = "\t|";
          fill_to(more, static_cast<size_t>(random.between(30, 80)), random);
          text += more;
        }
        out(text);
      }
      out("\r\n");
    }
  } else if (mode == "separators") {
    out(entry(random, true));
    const std::string empty(65536, '\n');
    while (written < bytes) out(empty);
  } else if (mode == "cr") {
    while (written < bytes) {
      std::string text = entry(random, random.between(0, 1));
      for (char& c : text) {
        if (c == '\n') c = '\r';
      }
      text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
      out(text + "\r");
    }
  } else if (mode == "ties") {
    while (written < bytes) {
      const int entries = random.between(1800, 2200);
      for (int i = 0; i < entries && written < bytes; ++i) {
        std::string text = entry(random, false);
        std::memcpy(&text[0], "TIESAME", 7);
        text[7] = "AB"[random.between(0, 1)];
        out(text);
      }
      out("\r\n");
    }
  } else if (mode == "onelineblocks") {
    std::string text = "0123456789\r\n\r\n";
    while (written < bytes) {
      for (int i = 0; i < 10; ++i) text[static_cast<size_t>(i)] = KEY_BYTES[random.between(0, 63)];
      out(text);
    }
  } else if (mode == "shortcontinuations") {
    // Led by a tab, "+", ">" or a space, then one more byte.
    static const char* const LINES[] = {"\ta\n", "+b\n", ">c\n", " d\n"};
    while (written < bytes) {
      const int entries = random.between(50, 150);
      for (int i = 0; i < entries && written < bytes; ++i) {
        std::string text = key(random) + "\n";
        const int lines = random.between(2000, 10000);
        for (int l = 0; l < lines; ++l) text += LINES[random.between(0, 3)];
        out(text);
      }
      out("\n");
    }
  } else if (mode == "tieblocks") {
    while (written < bytes) {
      for (int i = 0; i < 4095; ++i) {
        std::string text = "TIESAME_";
        for (int b = 0; b < 4; ++b) text += "AB"[random.between(0, 1)];
        text += ' ';
        fill_to(text, static_cast<size_t>(random.between(58, 118)), random);
        out(text);
      }
      out("\r\n");
    }
  } else {
    return false;
  }
  return true;
}

int usage() {
  std::fputs(
      "usage: zorvek_generate MODE BYTES SEED | oneblock SEED\n"
      "  MODE: blocks plain bigentry bigblocks bigblocks-sorted tinyblocks longhead\n"
      "        continuations separators cr ties onelineblocks shortcontinuations\n"
      "        tieblocks\n",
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
  } else if (!put_shape(mode, bytes, random, written)) {
    return usage();
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
