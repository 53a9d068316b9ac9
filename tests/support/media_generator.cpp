/*
 * Writes small test clips from a ClipSpec and reads media files back so that tests can check what
 * a conversion produced. write_clip checks the spec, opens an Output, builds one StreamSource per
 * stream (video, each audio track, subtitles, cover art), tags the file, writes the header, then
 * keeps asking the source whose next unit is earliest to write it, so packets reach the muxer
 * roughly in time order; finally it drains every source and writes the trailer. Each video frame
 * carries its index as a 16-bit mark drawn in two bands, which read_frame_mark recovers from
 * decoded pictures, even scaled ones. The reading functions reopen a file, decode the first stream
 * of one type and reduce it to marks, times, audio statistics, loudness, subtitle lines or tags.
 * Opening codecs and finding stream info happen under engine_lock.
 */
#include "support/media_generator.h"

#include "engine/av_ptr.h"
#include "engine/engine_lock.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace tavelo::test {
namespace {

// ---------------------------------------------------------------------------
// Errors

std::string error_text(int error) {
  // av_strerror returns a negative value when it has no text for the code; the number itself is
  // reported then.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (lav::av_strerror(error, text, sizeof text) < 0) return "error " + std::to_string(error);
  return text;
}

// Returns a non-negative result unchanged, so calls that yield a size or count (encoded subtitle
// bytes, converted samples) can be checked and used in one expression; any negative code becomes a
// runtime_error carrying the library's message.
int check(int result, const std::string &what) {
  if (result < 0) throw std::runtime_error(what + ": " + error_text(result));
  return result;
}

// Turns a null result into a runtime_error with the given text and otherwise passes the pointer
// through, so allocations can be wrapped inline.
template <typename T> T *require(T *pointer, const std::string &what) {
  if (!pointer) throw std::runtime_error(what);
  return pointer;
}

// ---------------------------------------------------------------------------
// The frame mark
//
// Two bands of 20 cells each span the picture's width; each band is a
// fifteenth of its height, and together they sit in the middle (rows 7 and 8
// of 15). A band starts with a white and a black cell and ends with a black and
// a white one; the 16 cells between hold the bits of n, most significant
// first, white for 1 in the upper band and inverted in the lower. All
// positions are fractions of the picture, so a scaled copy reads the same.

constexpr int mark_bits = 16;
// Fixed white/black cells at both ends of each band; read_mark checks them, so a picture without a
// mark is rejected rather than read as some number.
constexpr int guard_cells = 2;
// 16 bit cells plus 2 guards at each end: 20 cells across the width.
constexpr int band_cells = mark_bits + 2 * guard_cells;
// Each band is 1/15 of the height; rows 7 and 8 of 15 put the pair in the middle.
constexpr int band_rows = 15;
constexpr int first_band_row = 7;
// Limited-range luma extremes; the reader's threshold of 128 sits between them.
constexpr uint8_t white_level = 235;
constexpr uint8_t black_level = 16;

// Half-open: x1 and y1 are one past the last pixel.
struct Rect {
  int x0, y0, x1, y1;
};

// Each edge is a whole multiple times the size divided once, so neighbouring cells share edges
// with no gap or overlap. Example for 640x480: cell 3 spans x 96..128, and band 0 (row 7) spans y
// 224..256.
Rect cell_rect(int band, int cell, int width, int height) {
  const int row = first_band_row + band;
  return {cell * width / band_cells, row * height / band_rows, (cell + 1) * width / band_cells,
          (row + 1) * height / band_rows};
}

// True for luma rows inside either band; for height 480 that is y 224 to 287.
bool in_bands(int y, int height) {
  return y >= first_band_row * height / band_rows && y < (first_band_row + 2) * height / band_rows;
}

// Guards: cell 0 white, cell 1 black, cell 18 black, cell 19 white. Cell c holds bit 15 - (c - 2),
// so cell 2 is the top bit. Example n = 5 (binary 101): in band 0 cells 15 and 17 are white and
// the other bit cells black; band 1 is the reverse.
bool cell_is_white(int band, int cell, int n) {
  if (cell < guard_cells) return cell == 0;
  if (cell >= guard_cells + mark_bits) return cell == band_cells - 1;
  const bool bit = (n >> (mark_bits - 1 - (cell - guard_cells))) & 1;
  return bit == (band == 0);
}

// An 8-bit luma plane to read the mark from.
struct LumaView {
  // Top-left luma sample.
  const uint8_t *data;
  // Bytes from one row to the next; may exceed width.
  int linesize;
  int width;
  int height;
};

// Whether the centre of the cell (its middle half both ways) is bright.
bool cell_reads_white(const LumaView &luma, const Rect &cell) {
  // Only the middle half of the cell is averaged because scaling and compression blur its edges.
  // The max() keeps at least one row and column, so a cell 2 or 3 pixels wide still samples one
  // pixel.
  const int w = cell.x1 - cell.x0, h = cell.y1 - cell.y0;
  const int x0 = cell.x0 + w / 4, x1 = std::max(x0 + 1, cell.x1 - w / 4);
  const int y0 = cell.y0 + h / 4, y1 = std::max(y0 + 1, cell.y1 - h / 4);
  // The cell reads white when its mean is above 128; comparing the sum with 128 times the pixel
  // count avoids a division.
  long sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      sum += luma.data[static_cast<ptrdiff_t>(y) * luma.linesize + x];
  return sum > 128L * (x1 - x0) * (y1 - y0);
}

// First builds n from the 16 bit cells of the upper band, then checks all 40 cells, guards and the
// inverted lower band included, against the pattern n would draw. Any disagreement returns -1, so
// noise or a missing mark never yields a wrong index; valid results lie in 0..65535.
int read_mark(const LumaView &luma) {
  int n = 0;
  for (int cell = guard_cells; cell < guard_cells + mark_bits; ++cell)
    n = (n << 1) | (cell_reads_white(luma, cell_rect(0, cell, luma.width, luma.height)) ? 1 : 0);
  for (int band = 0; band < 2; ++band)
    for (int cell = 0; cell < band_cells; ++cell)
      if (cell_reads_white(luma, cell_rect(band, cell, luma.width, luma.height)) !=
          cell_is_white(band, cell, n))
        return -1;
  return n;
}

const AVPixFmtDescriptor *pixel_format_descriptor(int format) {
  return lav::av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
}

// Accepts formats whose first component is luma stored one byte per pixel at the start of plane 0,
// so data[0] can be read directly as a LumaView. RGB, palette, bitstream, hardware, float and
// Bayer formats are excluded because their first component is not such a luma byte.
bool has_planar_8bit_luma(const AVPixFmtDescriptor *desc) {
  constexpr uint64_t excluded = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL |
                                AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                                AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER;
  const AVComponentDescriptor &luma = desc->comp[0];
  return !(desc->flags & excluded) && luma.plane == 0 && luma.step == 1 && luma.depth == 8 &&
         luma.offset == 0 && luma.shift == 0;
}

// Every component in its own 8-bit plane: the formats the picture is drawn in.
bool is_drawable(const AVPixFmtDescriptor *desc) {
  // Stricter than the luma test: component i must sit alone in plane i at 8 bits, because
  // paint_background writes planes 1 and 2 as chroma and the last component as alpha. A null
  // descriptor counts as not drawable.
  if (!desc || !has_planar_8bit_luma(desc)) return false;
  for (int i = 0; i < desc->nb_components; ++i)
    if (desc->comp[i].plane != i || desc->comp[i].step != 1 || desc->comp[i].depth != 8)
      return false;
  return true;
}

// For formats whose luma cannot be read in place: converts the whole picture to 8-bit gray at the
// same size. Returns null when no scaler exists for the format; throws when the gray buffer cannot
// be allocated.
FramePtr to_gray(const AVFrame *frame) {
  SwsPtr scaler(lav::sws_getContext(
      frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
      frame->height, AV_PIX_FMT_GRAY8, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler) return nullptr;
  FramePtr gray = make_frame();
  gray->format = AV_PIX_FMT_GRAY8;
  gray->width = frame->width;
  gray->height = frame->height;
  check(lav::av_frame_get_buffer(gray.get(), 0), "Could not allocate a picture");
  lav::sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, gray->data,
                 gray->linesize);
  return gray;
}

// ---------------------------------------------------------------------------
// The test picture

using PixelValue = std::function<uint8_t(int x, int y)>;

// Writes width x height samples of one plane through the callback; rows are found through
// linesize, so padding bytes past the width stay untouched.
void paint_plane(AVFrame *frame, int plane, int width, int height, const PixelValue &value) {
  for (int y = 0; y < height; ++y) {
    uint8_t *row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
    for (int x = 0; x < width; ++x)
      row[x] = value(x, y);
  }
}

// A slowly moving background, so that the encoders see motion; the chroma
// is neutral behind the mark.
void paint_background(AVFrame *frame, const AVPixFmtDescriptor *desc, int n) {
  // Luma is a diagonal ramp 48 + (x + y/2 + 4n) mod 160, so it stays within 48..207, inside the
  // mark's black and white levels, and shifts by 4 per frame. Example: pixel (0,0) is 48 in frame
  // 0 and 52 in frame 1.
  const int w = frame->width, h = frame->height;
  paint_plane(frame, 0, w, h, [n](int x, int y) { return 48 + (x + y / 2 + 4 * n) % 160; });
  // Chroma planes are the luma size shifted down and rounded up: width 641 with log2_chroma_w 1
  // gives 321 samples.
  const int cw = AV_CEIL_RSHIFT(w, desc->log2_chroma_w);
  const int ch = AV_CEIL_RSHIFT(h, desc->log2_chroma_h);
  const int shift = desc->log2_chroma_h;
  // The chroma row is shifted back to a luma row before the band test, since in_bands works in
  // luma rows. In the bands chroma is 128, so the mark has no colour; elsewhere it varies over
  // 112..143.
  auto chroma = [h, shift](int offset) {
    return [h, shift, offset](int x, int y) -> uint8_t {
      if (in_bands(y << shift, h)) return 128;
      return 112 + (x + y + offset) % 32;
    };
  };
  // Gray formats have fewer than 3 components and get no chroma planes.
  if (desc->nb_components >= 3) {
    paint_plane(frame, 1, cw, ch, chroma(2 * n));
    paint_plane(frame, 2, cw, ch, chroma(16 + n));
  }
  // Alpha is the last component and is made fully opaque over the whole picture.
  if (desc->flags & AV_PIX_FMT_FLAG_ALPHA)
    paint_plane(frame, desc->nb_components - 1, w, h, [](int, int) { return 255; });
}

// Overwrites only the luma plane, one memset per row of each cell, after the background so the
// mark sits on top of it.
void paint_mark(AVFrame *frame, int n) {
  for (int band = 0; band < 2; ++band)
    for (int cell = 0; cell < band_cells; ++cell) {
      const Rect r = cell_rect(band, cell, frame->width, frame->height);
      const uint8_t level = cell_is_white(band, cell, n) ? white_level : black_level;
      for (int y = r.y0; y < r.y1; ++y)
        std::memset(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0] + r.x0, level,
                    r.x1 - r.x0);
    }
}

// ---------------------------------------------------------------------------
// Encoders

const AVCodec *find_encoder(const std::string &name) {
  return require(lav::avcodec_find_encoder_by_name(name.c_str()), "Encoder not found: " + name);
}

CodecContextPtr allocate_context(const AVCodec *codec) {
  return CodecContextPtr(
      require(lav::avcodec_alloc_context3(codec), "Could not allocate a codec context"));
}

// avcodec_open2 runs under the engine lock; the lock is released before a failure is turned into
// an exception.
void open_codec(AVCodecContext *context, const AVCodec *codec, Dictionary &options,
                const std::string &what) {
  int result;
  {
    std::lock_guard lock(engine_lock());
    result = lav::avcodec_open2(context, codec, options.address());
  }
  check(result, "Could not open " + what);
}

// An explicit format in the spec wins; otherwise the codec's first listed format, or YUV420P when
// it lists none.
AVPixelFormat encoder_pixel_format(const ClipSpec &spec, const AVCodec *codec) {
  if (spec.pixel_format != AV_PIX_FMT_NONE) return spec.pixel_format;
  return codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
}

// Same order as for pictures, with S16 as the last resort.
AVSampleFormat encoder_sample_format(const ClipSpec &spec, const AVCodec *codec) {
  if (spec.sample_format != AV_SAMPLE_FMT_NONE) return spec.sample_format;
  return codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
}

// libx264 decides on B-frames adaptively and may use none on a short clip;
// with adaptation off it uses as many as max_b_frames allows.
void set_video_quality(AVCodecContext *context, const ClipSpec &spec, Dictionary &options) {
  const bool x264 = spec.video_codec == "libx264";
  if (x264) {
    options.set("preset", "veryfast");
    options.set("x264-params", "b-adapt=0");
  }
  if (spec.video_bit_rate > 0) {
    context->bit_rate = spec.video_bit_rate;
  } else if (x264) {
    options.set("crf", "20");
  } else {
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * 3;
  }
}

// The time base is the inverse of the frame rate, so frame pts simply count frames: at 25/1 the
// base is 1/25 and frame 7 has pts 7. Encoding is kept on one thread.
CodecContextPtr open_video_encoder(const ClipSpec &spec, bool global_header) {
  const AVCodec *codec = find_encoder(spec.video_codec);
  CodecContextPtr context = allocate_context(codec);
  context->width = spec.width;
  context->height = spec.height;
  context->pix_fmt = encoder_pixel_format(spec, codec);
  context->time_base = av_inv_q(spec.frame_rate);
  context->framerate = spec.frame_rate;
  context->gop_size = spec.gop_size;
  context->max_b_frames = spec.max_b_frames;
  context->thread_count = 1;
  // Containers that keep codec headers out of band need the encoder to put them in its extra data.
  if (global_header) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  Dictionary options;
  set_video_quality(context.get(), spec, options);
  open_codec(context.get(), codec, options, "encoder " + spec.video_codec);
  return context;
}

// The time base is one sample, so frame pts count samples. The layout is the default one for the
// channel count, and the bit rate is fixed at 128 kbit/s.
CodecContextPtr open_audio_encoder(const ClipSpec &spec, bool global_header) {
  const AVCodec *codec = find_encoder(spec.audio_codec);
  CodecContextPtr context = allocate_context(codec);
  context->sample_fmt = encoder_sample_format(spec, codec);
  context->sample_rate = spec.sample_rate;
  lav::av_channel_layout_default(&context->ch_layout, spec.channels);
  context->time_base = {1, spec.sample_rate};
  context->bit_rate = 128000;
  context->thread_count = 1;
  if (global_header) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  Dictionary options;
  open_codec(context.get(), codec, options, "encoder " + spec.audio_codec);
  return context;
}

// The header of the text subtitle streams: one default style.
constexpr const char *ass_header = "[Script Info]\n"
                                   "ScriptType: v4.00+\n"
                                   "PlayResX: 384\n"
                                   "PlayResY: 288\n"
                                   "\n"
                                   "[V4+ Styles]\n"
                                   "Format: Name, Fontname, Fontsize, PrimaryColour, "
                                   "SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
                                   "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
                                   "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
                                   "MarginV, Encoding\n"
                                   "Style: Default,Arial,16,&H00FFFFFF,&H00FFFFFF,&H00000000,"
                                   "&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n"
                                   "\n"
                                   "[Events]\n"
                                   "Format: Layer, Start, End, Style, Name, MarginL, MarginR, "
                                   "MarginV, Effect, Text\n";

// The millisecond time base matches the millisecond times SubtitleSource::write_packet stamps on
// its packets. Width and height only matter to encoders that draw bitmap pages.
CodecContextPtr open_subtitle_encoder(const ClipSpec &spec, bool global_header) {
  const AVCodec *codec = find_encoder(spec.subtitle_codec);
  CodecContextPtr context = allocate_context(codec);
  context->time_base = {1, 1000};
  context->width = spec.width; // the page of bitmap subtitles
  context->height = spec.height;
  const size_t size = std::strlen(ass_header);
  // The context frees its subtitle header with the library's allocator.
  auto *header = static_cast<uint8_t *>(
      require(lav::av_mallocz(size + 1), "Could not allocate a subtitle header"));
  // av_mallocz zeroed size + 1 bytes, so copying size bytes leaves a terminating zero just past
  // subtitle_header_size.
  std::memcpy(header, ass_header, size);
  context->subtitle_header = header;
  context->subtitle_header_size = static_cast<int>(size);
  if (global_header) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  Dictionary options;
  open_codec(context.get(), codec, options, "encoder " + spec.subtitle_codec);
  return context;
}

// ---------------------------------------------------------------------------
// The output file

class Output {
public:
  // With an empty container name the library picks the muxer from the path. The context is owned
  // before checking, so it is freed if the check throws; require covers a success code that still
  // left no context.
  explicit Output(const ClipSpec &spec) : path_(spec.path) {
    AVFormatContext *raw = nullptr;
    const char *format = spec.container.empty() ? nullptr : spec.container.c_str();
    const int result = lav::avformat_alloc_output_context2(&raw, nullptr, format, path_.c_str());
    context_.reset(raw);
    check(result, "Could not choose a container for " + path_);
    require(raw, "Could not choose a container for " + path_);
  }

  // When true, every encoder opened for this output is told to put its headers in extra data.
  bool wants_global_header() const { return context_->oformat->flags & AVFMT_GLOBALHEADER; }
  AVFormatContext *context() const { return context_.get(); }

  // Streams must all be added before start() writes the header. Parameters and time base are
  // copied from the opened encoder; video also gets its frame rate as the average rate.
  AVStream *add_stream(const AVCodecContext *encoder) {
    AVStream *stream = require(lav::avformat_new_stream(context_.get(), nullptr),
                               "Could not add a stream to " + path_);
    check(lav::avcodec_parameters_from_context(stream->codecpar, encoder),
          "Could not copy encoder parameters");
    stream->time_base = encoder->time_base;
    if (encoder->codec_type == AVMEDIA_TYPE_VIDEO) stream->avg_frame_rate = encoder->framerate;
    return stream;
  }

  // Formats flagged NOFILE do their own I/O; every other format needs pb opened first. The header
  // is written after all streams and metadata exist, and the muxer may change stream time bases
  // while writing it.
  void start() {
    if (!(context_->oformat->flags & AVFMT_NOFILE))
      check(lav::avio_open(&context_->pb, path_.c_str(), AVIO_FLAG_WRITE),
            "Could not open " + path_);
    check(lav::avformat_write_header(context_.get(), nullptr),
          "Could not write the header of " + path_);
  }

  // Takes the packet's data; times are in the encoder's time base.
  void write(AVPacket *packet, const AVCodecContext *encoder, const AVStream *stream) {
    // A video packet without a duration is given one encoder tick, which is one frame in the video
    // time base.
    if (packet->duration == 0 && encoder->codec_type == AVMEDIA_TYPE_VIDEO) packet->duration = 1;
    // Rescaled at write time, from the encoder's base to whatever base the muxer settled on in
    // write_header.
    lav::av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
    packet->stream_index = stream->index;
    check(lav::av_interleaved_write_frame(context_.get(), packet), "Could not write a packet");
  }

  void finish() {
    check(lav::av_write_trailer(context_.get()), "Could not write the trailer of " + path_);
  }

private:
  std::string path_;
  OutputFormatPtr context_;
};

// An opened encoder and the stream its packets go to.
class Encoder {
public:
  // stream_ is built from context_, which works because context_ is declared before stream_ and so
  // is already moved in when add_stream runs.
  Encoder(Output &output, CodecContextPtr context)
      : output_(output), context_(std::move(context)), stream_(output.add_stream(context_.get())),
        packet_(make_packet()) {}

  AVCodecContext *context() const { return context_.get(); }
  AVStream *stream() const { return stream_; }

  // Sends a frame (nullptr drains the encoder) and writes what comes out.
  void send(const AVFrame *frame) {
    // Receives until EAGAIN (the encoder wants more input) or EOF (drained after a nullptr frame).
    // Every packet has its clock damaged first, then goes to the output; the one packet_ is reused
    // for each.
    check(lav::avcodec_send_frame(context_.get(), frame), "Could not encode a frame");
    for (;;) {
      const int result = lav::avcodec_receive_packet(context_.get(), packet_.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      check(result, "Could not encode a frame");
      damage_clock(packet_.get());
      output_.write(packet_.get(), context_.get(), stream_);
    }
  }

  // Packets from decoding time `from` on get times `by` later, as a damaged
  // cluster or clock would give them (encoder time base).
  void jump(int64_t from, int64_t by) {
    // A jump_from_ of -1 means no jump.
    jump_from_ = from;
    jump_by_ = by;
  }

  // Every packet gets a time `by` later: a stream that starts late.
  void delay(int64_t by) { delay_ = by; }

  // Writes a packet that is already encoded, such as a subtitle, without any clock damage.
  void write(AVPacket *packet) { output_.write(packet, context_.get(), stream_); }

private:
  // The delay is added first, and the jump is then decided on the delayed time, dts if present,
  // else pts. Example: after jump(50, 25) a packet with dts 50 gets pts and dts 25 later, while
  // one at dts 49 is left alone. Packets with no times are never shifted.
  void damage_clock(AVPacket *packet) const {
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += delay_;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts += delay_;
    const int64_t at = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (jump_from_ < 0 || at == AV_NOPTS_VALUE || at < jump_from_) return;
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += jump_by_;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts += jump_by_;
  }

  Output &output_;
  CodecContextPtr context_;
  AVStream *stream_;
  PacketPtr packet_;
  // Jump start and size in the encoder time base; -1 disables the jump.
  int64_t jump_from_ = -1, jump_by_ = 0;
  // Constant shift for every packet, in the encoder time base.
  int64_t delay_ = 0;
};

// One stream of the clip, produced unit by unit in time order.
class StreamSource {
public:
  // write_clip calls write_next on whichever source has the smallest finite next_time until every
  // source returns infinity, then calls finish once on each.
  virtual ~StreamSource() = default;
  // Time of the next unit in seconds; infinity once all are written.
  virtual double next_time() const = 0;
  virtual void write_next() = 0;
  virtual void finish() = 0;

protected:
  static constexpr double done = std::numeric_limits<double>::infinity();
};

// ---------------------------------------------------------------------------
// Video

FramePtr allocate_picture(AVPixelFormat format, int width, int height) {
  // Buffers are allocated with the library's default alignment; failure throws.
  FramePtr frame = make_frame();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  check(lav::av_frame_get_buffer(frame.get(), 0), "Could not allocate a picture");
  return frame;
}

// The clockwise quarter turns from the drawn picture to the stored one,
// which players turn clockwise by the angle; 0 for an angle that is no
// multiple of 90.
int stored_quarter_turns(int rotation) {
  // Negative angles are normalised first, so -90 becomes 270. Then 90 gives 3 turns, 180 gives 2,
  // 270 gives 1 and 0 gives 0: the stored picture is turned back so that a player's clockwise turn
  // by the angle shows it upright. 45 gives 0, leaving the picture as drawn.
  const int degrees = (rotation % 360 + 360) % 360;
  return degrees % 90 == 0 ? (4 - degrees / 90) % 4 : 0;
}

// Copies an 8-bit 4:2:0 picture into one of the turned size, turned
// clockwise by the quarter turns.
void turn_clockwise(const AVFrame *from, AVFrame *to, int turns) {
  // Works on the three planes of 8-bit 4:2:0, chroma at half size rounded up. A pixel (x, y) of a
  // w x h plane goes to (h-1-y, x) for one turn, (w-1-x, h-1-y) for two and (y, w-1-x) for three.
  // Example: with one turn the top-left pixel becomes the top-right one. check_spec requires even
  // sizes, so the turned chroma planes fit exactly.
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    const int w = AV_CEIL_RSHIFT(from->width, shift), h = AV_CEIL_RSHIFT(from->height, shift);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int tx = turns == 1 ? h - 1 - y : turns == 2 ? w - 1 - x : y;
        const int ty = turns == 1 ? x : turns == 2 ? h - 1 - y : w - 1 - x;
        to->data[plane][static_cast<ptrdiff_t>(ty) * to->linesize[plane] + tx] =
            from->data[plane][static_cast<ptrdiff_t>(y) * from->linesize[plane] + x];
      }
  }
}

// The matrix that av_display_rotation_set makes for an angle is the one
// players read as a clockwise turn by it.
void set_display_matrix(AVStream *stream, int rotation) {
  // The display matrix is 3x3 32-bit side data on the stream, set before the header is written.
  auto *matrix = reinterpret_cast<int32_t *>(
      require(lav::av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)),
              "Could not add a display matrix"));
  lav::av_display_rotation_set(matrix, rotation);
}

class VideoSource : public StreamSource {
public:
  // picture_ is always YUV420P at the stored size. Example: 640x360 at rotation 90 gives 3 turns;
  // the mark is drawn on a 360x640 upright_ picture and turned into the 640x360 picture_.
  VideoSource(const ClipSpec &spec, Output &output)
      : encoder_(output, open_video_encoder(spec, output.wants_global_header())),
        frames_(spec.frames), frame_rate_(spec.frame_rate),
        picture_(allocate_picture(AV_PIX_FMT_YUV420P, spec.width, spec.height)),
        turns_(stored_quarter_turns(spec.rotation)) {
    // The matrix is added for any nonzero angle, while the picture is only stored turned when the
    // angle is a multiple of 90.
    if (spec.rotation != 0) set_display_matrix(encoder_.stream(), spec.rotation);
    if (turns_ != 0)
      upright_ = turns_ == 2 ? allocate_picture(AV_PIX_FMT_YUV420P, spec.width, spec.height)
                             : allocate_picture(AV_PIX_FMT_YUV420P, spec.height, spec.width);
    // The jump is converted from seconds to frames because the video time base is one frame: 2 s
    // at 25 fps is 50 ticks.
    if (spec.jump_at_frame >= 0)
      encoder_.jump(spec.jump_at_frame,
                    static_cast<int64_t>(spec.jump_seconds * av_q2d(spec.frame_rate)));
    const AVCodecContext *context = encoder_.context();
    // No conversion when the encoder takes YUV420P; otherwise a same-size bicubic scaler into the
    // encoder's format.
    if (context->pix_fmt == AV_PIX_FMT_YUV420P) return;
    converted_ = allocate_picture(context->pix_fmt, spec.width, spec.height);
    converter_.reset(require(lav::sws_getContext(spec.width, spec.height, AV_PIX_FMT_YUV420P,
                                                 spec.width, spec.height, context->pix_fmt,
                                                 SWS_BICUBIC, nullptr, nullptr, nullptr),
                             "Could not convert pictures for " + spec.video_codec));
  }

  // Frame index over frame rate: frame 10 at 25 fps is due at 0.4 s.
  double next_time() const override { return next_ < frames_ ? next_ / av_q2d(frame_rate_) : done; }

  void write_next() override {
    // The encoder may still reference the buffers it was last given; making them writable avoids
    // drawing over data it holds.
    check(lav::av_frame_make_writable(picture_.get()), "Could not write a picture");
    if (upright_) {
      draw_test_picture(upright_.get(), next_);
      turn_clockwise(upright_.get(), picture_.get(), turns_);
    } else {
      draw_test_picture(picture_.get(), next_);
    }
    // The pts is the frame index, and quality carries global_quality for the fixed-quantizer mode.
    AVFrame *frame = converter_ ? convert() : picture_.get();
    frame->pts = next_++;
    frame->quality = encoder_.context()->global_quality;
    encoder_.send(frame);
  }

  // A nullptr frame drains the encoder's delayed packets, such as those held for B-frames.
  void finish() override { encoder_.send(nullptr); }

private:
  AVFrame *convert() {
    check(lav::av_frame_make_writable(converted_.get()), "Could not write a picture");
    lav::sws_scale(converter_.get(), picture_->data, picture_->linesize, 0, picture_->height,
                   converted_->data, converted_->linesize);
    return converted_.get();
  }

  Encoder encoder_;
  // Number of frames to write; next_time turns infinite after this many.
  int frames_;
  AVRational frame_rate_;
  int next_ = 0;
  FramePtr picture_;   // the stored picture, 8-bit 4:2:0
  FramePtr converted_; // in the encoder's format, when that differs
  SwsPtr converter_;
  int turns_;        // clockwise quarter turns from the drawn to the stored picture
  FramePtr upright_; // the drawn picture, when it is stored turned
};

// ---------------------------------------------------------------------------
// Audio

FramePtr allocate_samples(AVSampleFormat format, const AVChannelLayout &layout, int rate,
                          int samples) {
  // The channel layout is copied into the frame before its buffers are allocated, since the buffer
  // size depends on the channel count.
  FramePtr frame = make_frame();
  frame->format = format;
  frame->sample_rate = rate;
  frame->nb_samples = samples;
  check(lav::av_channel_layout_copy(&frame->ch_layout, &layout), "Could not copy a layout");
  check(lav::av_frame_get_buffer(frame.get(), 0), "Could not allocate samples");
  return frame;
}

// A sample format converter at one rate and channel layout. The library
// only reads the layouts, though it takes them as non-const.
SwrPtr sample_converter(const AVChannelLayout &layout, AVSampleFormat from, AVSampleFormat to,
                        int rate) {
  // Both sides share one layout and rate, so only the sample format changes.
  auto *shared = const_cast<AVChannelLayout *>(&layout);
  SwrContext *raw = nullptr;
  check(lav::swr_alloc_set_opts2(&raw, shared, to, rate, shared, from, rate, 0, nullptr),
        "Could not set up the sample conversion");
  // Owned before swr_init, so the context is freed if initialisation throws.
  SwrPtr converter(raw);
  check(lav::swr_init(raw), "Could not set up the sample conversion");
  return converter;
}

// The tone is made as planar float in chunks, converted to the encoder's
// sample format and cut into frames of the encoder's size by a FIFO.
class AudioSource : public StreamSource {
public:
  // total_ is the clip length in samples: 2.5 s at 44100 Hz gives 110250. The delay is given to
  // the encoder in samples, its time base: 0.5 s at 48000 Hz is 24000.
  AudioSource(const ClipSpec &spec, Output &output)
      : encoder_(output, open_audio_encoder(spec, output.wants_global_header())),
        rate_(spec.sample_rate), tone_hz_(spec.tone_hz), amplitude_(spec.amplitude),
        total_(std::llround(spec.seconds * spec.sample_rate)), delay_(spec.audio_delay) {
    encoder_.delay(std::llround(spec.audio_delay * spec.sample_rate));
    const AVCodecContext *context = encoder_.context();
    // An encoder with a fixed frame size gets exactly that many samples per frame; one that takes
    // any size, or reports 0, gets chunks of 1024.
    const bool variable = context->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
    frame_size_ = context->frame_size > 0 && !variable ? context->frame_size : chunk;
    resampler_ =
        sample_converter(context->ch_layout, AV_SAMPLE_FMT_FLTP, context->sample_fmt, rate_);
    // The FIFO is in the encoder's format and regroups converted chunks into frames of frame_size_
    // samples.
    fifo_.reset(require(
        lav::av_audio_fifo_alloc(context->sample_fmt, context->ch_layout.nb_channels, frame_size_),
        "Could not allocate an audio FIFO"));
  }

  // The next chunk's start in seconds, shifted by the audio delay, so write_clip interleaves audio
  // with video in the same order its packet times will show.
  double next_time() const override {
    return generated_ < total_ ? delay_ + static_cast<double>(generated_) / rate_ : done;
  }

  // Makes up to 1024 new samples (fewer at the end), converts them and encodes every complete
  // frame now in the FIFO.
  void write_next() override {
    const int count = static_cast<int>(std::min<int64_t>(chunk, total_ - generated_));
    FramePtr tone = make_tone(count);
    convert_into_fifo(const_cast<const uint8_t **>(tone->extended_data), count);
    while (lav::av_audio_fifo_size(fifo_.get()) >= frame_size_)
      encode_from_fifo(frame_size_);
  }

  // Flushes the converter, encodes the remaining whole frames, then the rest as one last short or
  // padded frame, and finally drains the encoder.
  void finish() override {
    convert_into_fifo(nullptr, 0);
    while (lav::av_audio_fifo_size(fifo_.get()) >= frame_size_)
      encode_from_fifo(frame_size_);
    if (const int rest = lav::av_audio_fifo_size(fifo_.get()); rest > 0) encode_from_fifo(rest);
    encoder_.send(nullptr);
  }

private:
  static constexpr int chunk = 1024;

  // The phase continues from generated_, so consecutive chunks join without a break, and every
  // channel carries the same sine. Example: 440 Hz at 44100 Hz advances about 0.0627 radians per
  // sample.
  FramePtr make_tone(int count) {
    const AVCodecContext *context = encoder_.context();
    FramePtr tone = allocate_samples(AV_SAMPLE_FMT_FLTP, context->ch_layout, rate_, count);
    const double step = 2 * std::numbers::pi * tone_hz_ / rate_;
    for (int c = 0; c < context->ch_layout.nb_channels; ++c) {
      auto *samples = reinterpret_cast<float *>(tone->extended_data[c]);
      for (int i = 0; i < count; ++i)
        samples[i] = static_cast<float>(amplitude_ * std::sin(step * (generated_ + i)));
    }
    generated_ += count;
    return tone;
  }

  // nullptr input flushes what the converter still holds.
  void convert_into_fifo(const uint8_t **input, int count) {
    const AVCodecContext *context = encoder_.context();
    const int room = count + chunk;
    FramePtr out = allocate_samples(context->sample_fmt, context->ch_layout, rate_, room);
    const int converted =
        check(lav::swr_convert(resampler_.get(), out->extended_data, room, input, count),
              "Could not convert samples");
    if (lav::av_audio_fifo_write(fifo_.get(), reinterpret_cast<void **>(out->extended_data),
                                 converted) < converted)
      throw std::runtime_error("Could not queue samples");
  }

  // A short last frame is padded with silence unless the encoder takes it.
  void encode_from_fifo(int count) {
    const AVCodecContext *context = encoder_.context();
    const bool small_last = context->codec->capabilities &
                            (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
    const int size = small_last ? count : frame_size_;
    FramePtr frame = allocate_samples(context->sample_fmt, context->ch_layout, rate_, size);
    lav::av_samples_set_silence(frame->extended_data, 0, size, context->ch_layout.nb_channels,
                                context->sample_fmt);
    if (lav::av_audio_fifo_read(fifo_.get(), reinterpret_cast<void **>(frame->extended_data),
                                count) < count)
      throw std::runtime_error("Could not read queued samples");
    // pts is in samples, the encoder's time base.
    frame->pts = encoded_;
    encoded_ += size;
    encoder_.send(frame.get());
  }

  Encoder encoder_;
  int rate_;
  double tone_hz_;
  double amplitude_;
  int64_t total_;
  double delay_;
  // Samples of tone made so far; also the phase of the next one.
  int64_t generated_ = 0;
  // Samples handed to the encoder so far, padding included; the pts of the next frame.
  int64_t encoded_ = 0;
  int frame_size_ = chunk;
  SwrPtr resampler_;
  AudioFifoPtr fifo_;
};

// ---------------------------------------------------------------------------
// Subtitles

class SubtitleSource : public StreamSource {
public:
  // bitmap_ comes from the codec descriptor's properties: bitmap encoders get a drawn box, text
  // encoders an event line.
  SubtitleSource(const ClipSpec &spec, Output &output)
      : encoder_(output, open_subtitle_encoder(spec, output.wants_global_header())),
        lines_(spec.subtitle_lines),
        bitmap_(lav::avcodec_descriptor_get(encoder_.context()->codec_id)->props &
                AV_CODEC_PROP_BITMAP_SUB) {
    // Every pixel uses palette index 1, opaque white.
    box_.assign(size_t(box_width) * box_height, 1);
  }

  // A bitmap line takes two units, showing at its start and clearing at its end: a line from 1.0
  // to 2.5 s gives units at 1.0 and 2.5. A text line is a single unit at its start.
  double next_time() const override {
    if (next_ >= lines_.size()) return done;
    return clearing_ ? lines_[next_].end : lines_[next_].start;
  }

  void write_next() override {
    const SubtitleLine &line = lines_[next_];
    if (clearing_) { // a bitmap page stays until an empty page takes it down
      // An empty page with no rects, at the line's end and with no duration.
      AVSubtitle empty{};
      write_packet(empty, 1024, std::llround(line.end * 1000), 0);
      clearing_ = false;
      ++next_;
      return;
    }
    // An event as the encoders take it: ReadOrder,Layer,Style,Name,MarginL,
    // MarginR,MarginV,Effect,Text.
    std::string event = std::to_string(next_) + ",0,Default,,0,0,0,," + line.text;
    AVSubtitleRect rect{};
    // A 32x16 box at (8, 8); data[1] carries the four ARGB colours of the palette.
    if (bitmap_) {
      // Bitmap encoders get a white box on a clear ground.
      rect.type = SUBTITLE_BITMAP;
      rect.x = 8;
      rect.y = 8;
      rect.w = box_width;
      rect.h = box_height;
      rect.nb_colors = static_cast<int>(palette_.size());
      rect.data[0] = box_.data();
      rect.linesize[0] = box_width;
      rect.data[1] = reinterpret_cast<uint8_t *>(palette_.data());
    } else {
      rect.type = SUBTITLE_ASS;
      // rect.ass points into event, which lives until the packet below is written.
      rect.ass = event.data();
    }
    AVSubtitleRect *rects[] = {&rect};
    // Times are rounded to milliseconds, the encoder's base, while the subtitle's pts is in
    // AV_TIME_BASE units: 1.5 s gives 1500 ms and a pts of 1500000.
    const int64_t start_ms = std::llround(line.start * 1000);
    const int64_t duration_ms = std::llround((line.end - line.start) * 1000);
    AVSubtitle subtitle{};
    subtitle.num_rects = 1;
    subtitle.rects = rects;
    subtitle.end_display_time = static_cast<uint32_t>(duration_ms);
    subtitle.pts = start_ms * (AV_TIME_BASE / 1000);
    // Encoders may turn markup into longer tags: leave room for that.
    const int room = 1024 + 4 * static_cast<int>(event.size());
    write_packet(subtitle, room, start_ms, duration_ms);
    // A bitmap line waits for its clearing unit; a text line is done.
    if (bitmap_)
      clearing_ = true;
    else
      ++next_;
  }

  // Each subtitle is encoded straight into a packet and written at once, so there is nothing to
  // drain.
  void finish() override {}

private:
  // avcodec_encode_subtitle fills at most room bytes and returns how many it used; the padding
  // after those bytes is zeroed as decoders expect. pts and dts are milliseconds, rescaled by
  // Encoder::write.
  void write_packet(const AVSubtitle &subtitle, int room, int64_t start_ms, int64_t duration_ms) {
    PacketPtr packet = make_packet();
    check(lav::av_new_packet(packet.get(), room), "Could not allocate a packet");
    const int size =
        check(lav::avcodec_encode_subtitle(encoder_.context(), packet->data, room, &subtitle),
              "Could not encode a subtitle");
    std::memset(packet->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet->size = size;
    packet->pts = packet->dts = start_ms;
    packet->duration = duration_ms;
    encoder_.write(packet.get());
  }

  static constexpr int box_width = 32;
  static constexpr int box_height = 16;

  Encoder encoder_;
  std::vector<SubtitleLine> lines_;
  size_t next_ = 0;
  bool clearing_ = false; // the next unit is the end of a bitmap line
  bool bitmap_;
  // box_width x box_height indices into palette_, one byte per pixel.
  std::vector<uint8_t> box_;                                                      // palette indices
  std::vector<uint32_t> palette_{0x00000000, 0xffffffff, 0xff000000, 0xff808080}; // ARGB
};

// ---------------------------------------------------------------------------
// Cover art

constexpr int cover_side = 128;

// One MJPEG picture with the mark 0.
PacketPtr encode_cover(AVCodecContext *context) {
  // Draws mark 0 at 128x128, sends the frame and the end of input, and takes the single packet
  // that comes out; it is flagged as a key frame.
  FramePtr picture = allocate_picture(context->pix_fmt, context->width, context->height);
  draw_test_picture(picture.get(), 0);
  picture->pts = 0;
  check(lav::avcodec_send_frame(context, picture.get()), "Could not encode the cover");
  check(lav::avcodec_send_frame(context, nullptr), "Could not encode the cover");
  PacketPtr packet = make_packet();
  check(lav::avcodec_receive_packet(context, packet.get()), "Could not encode the cover");
  packet->flags |= AV_PKT_FLAG_KEY;
  return packet;
}

// MJPEG encodes the cover as YUVJ420P at 128x128; its one packet later gets a duration of one tick
// of the 1/25 time base.
CodecContextPtr open_cover_encoder() {
  const AVCodec *codec = find_encoder("mjpeg");
  CodecContextPtr context = allocate_context(codec);
  context->width = cover_side;
  context->height = cover_side;
  context->pix_fmt = AV_PIX_FMT_YUVJ420P;
  context->time_base = {1, 25};
  context->thread_count = 1;
  Dictionary options;
  open_codec(context.get(), codec, options, "encoder mjpeg");
  return context;
}

// Matroska keeps a cover as an image attachment (the stream's extra data),
// which its demuxer reads back as an attached picture.
void attach_cover(AVFormatContext *context, const AVPacket *picture) {
  AVStream *stream =
      require(lav::avformat_new_stream(context, nullptr), "Could not add the cover attachment");
  AVCodecParameters *par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_ATTACHMENT;
  par->codec_id = AV_CODEC_ID_MJPEG;
  par->extradata = static_cast<uint8_t *>(require(
      lav::av_mallocz(picture->size + AV_INPUT_BUFFER_PADDING_SIZE), "Could not copy the cover"));
  std::memcpy(par->extradata, picture->data, picture->size);
  par->extradata_size = picture->size;
  check(lav::av_dict_set(&stream->metadata, "filename", "cover.jpg", 0),
        "Could not name the cover");
  check(lav::av_dict_set(&stream->metadata, "mimetype", "image/jpeg", 0),
        "Could not name the cover");
}

// Elsewhere the cover is a video stream of one packet, the attached picture.
class CoverSource : public StreamSource {
public:
  // For Matroska the cover becomes an attachment at once and written_ is set, so next_time is
  // infinite and write_next is never called. Elsewhere a video stream flagged as an attached
  // picture is added here, before the header.
  CoverSource(Output &output)
      : output_(output), encoder_(open_cover_encoder()), picture_(encode_cover(encoder_.get())) {
    if (std::string(output.context()->oformat->name) == "matroska") {
      attach_cover(output.context(), picture_.get());
      written_ = true;
      return;
    }
    stream_ = output.add_stream(encoder_.get());
    stream_->disposition = AV_DISPOSITION_ATTACHED_PIC;
  }

  // Time 0 makes the cover the first unit written.
  double next_time() const override { return written_ ? done : 0; }

  void write_next() override {
    written_ = true;
    // Output::write gives the packet a duration of one tick because the stream is video.
    output_.write(picture_.get(), encoder_.get(), stream_);
  }

  void finish() override {}

private:
  Output &output_;
  CodecContextPtr encoder_;
  PacketPtr picture_;
  AVStream *stream_ = nullptr;
  bool written_ = false;
};

// ---------------------------------------------------------------------------
// Putting a clip together

using Sources = std::vector<std::unique_ptr<StreamSource>>;

// Rules the writer relies on: at least one stream; a shown picture of at least 40x30 so every mark
// cell is at least 2x2 pixels; even sizes when the picture is stored turned; at most 65536 frames,
// so indexes 0..65535 fit 16 bits; and a positive frame rate.
void check_spec(const ClipSpec &spec) {
  if (spec.video_codec.empty() && spec.audio_codec.empty() && spec.subtitle_codec.empty())
    throw std::runtime_error("The clip " + spec.path + " has no streams");
  if (spec.video_codec.empty()) return;
  // The mark is drawn on the picture as it shows, a quarter turn from how
  // it is stored for some rotations, which must then halve evenly.
  const bool sideways = stored_quarter_turns(spec.rotation) % 2 != 0;
  const int shown_width = sideways ? spec.height : spec.width;
  const int shown_height = sideways ? spec.width : spec.height;
  if (shown_width < 2 * band_cells || shown_height < 2 * band_rows)
    throw std::runtime_error("The picture is too small for the frame mark");
  if (stored_quarter_turns(spec.rotation) != 0 && (spec.width % 2 != 0 || spec.height % 2 != 0))
    throw std::runtime_error("A turned picture needs an even width and height");
  if (spec.frames > (1 << mark_bits))
    throw std::runtime_error("Too many frames for the frame mark");
  if (spec.frame_rate.num <= 0 || spec.frame_rate.den <= 0)
    throw std::runtime_error("The frame rate must be positive");
}

// Streams are added in this order: video, main audio, extra audio tracks, subtitles, cover.
// write_metadata relies on it to pair the audio streams with their languages. Each extra track
// copies the whole spec with codec, tone and channels replaced, so it shares the rate, length and
// delay.
Sources make_sources(const ClipSpec &spec, Output &output) {
  Sources sources;
  if (!spec.video_codec.empty()) sources.push_back(std::make_unique<VideoSource>(spec, output));
  if (!spec.audio_codec.empty()) sources.push_back(std::make_unique<AudioSource>(spec, output));
  for (const ClipSpec::AudioTrack &track : spec.more_audio) {
    ClipSpec more = spec;
    more.audio_codec = track.codec;
    more.tone_hz = track.tone_hz;
    if (track.channels > 0) more.channels = track.channels;
    sources.push_back(std::make_unique<AudioSource>(more, output));
  }
  if (!spec.subtitle_codec.empty())
    sources.push_back(std::make_unique<SubtitleSource>(spec, output));
  if (spec.cover_art) sources.push_back(std::make_unique<CoverSource>(output));
  return sources;
}

// The strict comparison keeps the first source on ties, so at equal times video is written before
// audio. Returns null once every source is done.
StreamSource *earliest(const Sources &sources) {
  StreamSource *best = nullptr;
  for (const auto &source : sources)
    if (std::isfinite(source->next_time()) && (!best || source->next_time() < best->next_time()))
      best = source.get();
  return best;
}

// ---------------------------------------------------------------------------
// Metadata

struct ChapterDeleter {
  // Owns a chapter only until the file's chapter array takes it; frees its metadata and then the
  // chapter.
  void operator()(AVChapter *chapter) const {
    lav::av_dict_free(&chapter->metadata);
    lav::av_free(chapter);
  }
};
using ChapterPtr = std::unique_ptr<AVChapter, ChapterDeleter>;

void set_tag(AVDictionary **dictionary, const std::string &key, const std::string &value) {
  check(lav::av_dict_set(dictionary, key.c_str(), value.c_str(), 0), "Could not set tag " + key);
}

// The file frees its chapters with itself.
void add_chapter(AVFormatContext *context, const ClipSpec::Chapter &mark, int id) {
  // Times become milliseconds: 12.345 s gives 12345. The array grows by one before the chapter is
  // released into it, so a failed reallocation frees the chapter through ChapterPtr.
  ChapterPtr chapter(static_cast<AVChapter *>(
      require(lav::av_mallocz(sizeof(AVChapter)), "Could not allocate a chapter")));
  chapter->id = id;
  chapter->time_base = {1, 1000};
  chapter->start = std::llround(mark.start * 1000);
  chapter->end = std::llround(mark.end * 1000);
  set_tag(&chapter->metadata, "title", mark.title);
  void *grown =
      require(lav::av_realloc(context->chapters, (context->nb_chapters + 1) * sizeof(AVChapter *)),
              "Could not allocate a chapter");
  context->chapters = static_cast<AVChapter **>(grown);
  context->chapters[context->nb_chapters++] = chapter.release();
}

// Attachments and other types get the empty static string.
const std::string &stream_language(const ClipSpec &spec, AVMediaType type) {
  static const std::string none;
  switch (type) {
  case AVMEDIA_TYPE_VIDEO:
    return spec.video_language;
  case AVMEDIA_TYPE_AUDIO:
    return spec.audio_language;
  case AVMEDIA_TYPE_SUBTITLE:
    return spec.subtitle_language;
  default:
    return none;
  }
}

// Runs after the sources have added their streams and before the header is written. The first
// audio stream gets the audio disposition and audio language; the k-th audio stream for k of 2 or
// more takes more_audio[k - 2].language. An empty language leaves the stream untagged.
void write_metadata(const ClipSpec &spec, AVFormatContext *context) {
  for (const auto &[key, value] : spec.tags)
    set_tag(&context->metadata, key, value);
  for (size_t i = 0; i < spec.chapters.size(); ++i)
    add_chapter(context, spec.chapters[i], static_cast<int>(i) + 1);
  size_t audio_tracks = 0;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVStream *stream = context->streams[i];
    const AVMediaType type = stream->codecpar->codec_type;
    std::string language = stream_language(spec, type);
    if (type == AVMEDIA_TYPE_AUDIO && audio_tracks++ == 0)
      stream->disposition = spec.audio_disposition;
    if (type == AVMEDIA_TYPE_AUDIO && audio_tracks > 1)
      language = spec.more_audio[audio_tracks - 2].language;
    if (type == AVMEDIA_TYPE_SUBTITLE) stream->disposition = spec.subtitle_disposition;
    if (!language.empty()) set_tag(&stream->metadata, "language", language);
  }
}

std::string lower_case(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Empty when the key is absent.
std::string dictionary_value(const AVDictionary *dictionary, const char *key) {
  const AVDictionaryEntry *entry = lav::av_dict_get(dictionary, key, nullptr, 0);
  return entry ? entry->value : "";
}

// ---------------------------------------------------------------------------
// Reading files back

InputFormatPtr open_input(const std::string &path) {
  AVFormatContext *raw = nullptr;
  // Every name is a local file's, as the converter takes it.
  check(lav::avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, nullptr),
        "Could not open " + path);
  // Owned before find_stream_info, so the context is closed if that step throws.
  InputFormatPtr input(raw);
  int result;
  {
    std::lock_guard lock(engine_lock());
    result = lav::avformat_find_stream_info(raw, nullptr);
  }
  check(result, "Could not find the streams of " + path);
  return input;
}

// Throws, naming the media type, when the file has no stream of it.
const AVStream *first_stream(const AVFormatContext *input, AVMediaType type) {
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (input->streams[i]->codecpar->codec_type == type) return input->streams[i];
  const char *name = lav::av_get_media_type_string(type);
  throw std::runtime_error(std::string("No ") + (name ? name : "such") + " stream in " +
                           input->url);
}

// pkt_timebase tells the decoder the stream's time base so it can time its frames.
CodecContextPtr open_decoder(const AVStream *stream) {
  const AVCodecID id = stream->codecpar->codec_id;
  const AVCodec *codec = require(lav::avcodec_find_decoder(id),
                                 std::string("Decoder not found: ") + lav::avcodec_get_name(id));
  CodecContextPtr context = allocate_context(codec);
  check(lav::avcodec_parameters_to_context(context.get(), stream->codecpar),
        "Could not copy stream parameters");
  context->pkt_timebase = stream->time_base;
  Dictionary options;
  open_codec(context.get(), codec, options, std::string("decoder ") + codec->name);
  return context;
}

using FrameSink = std::function<void(const AVFrame *frame, const AVStream *stream)>;

// Sends a packet (nullptr drains) and hands every frame that comes out on.
// Damaged data is skipped, so that a cut-off file reads up to the damage.
void decode_packet(AVCodecContext *decoder, const AVPacket *packet, AVFrame *frame,
                   const std::function<void()> &take_frame) {
  // EOF from sending means the decoder is already draining and is not treated as an error.
  const int sent = lav::avcodec_send_packet(decoder, packet);
  if (sent == AVERROR_INVALIDDATA) return;
  if (sent != AVERROR_EOF) check(sent, "Could not decode a packet");
  for (;;) {
    const int result = lav::avcodec_receive_frame(decoder, frame);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF || result == AVERROR_INVALIDDATA) return;
    check(result, "Could not decode a packet");
    take_frame();
    // Each frame is unreferenced after the sink sees it, so the sink must copy anything it keeps.
    lav::av_frame_unref(frame);
  }
}

// Decodes the whole first stream of the type.
void decode_first_stream(const std::string &path, AVMediaType type, const FrameSink &sink) {
  // Packets of other streams are dropped; the final nullptr packet drains frames the decoder still
  // holds, such as those delayed by B-frames.
  InputFormatPtr input = open_input(path);
  const AVStream *stream = first_stream(input.get(), type);
  CodecContextPtr decoder = open_decoder(stream);
  PacketPtr packet = make_packet();
  FramePtr frame = make_frame();
  auto take_frame = [&] { sink(frame.get(), stream); };
  while (lav::av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream->index)
      decode_packet(decoder.get(), packet.get(), frame.get(), take_frame);
    lav::av_packet_unref(packet.get());
  }
  decode_packet(decoder.get(), nullptr, frame.get(), take_frame);
}

// Collects decoded audio as interleaved float.
class AudioCollector {
public:
  // The first frame fixes the rate, channel count and converter to interleaved float for every
  // later frame.
  void add(const AVFrame *frame) {
    if (!resampler_) start(frame);
    convert(const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
  }

  // Flushes the converter first. samples is per channel; rms covers every sample of every channel;
  // the dominant frequency is taken from channel 0 alone. With no audio decoded, channels is 0 and
  // only rate and channels are filled.
  AudioSummary summary() {
    if (resampler_) convert(nullptr, 0);
    AudioSummary summary;
    summary.sample_rate = rate_;
    summary.channels = channels_;
    if (channels_ == 0) return summary;
    summary.samples = static_cast<int64_t>(samples_.size()) / channels_;
    double squares = 0;
    for (float s : samples_)
      squares += static_cast<double>(s) * s;
    if (!samples_.empty()) summary.rms = std::sqrt(squares / samples_.size());
    std::vector<float> first(summary.samples);
    for (int64_t i = 0; i < summary.samples; ++i)
      first[i] = samples_[i * channels_];
    summary.dominant_hz = dominant_frequency(first, rate_);
    return summary;
  }

private:
  void start(const AVFrame *frame) {
    rate_ = frame->sample_rate;
    channels_ = frame->ch_layout.nb_channels;
    resampler_ = sample_converter(frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                  AV_SAMPLE_FMT_FLT, rate_);
  }

  // The vector grows by room frames, then shrinks to what swr_convert wrote, before the result is
  // checked, so a failure leaves no unwritten samples behind. Interleaved float has one plane,
  // hence one output pointer.
  void convert(const uint8_t **input, int count) {
    const int room = count + 1024;
    const size_t used = samples_.size();
    samples_.resize(used + static_cast<size_t>(room) * channels_);
    uint8_t *out[] = {reinterpret_cast<uint8_t *>(samples_.data() + used)};
    const int converted = lav::swr_convert(resampler_.get(), out, room, input, count);
    samples_.resize(used + static_cast<size_t>(std::max(converted, 0)) * channels_);
    check(converted, "Could not convert samples");
  }

  SwrPtr resampler_;
  int rate_ = 0;
  int channels_ = 0;
  std::vector<float> samples_;
};

// In-place radix-2 FFT; the size must be a power of two.
void fft(std::vector<std::complex<double>> &values) {
  // First a bit-reversal permutation, then butterflies of length 2, 4, ... n with the forward
  // sign. Example for n = 8: index 1 (001) swaps with 4 (100) and 3 (011) with 6 (110).
  const size_t n = values.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1)
      j ^= bit;
    j ^= bit;
    if (i < j) std::swap(values[i], values[j]);
  }
  for (size_t length = 2; length <= n; length <<= 1) {
    const double angle = -2 * std::numbers::pi / static_cast<double>(length);
    const std::complex<double> turn(std::cos(angle), std::sin(angle));
    for (size_t start = 0; start < n; start += length) {
      std::complex<double> w(1);
      for (size_t k = 0; k < length / 2; ++k, w *= turn) {
        const std::complex<double> a = values[start + k];
        const std::complex<double> b = values[start + k + length / 2] * w;
        values[start + k] = a + b;
        values[start + k + length / 2] = a - b;
      }
    }
  }
}

// The text of a decoded subtitle event: what follows its eighth comma,
// without override blocks ("{\\i1}") and trailing white space.
std::string event_text(const char *event) {
  // Fewer than eight commas leave at as npos and give empty text. Commas inside the text survive
  // because only the first eight are split. Example: "0,0,Default,,0,0,0,,Hi {\\i1}there " gives
  // "Hi there".
  const std::string fields(event);
  size_t at = 0;
  for (int commas = 0; commas < 8 && at != std::string::npos; ++commas) {
    at = fields.find(',', at);
    if (at != std::string::npos) ++at;
  }
  std::string text;
  for (int depth = 0; at != std::string::npos && at < fields.size(); ++at) {
    // '{' is counted before the depth test and '}' after it, so both braces are dropped along with
    // what they enclose.
    if (fields[at] == '{') ++depth;
    if (depth == 0) text += fields[at];
    if (fields[at] == '}' && depth > 0) --depth;
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.pop_back();
  return text;
}

// Frees the decoded rects when it goes out of scope; copying is deleted because two copies would
// free the same rects.
struct DecodedSubtitle {
  AVSubtitle subtitle{};
  DecodedSubtitle() = default;
  DecodedSubtitle(const DecodedSubtitle &) = delete;
  DecodedSubtitle &operator=(const DecodedSubtitle &) = delete;
  ~DecodedSubtitle() { lav::avsubtitle_free(&subtitle); }
};

void add_lines(const AVPacket *packet, const AVStream *stream, const AVSubtitle &subtitle,
               std::vector<SubtitleLine> &lines) {
  const double base = av_q2d(stream->time_base);
  const double start = packet->pts * base + subtitle.start_display_time / 1000.0;
  const double end = packet->duration > 0 ? (packet->pts + packet->duration) * base
                                          : start + subtitle.end_display_time / 1000.0;
  for (unsigned i = 0; i < subtitle.num_rects; ++i) {
    const AVSubtitleRect *rect = subtitle.rects[i];
    std::string text = rect->ass ? event_text(rect->ass) : rect->text ? rect->text : "";
    if (!text.empty()) lines.push_back({start, end, std::move(text)});
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Presets

namespace {

// The length in seconds follows the spec's frame count and rate, so audio added later runs as long
// as the video: 50 frames at 25 fps give 2 s.
ClipSpec video_clip(const std::string &path, const char *container, const char *codec) {
  ClipSpec spec;
  spec.path = path;
  spec.container = container;
  spec.video_codec = codec;
  spec.seconds = spec.frames / av_q2d(spec.frame_rate);
  return spec;
}

// Audio only; the length is the spec's own seconds.
ClipSpec audio_clip(const std::string &path, const char *container, const char *codec) {
  ClipSpec spec;
  spec.path = path;
  spec.container = container;
  spec.audio_codec = codec;
  return spec;
}

} // namespace

// MPEG-4 video with one B-frame and MP3 audio in AVI.
ClipSpec avi_mpeg4(const std::string &path) {
  ClipSpec spec = video_clip(path, "avi", "mpeg4");
  spec.max_b_frames = 1;
  spec.audio_codec = "libmp3lame";
  return spec;
}

// libx264 with up to two B-frames, which set_video_quality makes it use.
ClipSpec mkv_h264(const std::string &path) {
  ClipSpec spec = video_clip(path, "matroska", "libx264");
  spec.max_b_frames = 2;
  return spec;
}

// MPEG-2 video with two B-frames and MP2 audio at 48 kHz in MPEG-TS.
ClipSpec ts_mpeg2(const std::string &path) {
  ClipSpec spec = video_clip(path, "mpegts", "mpeg2video");
  spec.max_b_frames = 2;
  spec.audio_codec = "mp2";
  spec.sample_rate = 48000;
  return spec;
}

ClipSpec wav_pcm(const std::string &path) { return audio_clip(path, "wav", "pcm_s16le"); }

ClipSpec mp3_audio(const std::string &path) { return audio_clip(path, "mp3", "libmp3lame"); }

ClipSpec mp4_aac(const std::string &path) {
  ClipSpec spec = audio_clip(path, "mp4", "aac");
  spec.sample_rate = 48000;
  return spec;
}

// Starts from mkv_h264, so it keeps libx264 and two B-frames, then switches to MP4 with AAC at 48
// kHz.
ClipSpec mp4_h264_aac(const std::string &path) {
  ClipSpec spec = mkv_h264(path);
  spec.container = "mp4";
  spec.audio_codec = "aac";
  spec.sample_rate = 48000;
  return spec;
}

// Matroska with MPEG-4 video and an ASS text subtitle stream.
ClipSpec mkv_subtitles(const std::string &path) {
  ClipSpec spec = video_clip(path, "matroska", "mpeg4");
  spec.subtitle_codec = "ass";
  return spec;
}

// MP4 with MPEG-4 video and a mov_text subtitle stream.
ClipSpec mp4_mov_text(const std::string &path) {
  ClipSpec spec = video_clip(path, "mp4", "mpeg4");
  spec.subtitle_codec = "mov_text";
  return spec;
}

const std::vector<ClipKind> &clip_kinds() {
  // Each file name is paired with its preset; the list is built once on first use.
  static const std::vector<ClipKind> kinds = {
      {"avi_mpeg4.avi", avi_mpeg4},       {"ts_mpeg2.ts", ts_mpeg2},
      {"mkv_h264.mkv", mkv_h264},         {"mp4_h264_aac.mp4", mp4_h264_aac},
      {"wav_pcm.wav", wav_pcm},           {"mp3_audio.mp3", mp3_audio},
      {"mp4_aac.mp4", mp4_aac},           {"mkv_subtitles.mkv", mkv_subtitles},
      {"mp4_mov_text.mp4", mp4_mov_text},
  };
  return kinds;
}

// ---------------------------------------------------------------------------
// Writing

std::string missing_encoder(const ClipSpec &spec) {
  // The first named encoder, extra audio tracks included, that the library lacks; empty when every
  // one exists.
  std::vector<const std::string *> names{&spec.video_codec, &spec.audio_codec,
                                         &spec.subtitle_codec};
  for (const ClipSpec::AudioTrack &track : spec.more_audio)
    names.push_back(&track.codec);
  for (const std::string *name : names)
    if (!name->empty() && !lav::avcodec_find_encoder_by_name(name->c_str())) return *name;
  return {};
}

std::string encoder_codec_name(const std::string &encoder) {
  // The codec an encoder produces, such as h264 for libx264; throws when the encoder is missing.
  return lav::avcodec_get_name(find_encoder(encoder)->id);
}

// The order matters: the sources add streams, metadata then refers to those streams, and both must
// exist before start() writes the header.
void write_clip(const ClipSpec &spec) {
  check_spec(spec);
  Output output(spec);
  const Sources sources = make_sources(spec, output);
  write_metadata(spec, output.context());
  output.start();
  while (StreamSource *next = earliest(sources))
    next->write_next();
  for (const auto &source : sources)
    source->finish();
  output.finish();
}

// Frames under 20x15 are refused, so every mark cell covers at least one pixel.
void draw_test_picture(AVFrame *frame, int n) {
  const AVPixFmtDescriptor *desc = pixel_format_descriptor(frame->format);
  if (!is_drawable(desc) || frame->width < band_cells || frame->height < band_rows)
    throw std::runtime_error("Cannot draw the test picture in this frame");
  paint_background(frame, desc, n);
  paint_mark(frame, n);
}

// -1 for a null frame, a frame under 20x15, an unknown format, a failed gray conversion or a
// picture whose mark does not check out. Luma is read in place when possible, otherwise from a
// gray copy.
int read_frame_mark(const AVFrame *frame) {
  if (!frame || frame->width < band_cells || frame->height < band_rows) return -1;
  const AVPixFmtDescriptor *desc = pixel_format_descriptor(frame->format);
  if (!desc) return -1;
  if (has_planar_8bit_luma(desc))
    return read_mark({frame->data[0], frame->linesize[0], frame->width, frame->height});
  const FramePtr gray = to_gray(frame);
  if (!gray) return -1;
  return read_mark({gray->data[0], gray->linesize[0], gray->width, gray->height});
}

// ---------------------------------------------------------------------------
// Reading

ProbedFile probe_file(const std::string &path) {
  // The duration is in AV_TIME_BASE units and leaves seconds unset when unknown. The frame rate
  // falls back to r_frame_rate when no average is known; codecpar's format is read as a pixel
  // format only for video.
  const InputFormatPtr input = open_input(path);
  ProbedFile file;
  file.format = input->iformat->name;
  if (input->duration != AV_NOPTS_VALUE) file.seconds = input->duration / double(AV_TIME_BASE);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream *stream = input->streams[i];
    const AVCodecParameters *par = stream->codecpar;
    ProbedStream probed;
    probed.type = par->codec_type;
    probed.codec = lav::avcodec_get_name(par->codec_id);
    probed.codec_tag = par->codec_tag;
    probed.width = par->width;
    probed.height = par->height;
    probed.frame_rate = stream->avg_frame_rate.num ? stream->avg_frame_rate : stream->r_frame_rate;
    probed.sample_rate = par->sample_rate;
    probed.channels = par->ch_layout.nb_channels;
    probed.profile = par->profile;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) probed.pixel_format = AVPixelFormat(par->format);
    probed.disposition = stream->disposition;
    probed.language = dictionary_value(stream->metadata, "language");
    file.streams.push_back(std::move(probed));
  }
  return file;
}

// Times are best-effort timestamps in seconds, NaN when a frame has none; each picture also keeps
// its mark, picture type letter and size.
std::vector<DecodedPicture> read_video_frames(const std::string &path) {
  std::vector<DecodedPicture> pictures;
  decode_first_stream(path, AVMEDIA_TYPE_VIDEO, [&](const AVFrame *frame, const AVStream *stream) {
    const int64_t time = frame->best_effort_timestamp;
    pictures.push_back({read_frame_mark(frame),
                        time == AV_NOPTS_VALUE ? std::numeric_limits<double>::quiet_NaN()
                                               : time * av_q2d(stream->time_base),
                        lav::av_get_picture_type_char(frame->pict_type), frame->width,
                        frame->height});
  });
  return pictures;
}

std::vector<int> read_video_marks(const std::string &path) {
  std::vector<int> marks;
  for (const DecodedPicture &picture : read_video_frames(path))
    marks.push_back(picture.mark);
  return marks;
}

AudioSummary read_audio(const std::string &path) {
  AudioCollector collector;
  decode_first_stream(path, AVMEDIA_TYPE_AUDIO,
                      [&](const AVFrame *frame, const AVStream *) { collector.add(frame); });
  return collector.summary();
}

namespace {

// The time of the first sample above the level in a frame of the stream; NaN
// when there is none.
double first_loud_sample(const AVFrame *frame, const AVStream *stream, float level) {
  // Converts just this frame to planar float with a converter of its own and scans channel 0 for a
  // magnitude above the level. Example: a frame at 0.5 s whose sample 480 is loud at 48000 Hz
  // gives 0.51 s; a frame without a timestamp counts from 0.
  const FramePtr floats =
      allocate_samples(AV_SAMPLE_FMT_FLTP, frame->ch_layout, frame->sample_rate, frame->nb_samples);
  const SwrPtr converter =
      sample_converter(frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                       AV_SAMPLE_FMT_FLTP, frame->sample_rate);
  const int count =
      check(lav::swr_convert(converter.get(), floats->extended_data, frame->nb_samples,
                             const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples),
            "Could not convert samples");
  const auto *samples = reinterpret_cast<const float *>(floats->extended_data[0]);
  for (int i = 0; i < count; ++i)
    if (std::fabs(samples[i]) > level) {
      const int64_t at =
          frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : 0;
      return at * av_q2d(stream->time_base) + double(i) / frame->sample_rate;
    }
  return NAN;
}

} // namespace

// The first loud sample's time, less the first picture's time for files with video or 0 without.
// Only frames up to the first loud one are searched; NaN when none is loud. The file is opened
// three times: audio, probe, video.
double sound_onset(const std::string &path) {
  double onset = NAN;
  decode_first_stream(path, AVMEDIA_TYPE_AUDIO, [&](const AVFrame *frame, const AVStream *stream) {
    if (std::isnan(onset)) onset = first_loud_sample(frame, stream, 0.1F);
  });
  const std::vector<ProbedStream> streams = probe_file(path).streams;
  const bool has_video = std::any_of(streams.begin(), streams.end(), [](const ProbedStream &s) {
    return s.type == AVMEDIA_TYPE_VIDEO;
  });
  // std::min keeps the current value when a picture's time is NaN, so pictures without timestamps
  // do not count.
  double first_picture = has_video ? INFINITY : 0;
  if (has_video)
    for (const DecodedPicture &picture : read_video_frames(path))
      first_picture = std::min(first_picture, picture.seconds);
  return onset - first_picture;
}

namespace {

// Feeds decoded sound through ebur128 and keeps what its metadata says.
class LoudnessReader {
public:
  void add(AVFrame *frame) {
    // A layout of unspecified order is replaced by the default one for the same channel count
    // before it is described to the filter graph.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int channels = frame->ch_layout.nb_channels;
      lav::av_channel_layout_uninit(&frame->ch_layout);
      lav::av_channel_layout_default(&frame->ch_layout, channels);
    }
    if (!graph_) build(frame);
    // KEEP_REF makes the filter take its own reference, leaving the frame with the decoding loop.
    check(lav::av_buffersrc_add_frame_flags(source_, frame, AV_BUFFERSRC_FLAG_KEEP_REF),
          "Could not measure the loudness");
    drain();
  }

  LoudnessReading finish() {
    // A null frame signals the end, so the meter emits its last measurements; with no audio at all
    // the default reading is returned.
    if (graph_ && lav::av_buffersrc_add_frame_flags(source_, nullptr, 0) >= 0) drain();
    return reading_;
  }

private:
  // Built from the first frame: abuffer, then ebur128 with true peaks and per-frame metadata, then
  // abuffersink. The time base is one sample at the frame's rate.
  void build(const AVFrame *frame) {
    graph_.reset(require(lav::avfilter_graph_alloc(), "Could not allocate a filter graph"));
    char layout[128] = "";
    lav::av_channel_layout_describe(&frame->ch_layout, layout, sizeof(layout));
    const std::string args =
        "time_base=1/" + std::to_string(frame->sample_rate) +
        ":sample_rate=" + std::to_string(frame->sample_rate) +
        ":sample_fmt=" + lav::av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)) +
        ":channel_layout=" + layout;
    AVFilterContext *meter = nullptr;
    check(lav::avfilter_graph_create_filter(&source_, lav::avfilter_get_by_name("abuffer"), "in",
                                            args.c_str(), nullptr, graph_.get()),
          "Could not create the audio source");
    check(lav::avfilter_graph_create_filter(&meter, lav::avfilter_get_by_name("ebur128"), "meter",
                                            "peak=true:metadata=1", nullptr, graph_.get()),
          "Could not create the loudness meter");
    check(lav::avfilter_graph_create_filter(&sink_, lav::avfilter_get_by_name("abuffersink"), "out",
                                            nullptr, nullptr, graph_.get()),
          "Could not create the audio sink");
    check(lav::avfilter_link(source_, 0, meter, 0), "Could not link the meter");
    check(lav::avfilter_link(meter, 0, sink_, 0), "Could not link the sink");
    check(lav::avfilter_graph_config(graph_.get(), nullptr), "Could not set up the meter");
  }

  // The integrated value is overwritten by every frame that carries it, so the last one wins. Each
  // channel's true peak is turned into decibels, 20 log10: 0.5 gives about -6.02 dB; the largest
  // over channels and frames is kept, and missing or zero peaks are skipped.
  void drain() {
    const FramePtr measured = make_frame();
    while (lav::av_buffersink_get_frame(sink_, measured.get()) >= 0) {
      if (const AVDictionaryEntry *e =
              lav::av_dict_get(measured->metadata, "lavfi.r128.I", nullptr, 0))
        reading_.integrated = std::strtod(e->value, nullptr);
      for (int c = 0; c < measured->ch_layout.nb_channels; ++c) {
        const std::string key = "lavfi.r128.true_peaks_ch" + std::to_string(c);
        const AVDictionaryEntry *e = lav::av_dict_get(measured->metadata, key.c_str(), nullptr, 0);
        const double peak = e ? std::strtod(e->value, nullptr) : 0;
        if (peak > 0)
          reading_.true_peak = std::isnan(reading_.true_peak)
                                   ? 20 * std::log10(peak)
                                   : std::max(reading_.true_peak, 20 * std::log10(peak));
      }
      lav::av_frame_unref(measured.get());
    }
  }

  FilterGraphPtr graph_;
  AVFilterContext *source_ = nullptr, *sink_ = nullptr;
  LoudnessReading reading_;
};

} // namespace

LoudnessReading read_loudness(const std::string &path) {
  // The filter library is loaded only here; the frame is cast to non-const because add may rewrite
  // its layout.
  if (!binding::load_filter_library()) throw std::runtime_error("No filter library");
  LoudnessReader reader;
  decode_first_stream(path, AVMEDIA_TYPE_AUDIO, [&](const AVFrame *frame, const AVStream *) {
    reader.add(const_cast<AVFrame *>(frame));
  });
  return reader.finish();
}

// The peak of a Hann-windowed spectrum, refined between bins by a parabola
// through the log magnitudes around it.
double dominant_frequency(const std::vector<float> &samples, int sample_rate) {
  // n is the largest power of two from 64 to 65536 that fits, taken from the middle: 44100 samples
  // give n = 32768 at offset 5666. Bin 0 is skipped, and the parabola's vertex is used only when
  // the curve bends down. The result is (peak + shift) * rate / n: bin 20 of 4096 at 48000 Hz is
  // 234.375 Hz. The 1e-12 keeps log away from 0.
  if (samples.size() < 64 || sample_rate <= 0) return 0;
  size_t n = 64;
  while (n * 2 <= samples.size() && n < (size_t(1) << 16))
    n *= 2;
  const size_t offset = (samples.size() - n) / 2;
  std::vector<std::complex<double>> values(n);
  for (size_t i = 0; i < n; ++i) {
    const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1));
    values[i] = samples[offset + i] * window;
  }
  fft(values);
  size_t peak = 1;
  for (size_t k = 2; k < n / 2 - 1; ++k)
    if (std::abs(values[k]) > std::abs(values[peak])) peak = k;
  const double left = std::log(std::abs(values[peak - 1]) + 1e-12);
  const double centre = std::log(std::abs(values[peak]) + 1e-12);
  const double right = std::log(std::abs(values[peak + 1]) + 1e-12);
  const double curve = left - 2 * centre + right;
  const double shift = curve < 0 ? 0.5 * (left - right) / curve : 0;
  return (static_cast<double>(peak) + shift) * sample_rate / static_cast<double>(n);
}

namespace {

// Calls take(packet, stream, subtitle) for every subtitle the first subtitle
// stream of the file decodes to.
template <class Take> void decode_subtitles(const std::string &path, Take take) {
  // Each packet of the first subtitle stream is decoded on its own; the decoded subtitle is freed
  // after take returns, so take must copy what it keeps.
  const InputFormatPtr input = open_input(path);
  const AVStream *stream = first_stream(input.get(), AVMEDIA_TYPE_SUBTITLE);
  const CodecContextPtr decoder = open_decoder(stream);
  const PacketPtr packet = make_packet();
  while (lav::av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream->index) {
      DecodedSubtitle decoded;
      int got = 0;
      check(lav::avcodec_decode_subtitle2(decoder.get(), &decoded.subtitle, &got, packet.get()),
            "Could not decode a subtitle");
      if (got) take(packet.get(), stream, decoded.subtitle);
    }
    lav::av_packet_unref(packet.get());
  }
}

} // namespace

// One line per rect with text, in packet order.
std::vector<SubtitleLine> read_subtitles(const std::string &path) {
  std::vector<SubtitleLine> subtitle_lines;
  decode_subtitles(path,
                   [&](const AVPacket *packet, const AVStream *stream, const AVSubtitle &subtitle) {
                     add_lines(packet, stream, subtitle, subtitle_lines);
                   });
  return subtitle_lines;
}

// One entry per decoded subtitle with its time and rect count, so an empty page shows up as a
// count of 0.
std::vector<SubtitlePicture> read_subtitle_pictures(const std::string &path) {
  std::vector<SubtitlePicture> pictures;
  decode_subtitles(path,
                   [&](const AVPacket *packet, const AVStream *stream, const AVSubtitle &subtitle) {
                     pictures.push_back({packet->pts * av_q2d(stream->time_base) +
                                             subtitle.start_display_time / 1000.0,
                                         static_cast<int>(subtitle.num_rects)});
                   });
  return pictures;
}

// The stored keys are lower case, so the key is lowered first; a missing tag gives an empty
// string.
std::string ProbedTags::tag(const std::string &key) const {
  const auto found = tags.find(lower_case(key));
  return found == tags.end() ? "" : found->second;
}

// The language of the first stream of the type; empty when there is none.
std::string ProbedTags::language(AVMediaType type) const {
  for (const auto &[stream_type, stream_language] : languages)
    if (stream_type == type) return stream_language;
  return {};
}

// An empty key with IGNORE_SUFFIX matches every entry, so the loop visits them all; keys differing
// only in case collapse into one, the later value winning.
std::map<std::string, std::string> lowered_tags(const AVDictionary *dictionary) {
  std::map<std::string, std::string> tags;
  for (const AVDictionaryEntry *e = nullptr;
       (e = lav::av_dict_get(dictionary, "", e, AV_DICT_IGNORE_SUFFIX));)
    tags[lower_case(e->key)] = e->value;
  return tags;
}

// Chapter times become seconds; languages and tag maps hold one entry per stream, in stream order,
// with an empty language when a stream has none.
ProbedTags read_tags(const std::string &path) {
  const InputFormatPtr input = open_input(path);
  ProbedTags probed;
  probed.tags = lowered_tags(input->metadata);
  for (unsigned i = 0; i < input->nb_chapters; ++i) {
    const AVChapter *chapter = input->chapters[i];
    const double base = av_q2d(chapter->time_base);
    probed.chapters.push_back(
        {chapter->start * base, chapter->end * base, dictionary_value(chapter->metadata, "title")});
  }
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream *stream = input->streams[i];
    probed.languages.emplace_back(stream->codecpar->codec_type,
                                  dictionary_value(stream->metadata, "language"));
    probed.stream_tags.push_back(lowered_tags(stream->metadata));
  }
  return probed;
}

} // namespace tavelo::test
