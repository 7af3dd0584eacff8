// The camera library's context, with the callbacks that show its errors and status texts.
#pragma once
#include <gphoto2/gphoto2-context.h>

// A new context whose error and status texts go to standard error.
GPContext *sample_create_context();

void ctx_error_func(GPContext *context, const char *text, void *data);
void ctx_status_func(GPContext *context, const char *text, void *data);
