// Reading and checking the start list into the supervisor's table, all or nothing.
#include "start_list.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "paths.h"

const EchoForm kProgramEchoForm{/*log_out2_prefixed=*/true, /*log_out_echoes=*/false};

proc_entry m_proc_list[kMaxEntries];
int m_total_child = 0;
char log_buf[kMessageSize];

namespace {

// The program path runs from the first "/" to the first newline, carriage return, tab or
// space: what stands before it is skipped and what follows it is dropped, so programs are
// started without arguments and the list has no comment syntax.
void program_path(const char *line, char *out, std::size_t out_size) {
  const char *start = std::strchr(line, '/');
  std::size_t length = start != nullptr ? std::strcspn(start, "\n\r\t ") : 0;
  if (length >= out_size) length = out_size - 1;
  if (length > 0) std::memcpy(out, start, length);
  out[length] = '\0';
}

// Reads one line as fgets does, at most `size` - 1 bytes up to and with its newline, and
// returns how many bytes it took: a zero byte would hide the rest of the line from strlen.
std::size_t read_line(FILE *list, char *line, std::size_t size) {
  std::size_t taken = 0;
  while (taken + 1 < size) {
    const int c = std::getc(list);
    if (c == EOF) break;
    line[taken++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[taken] = '\0';
  return taken;
}

// Takes line `index` of `taken` bytes into the table; false when it refuses the whole list.
bool take_line(int index, char *line, std::size_t taken, const char *list_path,
               const char *log_path) {
  // The table has no room for a 129th line; refusing keeps a cut list from being started.
  if (index >= kMaxEntries) {
    std::snprintf(log_buf, sizeof log_buf, "too many lines : %s\n", list_path);
    log_out2(log_path, log_buf, "a+");
    return false;
  }
  // A line that holds a zero byte is no text; it is refused as a line too long is, or its
  // hidden rest would be read as a line of its own.
  if (taken >= kLineLimit || std::memchr(line, '\0', taken) != nullptr) {
    line[kLineLimit] = '\0';
    std::snprintf(log_buf, sizeof log_buf, "line too long : %s\n", line);
    log_out2(log_path, log_buf, "a+");
    return false;
  }
  proc_entry &entry = m_proc_list[index];
  program_path(line, entry.path, sizeof entry.path);
  std::snprintf(log_buf, sizeof log_buf, "check [%s]\n", entry.path);
  log_out2(log_path, log_buf, "a+");
  if (access(entry.path, X_OK) != 0) {
    // The line goes out as read, line end included.
    std::snprintf(log_buf, sizeof log_buf, "file not exist : %s\n", line);
    log_out2(log_path, log_buf, "a+");
    return false;
  }
  m_total_child++;
  return true;
}

}  // namespace

void read_start_list(const char *list_path, const char *log_path) {
  FILE *list = std::fopen(list_path, "re");
  if (list == nullptr) {
    std::printf("%s can not open", list_path);
    return;
  }
  char line[kLineSize];
  for (int index = 0;; index++) {
    std::memset(line, 0, sizeof line);
    const std::size_t taken = read_line(list, line, sizeof line);
    // A failed read would fail again: the list is not known whole, so none of it counts.
    if (std::ferror(list)) {
      std::fprintf(stderr, "read %s: %s\n", list_path, std::strerror(errno));
      m_total_child = 0;
      break;
    }
    if (taken == 0) break;
    if (!take_line(index, line, taken, list_path, log_path)) {
      m_total_child = 0;
      break;
    }
    // A last line without newline is taken like the others and ends the list.
    if (std::feof(list)) break;
  }
  std::fclose(list);
}

void get_check_config(const char *list_path) {
  read_start_list(list_path, kStartupLog);
}
