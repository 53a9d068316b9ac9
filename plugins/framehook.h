/*
 * Tavelo frame-hook plug-in interface.
 *
 * A frame hook is a shared library that Tavelo loads when a task is given the
 * option vhook. The library exports up to three functions with C linkage:
 *
 *   Configure  optional  called once per vhook option, before the run
 *   Process    required  called for every decoded video picture
 *   Release    optional  called once per successful Configure, after the run
 *
 * The option value names the library and its arguments. When the value
 * contains a "|" it is split at "|" only (so words may contain blanks, as a
 * library path may), otherwise at blanks; runs of separators count as one.
 * At most FRAMEHOOK_MAX_ARGS words are taken.
 *
 *   -vhook "/opt/hooks/libtavelo_drawbox.so 10 10 64 32 red"
 *   -vhook "/opt/my hooks/libtavelo_framelog.so|/tmp/frame log.txt"
 *
 * The library is loaded once per process for each distinct first word (the
 * name is used unchanged) and is never unloaded. Its own dependencies are
 * found through its RUNPATH (link it with -Wl,-rpath,'$ORIGIN' to find
 * libraries beside it). Every vhook option makes a new hook with its own
 * context, even when the library is already loaded.
 *
 * A plug-in uses no media library: a picture arrives as one record of plane
 * pointers and line sizes, with the pixel format number of libavutil's enum
 * AVPixelFormat (the header <libavutil/pixfmt.h> may be included for its
 * constants alone). The header is C and C++.
 *
 * Threads: the hooks of one task run on that task's worker thread, one call
 * at a time. Several tasks may run at once, each with its own contexts of the
 * same library, so a plug-in keeps its state in its context, not in globals.
 */
#ifndef TAVELO_FRAMEHOOK_H
#define TAVELO_FRAMEHOOK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FRAMEHOOK_EXPORT __attribute__((visibility("default")))
#else
#define FRAMEHOOK_EXPORT
#endif

/* The size of the argument array handed to Configure. */
#define FRAMEHOOK_MAX_ARGS 64

/* Results of Configure. Zero is success; any other value refuses the hook
 * and fails the task with "Failed to add video hook function: <value>". */
#define FRAMEHOOK_OK 0
#define FRAMEHOOK_BAD_ARGUMENTS 1 /* unknown, missing or out-of-range words */
#define FRAMEHOOK_NO_MEMORY 2
#define FRAMEHOOK_IO_ERROR 3 /* a file named by the arguments cannot be used */

/*
 * Configure(context, argc, argv, last_index)
 *
 *   context     where the plug-in stores its own context pointer; it starts
 *               as NULL and is handed to Process and Release unchanged.
 *   argc        number of words, 1 to FRAMEHOOK_MAX_ARGS.
 *   argv        argv[0] is the library name exactly as given in the option,
 *               argv[1] .. argv[argc - 1] are the arguments. When argc is
 *               below FRAMEHOOK_MAX_ARGS, argv[argc] is NULL.
 *   last_index  the last valid index of argv (FRAMEHOOK_MAX_ARGS - 1).
 *
 * The array and the strings are valid only during the call: copy what you
 * keep. Return FRAMEHOOK_OK, or a non-zero result after freeing whatever was
 * allocated (Release is not called for a hook whose Configure failed).
 *
 * A library without Configure is accepted only when the option names no
 * arguments (argc == 1); its Process then receives a NULL context.
 */
FRAMEHOOK_EXPORT int32_t Configure(void **context, int32_t argc, char *argv[], int32_t last_index);

/*
 * The picture handed to Process: up to four planes in the layout of the
 * pixel format (unused planes are NULL) and, for each, the bytes from one
 * row to the next. A line size may exceed the bytes of a row.
 */
typedef struct FrameHookPicture {
  uint8_t *data[4];
  int32_t linesize[4];
} FrameHookPicture;

/*
 * Process(context, picture, pix_fmt, width, height, pts)
 *
 *   picture  the picture; its samples may be changed in place within
 *            width x height. The record and the planes are valid only during
 *            the call: do not keep the pointers.
 *   pix_fmt  an enum AVPixelFormat value.
 *   pts      presentation time in microseconds, or INT64_MIN
 *            (AV_NOPTS_VALUE) when unknown.
 *
 * A plug-in that does not understand pix_fmt leaves the picture alone.
 */
FRAMEHOOK_EXPORT void Process(void *context, FrameHookPicture *picture, int32_t pix_fmt,
                              int32_t width, int32_t height, int64_t pts);

/* Release(context): frees the context when the task's hooks are released. */
FRAMEHOOK_EXPORT void Release(void *context);

#ifdef __cplusplus
}
#endif

#endif /* TAVELO_FRAMEHOOK_H */
