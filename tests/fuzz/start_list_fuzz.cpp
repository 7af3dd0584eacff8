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

  // The list is all or nothing: warden starts every line of it or none.
  const char *text = reinterpret_cast<const char *>(data);
  int lines = 0;
  for (std::size_t i = 0; i < size; i++) {
    if (text[i] == '\n') lines++;
  }
  if (size > 0 && text[size - 1] != '\n') lines++;
  require(m_total_child == 0 || m_total_child == lines, "every line of the list or none is taken");

  // warden starts entries 0 to m_total_child - 1 by their paths, without arguments: entry i
  // is a whole word of line i that begins with a slash.
  const char *line = text;
  for (int i = 0; i < m_total_child; i++) {
    const char *end = static_cast<const char *>(std::memchr(line, '\n', size - (line - text)));
    const std::size_t line_size = end ? static_cast<std::size_t>(end - line) : size - (line - text);
    const char *path = m_proc_list[i].path;
    require(std::memchr(path, '\0', kEntryPathSize) != nullptr, "an entry's path is terminated");
    require(path[0] == '/', "an accepted entry's path begins with a slash");
    const std::size_t path_size = std::strlen(path);
    require(std::strpbrk(path, " \t\r\n") == nullptr, "a path holds no blank or line end");
    const void *found = memmem(line, line_size, path, path_size);
    require(found != nullptr, "an entry's path is taken from its own line");
    const char *after = static_cast<const char *>(found) + path_size;
    require(after == line + line_size || std::strchr(" \t\r", *after) != nullptr,
            "an entry's path is the whole word of its line");
    line = end ? end + 1 : text + size;
  }
  return 0;
}
