// The capped append-log writer and the status-file writer.
#include "log.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

void log_out2_as(const EchoForm &form, const char *path, const char *message, const char *mode) {
  std::printf(form.log_out2_prefixed ? "log_out:%s" : "%s", message);

  // No size means no file yet: create it, so that mode "w" below also finds one.
  unsigned long long size = 0;
  struct stat st;
  if (stat(path, &st) == 0) {
    size = static_cast<unsigned long long>(st.st_size);
  } else if (FILE *created = std::fopen(path, "ae")) {
    std::fclose(created);
  }
  // Tested before the write, so a log may pass the cap by the one message written now.
  if (size > kLogCap) {
    if (FILE *emptied = std::fopen(path, "we")) std::fclose(emptied);
  }

  char open_mode[8];
  std::snprintf(open_mode, sizeof open_mode, "%se", mode);  // close-on-exec
  FILE *log = std::fopen(path, open_mode);
  if (log == nullptr) return;
  std::fputs(message, log);
  std::fclose(log);
}

static void replace_status(const EchoForm &form, const char *path, const char *code, bool changed) {
  FILE *status = std::fopen(path, "we");
  if (status == nullptr) return;
  if (changed && form.log_out_echoes) std::printf("write freedisk\n");
  std::fputs(code, status);
  std::fclose(status);
}

void log_out_as(const EchoForm &form, const char *path, const char *code) {
  if (form.log_out_echoes) std::printf("log_out:%s", code);

  FILE *status = std::fopen(path, "re");
  if (status == nullptr) {
    replace_status(form, path, code, false);
    return;
  }
  char first_line[128] = {};
  if (std::fgets(first_line, sizeof first_line, status) == nullptr) first_line[0] = '\0';
  std::fclose(status);
  // Only the first three characters count: the code's digits.
  if (std::strncmp(first_line, code, 3) == 0) return;
  replace_status(form, path, code, true);
}
