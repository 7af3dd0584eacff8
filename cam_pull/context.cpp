// The camera library's context, with the callbacks that show its errors and status texts.
#include "context.h"

#include <cstdio>

void ctx_error_func(GPContext *, const char *text, void *) {
  std::fprintf(stderr, "\n*** Contexterror ***              \n%s\n", text);
  std::fflush(stderr);
}

void ctx_status_func(GPContext *, const char *text, void *) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

GPContext *sample_create_context() {
  GPContext *context = gp_context_new();
  gp_context_set_error_func(context, ctx_error_func, nullptr);
  gp_context_set_status_func(context, ctx_status_func, nullptr);
  return context;
}
