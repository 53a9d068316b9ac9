// What the engine costs on top of the codec work.
//
// Each workload is done twice: by the engine, the way a task runs it, and by
// a minimal loop written with the media libraries alone that does the same
// work (the same decoders, resampler, scaler, encoders with the engine's
// settings, and muxer). The two are run alternately, several rounds; the
// program prints the median wall-clock and CPU time of each and the ratio
// engine / minimal, and checks that both wrote the same packets.
//
//   engine_overhead [--rounds=N] [--only=audio|remux|video] [--side=engine|minimal]
//                   [--inputs=DIR] [--keep]
//
// --side runs one side only, without comparison (for a profiler); --inputs
// keeps the input clips in DIR and reuses those already there (a profiler
// need not watch them being made); --keep leaves the folder of outputs in
// place.
#include "engine/engine.h"
#include "media_digest.h"
#include "support/media_generator.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tavelo;
using bench::compare;
using bench::FileSummary;
using bench::print_summary;
using bench::summarize;

// ---------------------------------------------------------------------------
// Errors

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (lav::av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return text;
}

// Takes a plain text: the minimal loops call it on every frame.
int check(int result, const char *what) {
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + error_text(result));
  return result;
}

template <typename T> T *require(T *pointer, const std::string &what) {
  if (!pointer) throw std::runtime_error(what);
  return pointer;
}

// ---------------------------------------------------------------------------
// The minimal conversion: demux, decode, resample or scale, encode, mux.

struct ConvertJob {
  std::string video_encoder; // empty: the output has no video
  std::string audio_encoder; // empty: the output has no audio
  int width = 0;             // output picture size
  int height = 0;
  int sample_rate = 0; // 0: the input's
};

// One input stream decoded and encoded into one output stream.
struct Leg {
  AVStream *in = nullptr;
  AVStream *out = nullptr;
  CodecContextPtr dec;
  CodecContextPtr enc;
  SwsPtr scaler;
  SwrPtr resampler;
  AudioFifoPtr fifo;
  FramePtr converted; // the resampler's output
  FramePtr coded;     // what the encoder gets
  int64_t next_pts = 0;
};

AVStream *first_stream(AVFormatContext *ic, AVMediaType type) {
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (ic->streams[i]->codecpar->codec_type == type) return ic->streams[i];
  throw std::runtime_error(std::string("input has no ") + lav::av_get_media_type_string(type));
}

CodecContextPtr open_decoder(AVStream *st) {
  const AVCodec *codec = require(lav::avcodec_find_decoder(st->codecpar->codec_id), "no decoder");
  CodecContextPtr dec(require(lav::avcodec_alloc_context3(codec), "no decoder context"));
  check(lav::avcodec_parameters_to_context(dec.get(), st->codecpar), "decoder parameters");
  dec->pkt_timebase = st->time_base;
  dec->thread_count = 1;
  check(lav::avcodec_open2(dec.get(), codec, nullptr), "open decoder");
  return dec;
}

const AVCodec *find_encoder(const std::string &name) {
  return require(lav::avcodec_find_encoder_by_name(name.c_str()), "no encoder " + name);
}

void open_encoder(Leg &leg, AVFormatContext *oc, const AVCodec *codec) {
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) leg.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  leg.enc->thread_count = 1;
  check(lav::avcodec_open2(leg.enc.get(), codec, nullptr), "open encoder");
  check(lav::avcodec_parameters_from_context(leg.out->codecpar, leg.enc.get()), "stream params");
  leg.out->time_base = leg.enc->time_base;
}

// The engine's defaults: the input's frame rate, the encoder's first pixel
// format, the input's picture shape kept through the sample aspect ratio.
Leg video_leg(AVFormatContext *ic, AVFormatContext *oc, const ConvertJob &job) {
  Leg leg;
  leg.in = first_stream(ic, AVMEDIA_TYPE_VIDEO);
  leg.dec = open_decoder(leg.in);
  leg.out = require(lav::avformat_new_stream(oc, nullptr), "new stream");
  const AVCodec *codec = find_encoder(job.video_encoder);
  leg.enc.reset(require(lav::avcodec_alloc_context3(codec), "no encoder context"));
  AVCodecContext *enc = leg.enc.get(), *dec = leg.dec.get();
  AVRational rate = lav::av_guess_frame_rate(ic, leg.in, nullptr);
  enc->time_base = av_inv_q(rate);
  enc->framerate = rate;
  enc->width = job.width;
  enc->height = job.height;
  enc->pix_fmt = codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
  AVRational sar = dec->sample_aspect_ratio.num ? dec->sample_aspect_ratio : AVRational{1, 1};
  lav::av_reduce(&enc->sample_aspect_ratio.num, &enc->sample_aspect_ratio.den,
                 int64_t(dec->width) * sar.num * job.height,
                 int64_t(dec->height) * sar.den * job.width, 255);
  leg.out->sample_aspect_ratio = enc->sample_aspect_ratio;
  open_encoder(leg, oc, codec);
  leg.scaler.reset(
      require(lav::sws_getContext(dec->width, dec->height, dec->pix_fmt, enc->width, enc->height,
                                  enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr),
              "no scaler"));
  leg.coded = make_frame();
  leg.coded->format = enc->pix_fmt;
  leg.coded->width = enc->width;
  leg.coded->height = enc->height;
  check(lav::av_frame_get_buffer(leg.coded.get(), 0), "picture buffer");
  return leg;
}

// The engine's defaults: the input's channel count and sample format when
// the encoder takes them, else the encoder's first format.
Leg audio_leg(AVFormatContext *ic, AVFormatContext *oc, const ConvertJob &job) {
  Leg leg;
  leg.in = first_stream(ic, AVMEDIA_TYPE_AUDIO);
  leg.dec = open_decoder(leg.in);
  leg.out = require(lav::avformat_new_stream(oc, nullptr), "new stream");
  const AVCodec *codec = find_encoder(job.audio_encoder);
  leg.enc.reset(require(lav::avcodec_alloc_context3(codec), "no encoder context"));
  AVCodecContext *enc = leg.enc.get(), *dec = leg.dec.get();
  enc->sample_rate = job.sample_rate ? job.sample_rate : dec->sample_rate;
  enc->time_base = AVRational{1, enc->sample_rate};
  lav::av_channel_layout_default(&enc->ch_layout, dec->ch_layout.nb_channels);
  enc->sample_fmt = codec->sample_fmts[0];
  for (const AVSampleFormat *f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
    if (*f == dec->sample_fmt) enc->sample_fmt = *f;
  open_encoder(leg, oc, codec);
  if (enc->frame_size <= 0) throw std::runtime_error("the audio encoder takes any frame size");
  leg.fifo.reset(require(lav::av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, 1),
                         "no audio FIFO"));
  leg.coded = make_frame();
  leg.coded->format = enc->sample_fmt;
  leg.coded->sample_rate = enc->sample_rate;
  leg.coded->nb_samples = enc->frame_size;
  lav::av_channel_layout_copy(&leg.coded->ch_layout, &enc->ch_layout);
  check(lav::av_frame_get_buffer(leg.coded.get(), 0), "audio buffer");
  return leg;
}

// Sends a frame (none: drains) and writes every packet that comes back.
void encode(Leg &leg, AVFormatContext *oc, const AVFrame *frame, AVPacket *pkt) {
  check(lav::avcodec_send_frame(leg.enc.get(), frame), "encode");
  int result;
  while ((result = lav::avcodec_receive_packet(leg.enc.get(), pkt)) >= 0) {
    lav::av_packet_rescale_ts(pkt, leg.enc->time_base, leg.out->time_base);
    pkt->stream_index = leg.out->index;
    check(lav::av_interleaved_write_frame(oc, pkt), "write packet");
  }
  if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) check(result, "encode");
}

// Converts a decoded block into the encoder's format and rate and queues it.
void queue_audio(Leg &leg, const AVFrame *frame) {
  const AVCodecContext *enc = leg.enc.get();
  if (!leg.resampler) {
    SwrContext *swr = nullptr;
    // The library takes non-const layouts but does not change them.
    check(lav::swr_alloc_set_opts2(
              &swr, const_cast<AVChannelLayout *>(&enc->ch_layout), enc->sample_fmt,
              enc->sample_rate, const_cast<AVChannelLayout *>(&frame->ch_layout),
              static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr),
          "resampler");
    leg.resampler.reset(swr);
    check(lav::swr_init(swr), "resampler");
  }
  int room = lav::swr_get_out_samples(leg.resampler.get(), frame->nb_samples);
  if (!leg.converted || leg.converted->nb_samples < room) {
    leg.converted = make_frame();
    leg.converted->format = enc->sample_fmt;
    leg.converted->nb_samples = room;
    lav::av_channel_layout_copy(&leg.converted->ch_layout, &enc->ch_layout);
    check(lav::av_frame_get_buffer(leg.converted.get(), 0), "audio buffer");
  }
  int got =
      check(lav::swr_convert(leg.resampler.get(), leg.converted->extended_data, room,
                             const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples),
            "resample");
  check(lav::av_audio_fifo_write(leg.fifo.get(),
                                 reinterpret_cast<void **>(leg.converted->extended_data), got),
        "audio FIFO");
}

// Encodes whole frames from the FIFO; at the end also the rest, padded
// with silence.
void encode_fifo(Leg &leg, AVFormatContext *oc, AVPacket *pkt, bool final) {
  const int size = leg.enc->frame_size;
  AVFrame *coded = leg.coded.get();
  while (lav::av_audio_fifo_size(leg.fifo.get()) >= (final ? 1 : size)) {
    check(lav::av_frame_make_writable(coded), "audio buffer");
    int got = lav::av_audio_fifo_read(leg.fifo.get(),
                                      reinterpret_cast<void **>(coded->extended_data), size);
    if (got < size)
      lav::av_samples_set_silence(coded->extended_data, got, size - got,
                                  coded->ch_layout.nb_channels, leg.enc->sample_fmt);
    coded->pts = leg.next_pts;
    leg.next_pts += size;
    encode(leg, oc, coded, pkt);
  }
}

// Decodes a packet (none: drains) and encodes what comes out.
void decode(Leg &leg, AVFormatContext *oc, const AVPacket *in, AVFrame *frame, AVPacket *pkt) {
  check(lav::avcodec_send_packet(leg.dec.get(), in), "decode");
  while (lav::avcodec_receive_frame(leg.dec.get(), frame) >= 0) {
    if (leg.dec->codec_type == AVMEDIA_TYPE_VIDEO) {
      AVFrame *coded = leg.coded.get();
      check(lav::av_frame_make_writable(coded), "picture buffer");
      lav::sws_scale(leg.scaler.get(), frame->data, frame->linesize, 0, frame->height, coded->data,
                     coded->linesize);
      coded->pts = leg.next_pts++;
      encode(leg, oc, coded, pkt);
    } else {
      queue_audio(leg, frame);
      encode_fifo(leg, oc, pkt, false);
    }
    lav::av_frame_unref(frame);
  }
}

InputFormatPtr open_input(const std::string &path) {
  AVFormatContext *raw = nullptr;
  check(lav::avformat_open_input(&raw, path.c_str(), nullptr, nullptr), path.c_str());
  InputFormatPtr ic(raw);
  check(lav::avformat_find_stream_info(ic.get(), nullptr), "stream info");
  return ic;
}

OutputFormatPtr create_output(const std::string &path) {
  AVFormatContext *raw = nullptr;
  check(lav::avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str()), "output");
  return OutputFormatPtr(raw);
}

void write_header(AVFormatContext *oc) {
  if (!(oc->oformat->flags & AVFMT_NOFILE))
    check(lav::avio_open(&oc->pb, oc->url, AVIO_FLAG_WRITE), "create file");
  check(lav::avformat_write_header(oc, nullptr), "write header");
}

void minimal_convert(const std::string &input, const std::string &output, const ConvertJob &job) {
  InputFormatPtr ic = open_input(input);
  OutputFormatPtr oc = create_output(output);
  std::vector<Leg> legs;
  if (!job.video_encoder.empty()) legs.push_back(video_leg(ic.get(), oc.get(), job));
  if (!job.audio_encoder.empty()) legs.push_back(audio_leg(ic.get(), oc.get(), job));
  std::vector<Leg *> by_input(ic->nb_streams, nullptr);
  for (Leg &leg : legs)
    by_input[leg.in->index] = &leg;
  write_header(oc.get());

  PacketPtr in = make_packet(), out = make_packet();
  FramePtr frame = make_frame();
  while (lav::av_read_frame(ic.get(), in.get()) >= 0) {
    if (Leg *leg = by_input[in->stream_index])
      decode(*leg, oc.get(), in.get(), frame.get(), out.get());
    lav::av_packet_unref(in.get());
  }
  for (Leg &leg : legs) {
    decode(leg, oc.get(), nullptr, frame.get(), out.get());
    if (leg.fifo) encode_fifo(leg, oc.get(), out.get(), true);
    encode(leg, oc.get(), nullptr, out.get());
  }
  check(lav::av_write_trailer(oc.get()), "write trailer");
}

// ---------------------------------------------------------------------------
// The minimal remux: packets read, their times rescaled, written.

void minimal_remux(const std::string &input, const std::string &output) {
  InputFormatPtr ic = open_input(input);
  OutputFormatPtr oc = create_output(output);
  std::vector<AVStream *> by_input(ic->nb_streams, nullptr);
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    AVStream *in = ic->streams[i];
    AVMediaType type = in->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
    AVStream *out = require(lav::avformat_new_stream(oc.get(), nullptr), "new stream");
    check(lav::avcodec_parameters_copy(out->codecpar, in->codecpar), "stream params");
    out->codecpar->codec_tag = 0;
    out->time_base = in->time_base;
    by_input[i] = out;
  }
  write_header(oc.get());
  PacketPtr pkt = make_packet();
  while (lav::av_read_frame(ic.get(), pkt.get()) >= 0) {
    AVStream *out = by_input[pkt->stream_index];
    if (!out) {
      lav::av_packet_unref(pkt.get());
      continue;
    }
    lav::av_packet_rescale_ts(pkt.get(), ic->streams[pkt->stream_index]->time_base, out->time_base);
    pkt->stream_index = out->index;
    check(lav::av_interleaved_write_frame(oc.get(), pkt.get()), "write packet");
  }
  check(lav::av_write_trailer(oc.get()), "write trailer");
}

// ---------------------------------------------------------------------------
// The engine, the way a task runs it.

using OptionList = std::vector<std::pair<std::string, std::string>>;

void engine_convert(const std::string &input, const std::string &output,
                    const OptionList &options) {
  RIveruzUVazud engine;
  engine.prepare_task();
  if (!engine.open_input_file(input)) throw std::runtime_error("engine: " + engine.last_error);
  for (const auto &[name, value] : options)
    engine.set_option(name, value);
  if (!engine.open_output_file(output)) throw std::runtime_error("engine: " + engine.last_error);
  engine.start_task(false, tpNormal);
  if (!engine.finished) throw std::runtime_error("engine: " + engine.error_message);
}

// ---------------------------------------------------------------------------
// Timing

struct Times {
  std::vector<double> wall_ms, cpu_ms;
};

double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void time_once(const std::function<void()> &run, Times &times) {
  const double cpu = cpu_now_ms();
  const auto wall = std::chrono::steady_clock::now();
  run();
  times.wall_ms.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count());
  times.cpu_ms.push_back(cpu_now_ms() - cpu);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Workload {
  std::string name;
  std::string title;
  int rounds = 0;
  std::string engine_output, minimal_output;
  std::function<void()> engine, minimal;

  Workload(std::string name, std::string title, int rounds, std::string engine_output,
           std::string minimal_output)
      : name(std::move(name)), title(std::move(title)), rounds(rounds),
        engine_output(std::move(engine_output)), minimal_output(std::move(minimal_output)) {}
};

struct Result {
  std::string name;
  double engine_wall = 0, minimal_wall = 0, engine_cpu = 0, minimal_cpu = 0;
  double paired_cpu = 0; // median of the rounds' CPU ratios
  std::string equivalence;
};

// One warm-up run of each side (not timed), then rounds that alternate
// which side goes first, so that neither always meets a warm or a cold cache.
Result measure(const Workload &w) {
  std::printf("\n%s  [%s]\n", w.title.c_str(), w.name.c_str());
  w.engine();
  w.minimal();
  const FileSummary e = summarize(w.engine_output), m = summarize(w.minimal_output);
  print_summary("engine", e);
  print_summary("minimal", m);
  Result r;
  r.name = w.name;
  r.equivalence = compare(e, m);
  std::printf("    outputs: %s\n", r.equivalence.c_str());

  Times engine, minimal;
  for (int i = 0; i < w.rounds; ++i) {
    if (i % 2 == 0) {
      time_once(w.engine, engine);
      time_once(w.minimal, minimal);
    } else {
      time_once(w.minimal, minimal);
      time_once(w.engine, engine);
    }
  }
  r.engine_wall = median(engine.wall_ms);
  r.minimal_wall = median(minimal.wall_ms);
  r.engine_cpu = median(engine.cpu_ms);
  r.minimal_cpu = median(minimal.cpu_ms);
  // The rounds are pairs run back to back: the median of the pairs' ratios
  // is less moved by a machine whose load changes during the run.
  std::vector<double> paired;
  for (int i = 0; i < w.rounds; ++i)
    paired.push_back(engine.cpu_ms[i] / minimal.cpu_ms[i]);
  r.paired_cpu = median(paired);
  auto line = [](const char *side, const std::vector<double> &cpu,
                 const std::vector<double> &wall) {
    auto [c_lo, c_hi] = std::minmax_element(cpu.begin(), cpu.end());
    auto [w_lo, w_hi] = std::minmax_element(wall.begin(), wall.end());
    std::printf("      %-8s %9.2f (%8.2f..%8.2f)  %9.2f (%8.2f..%8.2f)\n", side, median(cpu), *c_lo,
                *c_hi, median(wall), *w_lo, *w_hi);
  };
  std::printf("    %d rounds; ms: CPU median (min..max)       wall median (min..max)\n", w.rounds);
  line("engine", engine.cpu_ms, engine.wall_ms);
  line("minimal", minimal.cpu_ms, minimal.wall_ms);
  std::printf("      engine/minimal: CPU %.3f (paired %.3f), wall %.3f\n",
              r.engine_cpu / r.minimal_cpu, r.paired_cpu, r.engine_wall / r.minimal_wall);
  std::fflush(stdout);
  return r;
}

// For a profiler: one side of the workload, rounds times, no comparison.
void run_side(const Workload &w, const std::string &side) {
  const std::function<void()> &run = side == "engine" ? w.engine : w.minimal;
  Times times;
  for (int i = 0; i < w.rounds; ++i)
    time_once(run, times);
  std::printf("%s %s: median wall %.2f ms, cpu %.2f ms over %d runs\n", w.name.c_str(),
              side.c_str(), median(times.wall_ms), median(times.cpu_ms), w.rounds);
}

// A fresh folder under the system's temporary folder.
class ScratchDir {
public:
  explicit ScratchDir(bool keep) : keep_(keep) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavelo-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  ~ScratchDir() {
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string &name) const { return (path_ / name).string(); }
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
  bool keep_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run(int argc, char **argv) {
  int rounds = 0;
  std::string only, side;
  bool keep = false;
  std::string inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0)
      rounds = std::atoi(arg.c_str() + 9);
    else if (arg.rfind("--only=", 0) == 0)
      only = arg.substr(7);
    else if (arg.rfind("--side=", 0) == 0)
      side = arg.substr(7);
    else if (arg.rfind("--inputs=", 0) == 0)
      inputs = arg.substr(9);
    else if (arg == "--keep")
      keep = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--rounds=N] [--only=audio|remux|video] [--side=engine|minimal] "
                   "[--inputs=DIR] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!binding::load_media_libraries("", true)) {
    std::fprintf(stderr, "%s\n", binding::media_libraries_error().c_str());
    return 1;
  }
  lav::av_log_set_level(AV_LOG_ERROR);
  std::printf("%s", binding::describe_bound_libraries().c_str());

  ScratchDir dir(keep);
  if (keep) std::printf("files in %s\n", dir.path().c_str());
  if (!inputs.empty()) std::filesystem::create_directories(inputs);
  auto input_file = [&](const std::string &name) {
    return inputs.empty() ? dir.file(name) : (std::filesystem::path(inputs) / name).string();
  };

  // The inputs.
  test::ClipSpec wav = test::wav_pcm(input_file("tone.wav"));
  wav.seconds = 45;
  test::ClipSpec mkv = test::mkv_h264(input_file("remux.mkv"));
  mkv.audio_codec = "aac";
  mkv.width = 640;
  mkv.height = 360;
  mkv.frames = 375; // 15 s
  mkv.seconds = 15;
  test::ClipSpec hd = test::mkv_h264(input_file("hd.mkv"));
  hd.audio_codec = "aac";
  hd.width = 1280;
  hd.height = 720;
  hd.frames = 100; // 4 s
  hd.seconds = 4;
  for (const test::ClipSpec *spec : {&wav, &mkv, &hd})
    if (std::string missing = test::missing_encoder(*spec); !missing.empty())
      throw std::runtime_error("the libraries lack the encoder " + missing);
  for (const char *name : {"mp2", "mpeg4"})
    find_encoder(name);
  const auto start = std::chrono::steady_clock::now();
  for (const test::ClipSpec *spec : {&wav, &mkv, &hd})
    if (only.empty() || (spec == &wav && only == "audio") || (spec == &mkv && only == "remux") ||
        (spec == &hd && only == "video"))
      if (inputs.empty() || !std::filesystem::exists(spec->path)) test::write_clip(*spec);
  std::printf("inputs written in %.1f s\n", seconds_since(start));

  std::vector<Workload> workloads;
  {
    Workload w{"audio", "45 s WAV 44.1 kHz stereo s16 -> MP2 48 kHz", rounds ? rounds : 11,
               dir.file("audio-engine.mp2"), dir.file("audio-minimal.mp2")};
    w.engine = [in = wav.path, out = w.engine_output] {
      engine_convert(in, out, {{"ar", "48000"}});
    };
    w.minimal = [in = wav.path, out = w.minimal_output] {
      ConvertJob job;
      job.audio_encoder = "mp2";
      job.sample_rate = 48000;
      minimal_convert(in, out, job);
    };
    workloads.push_back(std::move(w));
  }
  {
    Workload w{"remux", "15 s MKV H.264 640x360 + AAC -> MP4, stream copy", rounds ? rounds : 31,
               dir.file("remux-engine.mp4"), dir.file("remux-minimal.mp4")};
    w.engine = [in = mkv.path, out = w.engine_output] {
      engine_convert(in, out, {{"vcodec", "copy"}, {"acodec", "copy"}});
    };
    w.minimal = [in = mkv.path, out = w.minimal_output] { minimal_remux(in, out); };
    workloads.push_back(std::move(w));
  }
  {
    Workload w{"video", "4 s MKV H.264 1280x720 + AAC -> AVI MPEG-4 320x240 + MP2",
               rounds ? rounds : 9, dir.file("video-engine.avi"), dir.file("video-minimal.avi")};
    w.engine = [in = hd.path, out = w.engine_output] {
      engine_convert(in, out, {{"s", "320x240"}, {"vcodec", "mpeg4"}, {"acodec", "mp2"}});
    };
    w.minimal = [in = hd.path, out = w.minimal_output] {
      ConvertJob job;
      job.video_encoder = "mpeg4";
      job.audio_encoder = "mp2";
      job.width = 320;
      job.height = 240;
      minimal_convert(in, out, job);
    };
    workloads.push_back(std::move(w));
  }

  std::vector<Result> results;
  for (const Workload &w : workloads) {
    if (!only.empty() && w.name != only) continue;
    if (!side.empty())
      run_side(w, side);
    else
      results.push_back(measure(w));
  }
  if (results.empty()) return 0;

  bool all_equivalent = true;
  std::printf("\nmedians in ms; ratio = engine / minimal (CPU time is the measure; wall time "
              "follows the machine's load)\n");
  std::printf("%-6s %10s %11s %9s %7s  %10s %11s %6s  %s\n", "", "engine CPU", "minimal CPU",
              "CPU ratio", "paired", "engine wall", "minimal wall", "ratio", "outputs");
  for (const Result &r : results) {
    std::printf("%-6s %10.2f %11.2f %9.3f %7.3f  %10.2f %11.2f %6.3f  %s\n", r.name.c_str(),
                r.engine_cpu, r.minimal_cpu, r.engine_cpu / r.minimal_cpu, r.paired_cpu,
                r.engine_wall, r.minimal_wall, r.engine_wall / r.minimal_wall,
                r.equivalence.c_str());
    all_equivalent = all_equivalent && r.equivalence.rfind("DIFFERENT", 0) != 0;
  }
  return all_equivalent ? 0 : 3;
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "engine_overhead: %s\n", e.what());
    return 1;
  }
}
