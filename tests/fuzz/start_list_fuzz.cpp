// Fuzz target: warden reading its start list, here a file that holds the input.
#include <cstring>

#include "fuzz_support.h"
#include "start_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static MemoryFile list("startconfig.brv");
  static MemoryFile log("startup.log");
  list.hold(data, size);
  log.hold(nullptr, 0);

  // As warden's main does before it reads the list.
  std::memset(m_proc_list, 0, sizeof m_proc_list);
  m_total_child = 0;
  read_start_list(list.path(), log.path());

  // warden starts entries 0 to m_total_child - 1 by their paths.
  require(m_total_child >= 0 && m_total_child <= kMaxEntries, "the count fits the table");
  for (int i = 0; i < m_total_child; i++) {
    const char *path = m_proc_list[i].path;
    require(std::memchr(path, '\0', kEntryPathSize) != nullptr, "an entry's path is terminated");
    require(path[0] == '/', "an accepted entry's path begins with a slash");
  }
  return 0;
}
