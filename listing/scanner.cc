#include "listing/scanner.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "cli/messages.h"
#include "listing/line_reader.h"

namespace zorvek {
namespace {

RunStatus report_read_error(const InputStream& input) {
  print_formatted(MSG_READ_ERROR, input.name().c_str());
  return RUN_FAILED;
}

RunStatus report_write_error() {
  print_line(MSG_WRITE_ERROR);
  return RUN_FAILED;
}

// A head or separator line goes out as the reader delivered it, then CR LF.
RunStatus write_through(OutputStream& output, const char* line) {
  return output.write_line(line) == 0 ? RUN_OK : report_write_error();
}

}  // namespace

bool is_blank_line(const char* line) {
  while (*line == ' ') ++line;
  return *line == '\0';
}

void extract_entry_key(const char* line, unsigned char key[KEY_LENGTH + 1]) {
  std::memset(key, 0, KEY_LENGTH + 1);
  for (int i = 0; i < KEY_LENGTH; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte <= 0x20) break;
    key[i] = byte;
  }
}

int compare_entry_keys(const EntryRecord& a, const EntryRecord& b) {
  return std::memcmp(a.key, b.key, sizeof a.key);
}

RunStatus flush_block(EntryTable& table, int count, InputStream& input, OutputStream& output) {
  // Records lie in the input in the order they were opened, so their start
  // offsets break ties in input order and the sort is stable.
  std::sort(table.records, table.records + count, [](const EntryRecord& a, const EntryRecord& b) {
    const int order = compare_entry_keys(a, b);
    return order != 0 ? order < 0 : a.start < b.start;
  });
  return copy_entry_ranges(output, input, table, count);
}

RunStatus copy_entry_ranges(OutputStream& output, InputStream& input, const EntryTable& table,
                            int count) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[COPY_CHUNK_SIZE]);
  if (!buffer) {
    print_line(MSG_NO_MEMORY_COPY);
    return RUN_FAILED;
  }
  const int64_t resume_at = input.position();
  bool line_left_open = false;
  for (int i = 0; i < count; ++i) {
    const EntryRecord& record = table.records[i];
    int64_t length = record.end - record.start + 1;
    if (length <= 0) continue;
    if (line_left_open) output.write("\r\n", 2);
    input.seek(record.start);
    while (length > 0) {
      const size_t n = length < static_cast<int64_t>(COPY_CHUNK_SIZE)
                           ? static_cast<size_t>(length)
                           : COPY_CHUNK_SIZE;
      // Fewer bytes than scanned means a read error, or the file shrank.
      if (input.read(buffer.get(), n) != n) return report_read_error(input);
      output.write(buffer.get(), n);
      length -= static_cast<int64_t>(n);
      line_left_open = buffer[n - 1] != '\n';
    }
  }
  input.seek(resume_at);
  return output.failed() ? report_write_error() : RUN_OK;
}

RunStatus scan_listing(EntryTable& table, InputStream& input, OutputStream& output) {
  RunStatus status = RUN_OK;
  EntryRecord* const records = table.records;
  int count = 0;       // closed records of the current block
  bool open = false;   // records[count] is the open record
  int64_t line_start = 0;
  char line[LINE_BUFFER_SIZE];

  while (status == RUN_OK) {
    if (read_listing_line(input, line, LINE_BUFFER_SIZE) == 0) break;
    if (input.failed()) break;
    const auto first = static_cast<unsigned char>(line[0]);
    const bool blank_led = first == '\0' || first == ' ' || first == '\t';
    const bool marked = first == '+' || first == '>';
    if (!open && (blank_led || marked)) {
      status = write_through(output, line);  // a head line
    } else if (blank_led && is_blank_line(line)) {
      // A separator: flush the block, write the separator, and reopen slot
      // 0 behind it. The reopened record has the empty key, so lines before
      // the next entry line (a heading, say) stay at the top of their block.
      records[count].end = line_start - 1;
      ++count;
      status = flush_block(table, count, input, output);
      if (output.write_line(line) != 0 && status == RUN_OK) status = report_write_error();
      count = 0;
      records[0].start = input.position();
      std::memset(records[0].key, 0, sizeof records[0].key);
      input.retain_from(records[0].start);
    } else if (!blank_led && !marked) {
      // An entry line.
      if (open && count + 1 >= MAX_ENTRIES) {
        print_formatted(MSG_TOO_MANY_ENTRIES, MAX_ENTRIES);
        status = RUN_FAILED;
        break;
      }
      if (open) {
        records[count].end = line_start - 1;
        ++count;
      } else {
        input.retain_from(line_start);
        open = true;
      }
      records[count].start = line_start;
      extract_entry_key(line, records[count].key);
    }
    // Anything else continues the open record.
    line_start = input.position();
  }
  if (input.failed() && status == RUN_OK) return report_read_error(input);
  if (status != RUN_OK) return status;
  if (open) {
    records[count].end = input.position() - 1;
    ++count;
  }
  return flush_block(table, count, input, output);
}

}  // namespace zorvek
