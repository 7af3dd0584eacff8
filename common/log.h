// Append logs and status files: the box's only writers of both.
#pragma once
#include <cstddef>

// Every program formats a message in a buffer of this size before logging it.
inline constexpr std::size_t kMessageSize = 512;
// An append log found larger than this before a write is emptied first.
inline constexpr unsigned long long kLogCap = 10485760;

// What a program prints on standard output for what it logs; fixed per program.
struct EchoForm {
  bool log_out2_prefixed;  // log_out2 prints "log_out:%s" when set, "%s" when not
  bool log_out_echoes;     // log_out prints "log_out:%s", and "write freedisk" on a change
};

// Each program that logs defines its own form once, in its decision unit (main's is
// watcher.cpp): the unit tests link that unit without the program's entry and still log
// as the program does.
extern const EchoForm kProgramEchoForm;

// Appends `message` (mode "a+") or replaces the file with it (mode "w").
void log_out2(const char *path, const char *message, const char *mode);
// Writes a status code ("600\n") unless the file already begins with its three digits.
void log_out(const char *path, const char *code);

// The same writers with the echo form given, so one test binary can check every form.
void log_out2_as(const EchoForm &form, const char *path, const char *message, const char *mode);
void log_out_as(const EchoForm &form, const char *path, const char *code);
