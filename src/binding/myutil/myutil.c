/*
 * Exports thin wrappers, under my_ names, over the C run-time's formatted output, file streams,
 * tokenizing and string-to-number conversion, so they can be looked up by name once the library is
 * opened at run time. Each wrapper passes its arguments straight through and returns the callee's
 * result unchanged. The variadic ones gather their arguments into a va_list for the v- form.
 */
#include "myutil.h"

#include <stdlib.h>
#include <string.h>

/* Default visibility keeps these symbols exported even when the build hides symbols by default, so
   a run-time lookup finds them. */
#define MYUTIL_EXPORT __attribute__((visibility("default")))

MYUTIL_EXPORT int my_vsprintf(char *buffer, const char *format, va_list args) {
  return vsprintf(buffer, format, args);
}

MYUTIL_EXPORT int my_fprintf(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vfprintf(stream, format, args);
  va_end(args);
  return n;
}

MYUTIL_EXPORT int my_snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

MYUTIL_EXPORT FILE *my_fopen(const char *path, const char *mode) { return fopen(path, mode); }
MYUTIL_EXPORT long my_ftell(FILE *stream) { return ftell(stream); }

MYUTIL_EXPORT size_t my_fread(void *buffer, size_t size, size_t count, FILE *stream) {
  return fread(buffer, size, count, stream);
}

MYUTIL_EXPORT size_t my_fwrite(const void *buffer, size_t size, size_t count, FILE *stream) {
  return fwrite(buffer, size, count, stream);
}

MYUTIL_EXPORT int my_fseek(FILE *stream, long offset, int origin) {
  return fseek(stream, offset, origin);
}

MYUTIL_EXPORT int my_fclose(FILE *stream) { return fclose(stream); }

/* Re-entrant per thread: several tasks may split plug-in arguments at once. */
MYUTIL_EXPORT char *my_strtok(char *text, const char *delimiters) {
  /* The saved position is per thread: a split continues only from the same thread's next call with
     a null text. */
  static __thread char *saved;
  return strtok_r(text, delimiters, &saved);
}

MYUTIL_EXPORT long my_strtol(const char *text, char **end, int base) {
  return strtol(text, end, base);
}

MYUTIL_EXPORT double my_strtod(const char *text, char **end) { return strtod(text, end); }
