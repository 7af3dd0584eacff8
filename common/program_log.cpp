// log_out2 and log_out in the echo form of the program they are linked into.
#include "log.h"

void log_out2(const char *path, const char *message, const char *mode) {
  log_out2_as(kProgramEchoForm, path, message, mode);
}

void log_out(const char *path, const char *code) {
  log_out_as(kProgramEchoForm, path, code);
}
