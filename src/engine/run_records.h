// The records of one run: one per input file, per input stream and per
// output stream. They live from the start of the transcode to its end and
// own everything they hold; destroying them frees the run's resources.
#pragma once

#include "engine/av_ptr.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace tavelo {

struct InputFileRec {
  bool at_end = false;
  int first_stream = 0; // index in the input-stream table of the file's stream 0
  int stream_count = 0;
  bool read_since_restart = false; // a packet was read since the last restart (loop_input)
};

struct InputStreamRec {
  int in_file = 0;
  int stream_in_file = 0;
  AVStream *stream = nullptr;
  AVCodecContext *dec = nullptr; // owned by the engine's input_decoders
  bool discarded = true;
  bool needs_decoding = false;
  bool rate_emulation = false;
  int64_t wall_start = 0; // microseconds, for rate emulation
  int64_t frames_read = 0;
  int64_t predicted_pts = AV_NOPTS_VALUE; // microseconds
  int64_t current_pts = 0;                // microseconds
  bool at_start = true;
  std::vector<int64_t> copy_pts_window; // copy: the last presentation times, smallest first
  float quality = 0;                    // quality of the last decoded picture (lambda)
  FramePtr decoded;                     // what the decoder gives, reused for every frame
  FramePtr filtered;                    // what the filter graph gives, reused likewise

  // Audio: the gain that brings the sound to the asked loudness, in dB.
  double loudness_gain_db = 0;
  bool loudness_measured = false;
  bool loudness_limited = false; // the gain needs a limiter to keep the peaks down
  FramePtr graph_input;          // audio: the format the filter graph was made for

  // The filter graph fed by this stream (vfilters for pictures; afilters and
  // the loudness gain for sound).
  FilterGraphPtr filter_graph;
  AVFilterContext *filter_src = nullptr;
  AVFilterContext *filter_out = nullptr;
};

struct PassLogCloser {
  void operator()(FILE *f) const;
};
using PassLogPtr = std::unique_ptr<FILE, PassLogCloser>;

// What the encoder reported about the last packet it made.
struct CodedFrameInfo {
  int quality = 0; // lambda; quantiser = quality / FF_QP2LAMBDA
  char picture_type = '?';
  bool key_frame = false;
  uint64_t error[3] = {0, 0, 0}; // squared error per plane (with PSNR on)
};

struct OutputStreamRec {
  int out_file = 0;
  int stream_in_file = 0;
  int source = 0; // index in the input-stream table
  AVStream *stream = nullptr;
  AVCodecContext *enc = nullptr; // owned by the engine's output_streams
  bool needs_encoding = false;
  bool encoder_open = false;
  int64_t frames_written = 0;
  int64_t packets_written = 0; // packets handed to the muxer
  InputStreamRec *sync_source = nullptr;
  int64_t sync_pts = 0;         // video: frames; audio: samples at the encoder's rate
  double clock_shift = 0;       // seconds taken off the source's times after clock jumps
  int64_t last_end_ts = 0;      // end of the last written packet, stream time base
  bool any_written = false;     // a packet has been written (for stream copy start)
  bool lead_in_checked = false; // audio: a late start has been filled with silence
  int64_t last_copy_dts = 0;    // copy: the decoding time of the last packet written
  int64_t subtitle_clear_pts = AV_NOPTS_VALUE; // DVB: when the shown page comes down
  CodedFrameInfo coded;

  // Video.
  bool rescale_needed = false;
  FramePtr scaled_picture;
  FramePtr encoder_picture; // a reference to the picture being encoded, reused
  FramePtr last_picture;    // the newest picture encoded: what a gap repeats
  SwsPtr scaler;
  int scaled_source_height = 0;
  bool crop_enabled = false;
  int crop_top = 0, crop_left = 0;
  bool pad_enabled = false;
  int pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;

  // Audio.
  bool audio_resample_needed = false;
  SwrPtr resampler;
  FramePtr resampler_input; // format, rate and layout the resampler was made for
  AudioFifoPtr audio_fifo;  // samples in the encoder's format, waiting for a frame

  // Reused for every packet and audio frame of the stream.
  PacketPtr scratch_packet;
  FramePtr converted_audio;                  // resampler output
  FramePtr encoder_frame;                    // one encoder frame taken from the FIFO
  std::vector<const uint8_t *> audio_planes; // where the samples of a block start

  PassLogPtr pass_log_file;
  std::vector<BsfPtr> bitstream_filters;
};

struct RunRecords {
  std::vector<InputFileRec> files;
  std::vector<InputStreamRec> input_streams;
  std::vector<OutputStreamRec> output_streams;
};

} // namespace tavelo
