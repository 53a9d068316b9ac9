/*
 * Holds the two process-wide mutexes, each a function-local static made on first use, the deleter
 * that frees a codec context under the engine lock, and the frame and packet makers, which throw
 * FFMpegException instead of returning null.
 */
#include "engine/av_ptr.h"

#include "engine/engine_lock.h"
#include "engine/ffmpeg_exception.h"

namespace tavelo {

std::mutex &engine_lock() {
  static std::mutex lock;
  return lock;
}

std::mutex &post_hook_lock() {
  static std::mutex lock;
  return lock;
}

void CodecContextDeleter::operator()(AVCodecContext *c) const {
  std::lock_guard lock(engine_lock());
  lav::av_freep(&c->stats_in); // the two-pass statistics we handed the encoder
  lav::avcodec_free_context(&c);
}

FramePtr make_frame() {
  FramePtr frame(lav::av_frame_alloc());
  if (!frame) throw FFMpegException("Could not allocate frame");
  return frame;
}

PacketPtr make_packet() {
  PacketPtr packet(lav::av_packet_alloc());
  if (!packet) throw FFMpegException("Could not allocate packet");
  return packet;
}

} // namespace tavelo
