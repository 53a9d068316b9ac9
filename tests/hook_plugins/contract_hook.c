/* Test plug-in written from the plug-in contract alone, in C and without
 * Tavelo's header: Process takes the context, the picture as one record of
 * four plane pointers and four 32-bit line sizes, the pixel format, width,
 * height and pts. It keeps what its last call received and marks the first
 * sample of the first plane, so a test can see that it reached the picture. */
#include <stdint.h>

#define EXPORTED __attribute__((visibility("default")))

typedef struct Picture {
  uint8_t *data[4];
  int32_t linesize[4];
} Picture;

enum { contract_mark = 0xA5 };

static int32_t calls;
static int64_t received[8]; /* pix_fmt, width, height, pts, linesize[0..3] */
static uint8_t *planes[4];

EXPORTED void Process(void *context, Picture *picture, int32_t pix_fmt, int32_t width,
                      int32_t height, int64_t pts) {
  (void)context;
  ++calls;
  received[0] = pix_fmt;
  received[1] = width;
  received[2] = height;
  received[3] = pts;
  for (int i = 0; i < 4; ++i) {
    received[4 + i] = picture->linesize[i];
    planes[i] = picture->data[i];
  }
  if (picture->data[0]) picture->data[0][0] = contract_mark;
}

EXPORTED int32_t contract_calls(void) { return calls; }

/* 0 pix_fmt, 1 width, 2 height, 3 pts, 4 .. 7 the line sizes. */
EXPORTED int64_t contract_received(int32_t which) { return received[which]; }

EXPORTED uint8_t *contract_plane(int32_t index) { return planes[index]; }
