/*
 * Builds the demo clip with the media libraries. The ClipWriter constructor sets up an AVI output
 * context and opens an MPEG-4 video encoder and an MP2 audio encoder, each with its own reusable
 * frame. write() then opens the file through an OutputTarget, writes the header, and interleaves
 * generated frames in timestamp order until both streams reach ten seconds. It then drains both
 * encoders, writes the trailer, and closes and publishes the file. Every failing library call
 * throws through check, and write_demo_clip turns the exception into false with its text.
 */
#include "demo_clip.h"

#include "engine/av_ptr.h"
#include "engine/output_target.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace tavelo::cli {
namespace {

constexpr int width = 320;
constexpr int height = 240;
constexpr int frame_rate = 25;
// 250 frames at 25 per second and 10 * 44100 samples at 44100 Hz both make ten seconds, so the two
// streams end together.
constexpr int frame_count = 250;
constexpr int sample_rate = 44100;
constexpr int channels = 2;
constexpr int64_t sample_count = 10 * sample_rate;
constexpr double tone_hz = 440.0;

// Negative results are library errors: the message is the step followed by av_strerror's text for
// the code.
void check(int result, const std::string &step) {
  if (result >= 0) return;
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  lav::av_strerror(result, text, sizeof text);
  throw std::runtime_error(step + ": " + text);
}

// next_pts counts in the codec's time base, which is frames for video and samples for audio, and
// is the timestamp of the next frame to generate.
struct EncodedStream {
  CodecContextPtr codec;
  AVStream *stream = nullptr;
  FramePtr frame;
  int64_t next_pts = 0;
};

class ClipWriter {
public:
  explicit ClipWriter(const std::string &path);
  void write();

private:
  void open_encoder(EncodedStream &out, AVCodecID id, const std::string &what);
  void add_video();
  void add_audio();
  void write_video_frame();
  void write_audio_frame();
  void encode(EncodedStream &out, const AVFrame *frame);
  bool video_first() const;

  std::string path_;
  OutputTarget target_; // outlives output_, which writes through it
  OutputFormatPtr output_;
  EncodedStream video_, audio_;
};

// Video is added before audio, so the video stream gets index 0 and the audio stream index 1.
ClipWriter::ClipWriter(const std::string &path) : path_(path) {
  AVFormatContext *raw = nullptr;
  check(lav::avformat_alloc_output_context2(&raw, nullptr, "avi", path.c_str()),
        "Cannot set up " + path);
  output_.reset(raw);
  add_video();
  add_audio();
}

void ClipWriter::open_encoder(EncodedStream &out, AVCodecID id, const std::string &what) {
  const AVCodec *codec = lav::avcodec_find_encoder(id);
  if (!codec) throw std::runtime_error("No " + what + " encoder in the media libraries");
  AVCodecContext *c = out.codec.get();
  // The global header flag must be set before avcodec_open2, so that the encoder puts its headers
  // where avcodec_parameters_from_context copies them to the stream.
  if (output_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(lav::avcodec_open2(c, codec, nullptr), "Cannot open the " + what + " encoder");
  out.stream = lav::avformat_new_stream(output_.get(), nullptr);
  if (!out.stream) throw std::runtime_error("Cannot add a " + what + " stream");
  check(lav::avcodec_parameters_from_context(out.stream->codecpar, c), "Cannot set up " + what);
  // avformat_write_header may still change the stream's time base, which is why encode rescales
  // every packet.
  out.stream->time_base = c->time_base;
  out.frame.reset(lav::av_frame_alloc());
}

void ClipWriter::add_video() {
  // The context is allocated without a codec so its fields can be filled in before open_encoder
  // opens it.
  video_.codec.reset(lav::avcodec_alloc_context3(nullptr));
  AVCodecContext *c = video_.codec.get();
  c->codec_type = AVMEDIA_TYPE_VIDEO;
  c->width = width;
  c->height = height;
  c->time_base = {1, frame_rate};
  c->framerate = {frame_rate, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = 12;
  c->bit_rate = 800000;
  open_encoder(video_, AV_CODEC_ID_MPEG4, "video");
  AVFrame *f = video_.frame.get();
  f->format = c->pix_fmt;
  f->width = width;
  f->height = height;
  check(lav::av_frame_get_buffer(f, 0), "Cannot allocate a picture");
}

void ClipWriter::add_audio() {
  audio_.codec.reset(lav::avcodec_alloc_context3(nullptr));
  AVCodecContext *c = audio_.codec.get();
  c->codec_type = AVMEDIA_TYPE_AUDIO;
  c->sample_fmt = AV_SAMPLE_FMT_S16;
  c->sample_rate = sample_rate;
  lav::av_channel_layout_default(&c->ch_layout, channels);
  c->time_base = {1, sample_rate};
  c->bit_rate = 128000;
  open_encoder(audio_, AV_CODEC_ID_MP2, "audio");
  AVFrame *f = audio_.frame.get();
  f->format = c->sample_fmt;
  f->sample_rate = sample_rate;
  // frame_size is only known after avcodec_open2; with MP2's 1152 samples per frame, the loop
  // writes 383 frames, which is 441216 samples and slightly past sample_count.
  f->nb_samples = c->frame_size;
  check(lav::av_channel_layout_copy(&f->ch_layout, &c->ch_layout), "Cannot set up audio");
  check(lav::av_frame_get_buffer(f, 0), "Cannot allocate audio");
}

// A diagonal luma ramp and colour bands that move from frame to frame.
void ClipWriter::write_video_frame() {
  AVFrame *f = video_.frame.get();
  // The encoder may still hold a reference to the previous frame's buffer; making the frame
  // writable gives a private buffer before it is overwritten.
  check(lav::av_frame_make_writable(f), "Cannot write a picture");
  const int n = static_cast<int>(video_.next_pts);
  // Luma rises along the diagonal and shifts 4 levels per frame: pixel (0,0) is 40 in frame 10,
  // and values wrap at 256.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      f->data[0][y * f->linesize[0] + x] = (x + y + 4 * n) & 0xFF;
  // In YUV420P both chroma planes are half the width and half the height of the picture.
  for (int y = 0; y < height / 2; ++y)
    for (int x = 0; x < width / 2; ++x) {
      f->data[1][y * f->linesize[1] + x] = (2 * x + 3 * n) & 0xFF;
      f->data[2][y * f->linesize[2] + x] = (2 * y + 256 - 2 * n) & 0xFF;
    }
  // The timestamp is the frame number, because the time base is 1/25 s.
  f->pts = video_.next_pts++;
  encode(video_, f);
}

void ClipWriter::write_audio_frame() {
  AVFrame *f = audio_.frame.get();
  check(lav::av_frame_make_writable(f), "Cannot write audio");
  // S16 is an interleaved format, so data[0] holds both channels sample after sample, left then
  // right.
  auto *samples = reinterpret_cast<int16_t *>(f->data[0]);
  for (int i = 0; i < f->nb_samples; ++i) {
    // Time is taken from the absolute sample index, so the sine keeps its phase across frame
    // boundaries.
    const double t = static_cast<double>(audio_.next_pts + i) / sample_rate;
    const auto value = static_cast<int16_t>(9000 * std::sin(2 * M_PI * tone_hz * t));
    for (int ch = 0; ch < channels; ++ch)
      samples[i * channels + ch] = value;
  }
  // The timestamp is counted in samples, because the audio time base is 1/44100 s.
  f->pts = audio_.next_pts;
  audio_.next_pts += f->nb_samples;
  encode(audio_, f);
}

// Sends one frame (null means end of stream) and then writes every packet the encoder has ready;
// EAGAIN means it wants more input, and EOF means a flush has drained it.
void ClipWriter::encode(EncodedStream &out, const AVFrame *frame) {
  check(lav::avcodec_send_frame(out.codec.get(), frame), "Cannot encode");
  PacketPtr packet(lav::av_packet_alloc());
  for (;;) {
    const int result = lav::avcodec_receive_packet(out.codec.get(), packet.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    check(result, "Cannot encode");
    // Moves packet timestamps from the codec's time base into the stream's, which the header may
    // have changed.
    lav::av_packet_rescale_ts(packet.get(), out.codec->time_base, out.stream->time_base);
    packet->stream_index = out.stream->index;
    check(lav::av_interleaved_write_frame(output_.get(), packet.get()), "Cannot write " + path_);
  }
}

// Picks video while frames remain and its next timestamp is not later than audio's. Example: video
// pts 3 is 0.12 s and audio pts 4608 is about 0.104 s, so audio goes first.
bool ClipWriter::video_first() const {
  if (video_.next_pts >= frame_count) return false;
  if (audio_.next_pts >= sample_count) return true;
  return lav::av_compare_ts(video_.next_pts, video_.codec->time_base, audio_.next_pts,
                            audio_.codec->time_base) <= 0;
}

void ClipWriter::write() {
  std::string reason;
  AVIOContext *io = nullptr;
  // The target supplies the AVIOContext; AVFMT_FLAG_CUSTOM_IO marks pb as caller-owned, so
  // libavformat does not close it itself.
  if (!target_.reserve(path_, reason) || !target_.open_for_writing(io, reason))
    throw std::runtime_error("Cannot create " + path_ + ": " + reason);
  output_->pb = io;
  output_->flags |= AVFMT_FLAG_CUSTOM_IO;
  check(lav::avformat_write_header(output_.get(), nullptr), "Cannot write " + path_);
  while (video_.next_pts < frame_count || audio_.next_pts < sample_count) {
    if (video_first())
      write_video_frame();
    else
      write_audio_frame();
  }
  // Null frames flush frames the encoders still buffer; this must happen before the trailer is
  // written.
  encode(video_, nullptr);
  encode(audio_, nullptr);
  check(lav::av_write_trailer(output_.get()), "Cannot finish " + path_);
  // Detaches pb before target_ closes it, so output_ no longer points at a closed I/O context.
  output_->pb = nullptr;
  if (!target_.close(reason) || !target_.publish(reason))
    throw std::runtime_error("Cannot finish " + path_ + ": " + reason);
}

} // namespace

// Example: with tavelo-demo.avi and tavelo-demo_1.avi taken, the result is tavelo-demo_2.avi.
std::string free_demo_name(const std::string &folder) {
  const std::filesystem::path base = folder.empty() ? "." : folder;
  std::string name = (base / "tavelo-demo.avi").string();
  for (int n = 1; output_name_taken(name); ++n)
    name = (base / ("tavelo-demo_" + std::to_string(n) + ".avi")).string();
  return name;
}

bool write_demo_clip(const std::string &path, std::string &error) {
  try {
    ClipWriter writer(path);
    writer.write();
    return true;
  } catch (const std::exception &e) {
    error = e.what();
    return false;
  }
}

} // namespace tavelo::cli
