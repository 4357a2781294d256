/*
 * Computes the expected sorted file from raw listing bytes. model_lines splits at LF as the reader
 * stores lines. model_sort copies head and separator lines as stored text plus CR LF and gathers
 * each entry with its following lines as a byte range. sorted_block stable-sorts those ranges by
 * key and copies them out raw at every separator and at the end.
 */
#include "tests/listing_model.h"

#include <algorithm>

namespace zorvek::testing {

std::vector<ModelLine> model_lines(const std::string& data, size_t capacity) {
  std::vector<ModelLine> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    ModelLine line{"", 0};
    while (pos < data.size()) {
      const char byte = data[pos++];
      ++line.consumed;
      if (byte == '\n') break;
      // A lone CR neither ends a line nor is stored, and bytes past capacity - 1 are counted but
      // dropped: capacity 4 on "ab\rcde\n" stores "abc" and consumes 7.
      if (byte != '\r' && line.stored.size() + 1 < capacity) line.stored += byte;
    }
    lines.push_back(line);
  }
  return lines;
}

namespace {

struct Record {
  std::string key;
  size_t start;
  size_t end;  // one past the last byte
};

// The text of a stored line up to its first NUL.
std::string text_of(const std::string& stored) { return stored.substr(0, stored.find('\0')); }

std::string key_of(const std::string& text) {
  std::string key;
  for (unsigned char byte : text) {
    // Bytes compare unsigned, so high bytes stay in the key, which ends at 12 bytes or at the
    // first space or control byte.
    if (byte <= 0x20 || key.size() == 12) break;
    key += static_cast<char>(byte);
  }
  return key;
}

std::string sorted_block(std::vector<Record> records, const std::string& data) {
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.key < b.key; });
  std::string out;
  bool line_open = false;
  for (const Record& record : records) {
    if (record.end == record.start) continue;
    if (line_open) out += "\r\n";
    out += data.substr(record.start, record.end - record.start);
    // Only the data's last record can lack an LF; if it sorts earlier, CR LF keeps it off the
    // next, so "b\na" gives "a\r\nb\n".
    line_open = data[record.end - 1] != '\n';
  }
  return out;
}

}  // namespace

ModelSort model_sort(const std::string& data) {
  ModelSort result{false, ""};
  std::vector<Record> block;  // the last one is the open record
  bool open = false;
  size_t pos = 0;
  for (const ModelLine& line : model_lines(data, 1024)) {
    const size_t end = pos + static_cast<size_t>(line.consumed);
    const std::string text = text_of(line.stored);
    const unsigned char first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    const bool blank_led = first == 0 || first == ' ' || first == '\t';
    const bool marked = first == '+' || first == '>';
    // Before the first entry, blank-led and marked lines, all-space separators included, are head
    // lines.
    if (!open && (blank_led || marked)) {
      result.output += text + "\r\n";
    } else if (blank_led && text.find_first_not_of(' ') == std::string::npos) {
      block.back().end = pos;
      result.output += sorted_block(block, data);
      result.output += text + "\r\n";
      // Lines between a separator and the next entry extend this keyless record, which the stable
      // sort keeps first.
      block = {Record{"", end, end}};
    } else if (!blank_led && !marked) {
      if (open) {
        if (block.size() == 4096) {
          result.too_many_entries = true;
          return result;
        }
        block.back().end = pos;
      }
      block.push_back(Record{key_of(text), pos, pos});
      open = true;
    }
    pos = end;
  }
  if (open) {
    block.back().end = data.size();
    result.output += sorted_block(block, data);
  }
  return result;
}

}  // namespace zorvek::testing
