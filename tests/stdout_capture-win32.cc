/*
 * Sends the process's standard output handle to a fresh temporary file until take() puts the saved
 * handle back and reads that file from its start. The destructor calls take() if no caller did,
 * then closes the file, which the system deletes on close because of FILE_FLAG_DELETE_ON_CLOSE.
 */
#include "tests/stdout_capture.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "tests/test_support.h"

namespace zorvek::testing {

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  wchar_t directory[MAX_PATH];
  wchar_t name[MAX_PATH];
  if (GetTempPathW(MAX_PATH, directory) == 0 || GetTempFileNameW(directory, L"out", 0, name) == 0) {
    std::abort();
  }
  capture_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (capture_ == INVALID_HANDLE_VALUE) std::abort();
  saved_ = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, capture_);
}

std::string read_from_start(void* file) {
  std::string bytes;
  LARGE_INTEGER start = {};
  SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
  char chunk[65536];
  DWORD n;
  while (ReadFile(file, chunk, sizeof chunk, &n, nullptr) && n > 0) bytes.append(chunk, n);
  return bytes;
}

std::string StdoutCapture::take() {
  std::fflush(stdout);
  SetStdHandle(STD_OUTPUT_HANDLE, saved_);
  taken_ = true;
  // The bytes go through text_output before they are returned, so the text's CR LF line ends come
  // back as LF.
  return text_output(read_from_start(capture_));
}

StdoutCapture::~StdoutCapture() {
  if (!taken_) take();
  CloseHandle(capture_);
}

}  // namespace zorvek::testing
