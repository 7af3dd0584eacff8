// The start list of the supervisor: its table of programs and the reading that fills it.
#pragma once
#include <sys/types.h>

#include <cstddef>

#include "log.h"

// Room in the table; a list that names more programs is refused.
inline constexpr int kMaxEntries = 128;
inline constexpr std::size_t kEntryPathSize = 256;
// One read takes at most kLineSize - 1 characters of a line, its newline when it fits.
inline constexpr std::size_t kLineSize = 256;
// A line counted with its line end must be shorter than this.
inline constexpr std::size_t kLineLimit = 250;

struct proc_entry {
  pid_t pid;    // the running process, 0 while none is recorded
  int started;  // 1 once a process has been started for the entry
  char path[kEntryPathSize];
};

// Entries 0 to m_total_child - 1 are the accepted lines of the list, in order.
extern proc_entry m_proc_list[kMaxEntries];
extern int m_total_child;
// Every message of the supervisor is formatted here before it is logged.
extern char log_buf[kMessageSize];

// Reads the list at `list_path` into the table, logging to `log_path`; the outcome is
// m_total_child, 0 when the list is missing, empty or refused.
void read_start_list(const char *list_path, const char *log_path);
// The same, logging to the start-up log.
void get_check_config(const char *list_path);
