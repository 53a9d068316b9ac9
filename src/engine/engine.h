// RIveruzUVazud: one conversion task. It holds the option settings of its
// task, the input and output files opened for it and, while it runs, the run
// state; it reports through five event slots and never talks to a user
// interface directly.
#pragma once

#include "binding/frame_hook.h"
#include "engine/av_ptr.h"
#include "engine/ffmpeg_exception.h"
#include "engine/hooks.h"
#include "engine/output_target.h"
#include "engine/report.h"
#include "engine/run_records.h"
#include "engine/settings.h"
#include "engine/worker_thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavelo {

class TBitmap;

inline constexpr int MAX_FILES = 20;
inline constexpr int MAX_STREAMS = 20;
inline constexpr int MAX_STREAM_MAPS = MAX_FILES * MAX_STREAMS;
inline constexpr int MAX_META_DATA_MAPS = 20;
inline constexpr int CODEC_TYPE_COUNT = 5; // video, audio, data, subtitle, attachment

enum THookAction : int32_t { haContinue = 0, haIgnore = 1, haStop = 2 };

struct StreamMapEntry {
  int32_t map_file = 0, map_stream = 0, sync_file = 0, sync_stream = 0;
};

struct MetaDataMapEntry {
  int32_t out_file = 0, in_file_of_map = 0;
};

// The values of one progress report.
struct ProgressInfo {
  int32_t frame_number = -1;
  int32_t fps = -1;
  int32_t current_duration_ms = 0;
  float quality = -1.0f;
  float bit_rate_kbps = 0.0f;
  int64_t current_size = 0;
  int32_t total_duration_ms = -1;
};

class RIveruzUVazud;

// Links from to to through a chain of filters as text ("scale=320:240,..."),
// from's output labelled "in" and to's input "out"; a direct link for an
// empty chain. Negative on failure (filters.cpp).
int link_filter_chain(AVFilterGraph *graph, AVFilterContext *from, AVFilterContext *to,
                      const std::string &chain);
// A filter of the graph by the filter's name, with its arguments as text;
// null when it cannot be made (filters.cpp).
AVFilterContext *create_filter(AVFilterGraph *graph, const char *filter, const char *name,
                               const std::string &args);

using LogSlot = std::function<void(RIveruzUVazud &sender, int level, const std::string &message)>;
using ProgressSlot = std::function<void(RIveruzUVazud &sender, const ProgressInfo &progress)>;
using TerminateSlot = std::function<void(RIveruzUVazud &sender)>;
using BeforeHookSlot =
    std::function<void(RIveruzUVazud &sender, int64_t pts, THookAction &hook_action)>;
using CustomHookSlot =
    std::function<void(RIveruzUVazud &sender, TBitmap &bitmap, int32_t frame_number, int64_t pts,
                       bool &update, bool &stop_hook)>;

class RIveruzUVazud {
public:
  RIveruzUVazud();
  RIveruzUVazud(const RIveruzUVazud &) = delete;
  RIveruzUVazud &operator=(const RIveruzUVazud &) = delete;
  virtual ~RIveruzUVazud();

  // Life cycle.
  void prepare_task();
  void reset_settings();
  void free_task_resources();
  // Starts the run. Without a thread the run happens on the caller's thread
  // and nullptr is returned. With a thread, the returned worker is created
  // suspended: the caller starts it. Returns nullptr without doing anything
  // when the task is running or has terminated.
  WorkerThread *start_task(bool use_thread, TThreadPriority priority);
  void run_task();
  void request_stop();
  void pause_task();
  void resume_task();
  void notify_terminated();
  // The per-task stop: a running task is asked to stop; a task that never
  // started is terminated from a short-lived idle-priority thread.
  void stop_task();
  void set_verbosity(int level);

  // The worker parks here while the task is paused. Called at the top of each
  // pass of the packet loop and between repeated frames, where no lock is held.
  void pause_point() { pause_gate_.pass(); }

  static std::string describe_error(const std::string &text, int code);
  // The library's text for an error code ("No space left on device").
  static std::string error_reason(int code);
  // The message with the last error line the libraries logged on this
  // thread, if any and not already in it; the line is forgotten.
  static std::string with_library_reason(const std::string &message);

  // Logs at the given level through on_log, if assigned.
  void log(int level, const std::string &message);

  // Event slots, raised on the thread that runs the task.
  LogSlot on_log;
  ProgressSlot on_progress;
  TerminateSlot on_terminate;
  BeforeHookSlot on_before_hook;
  CustomHookSlot on_custom_hook;

  // Run state. The controller writes stop_requested; the worker reads it.
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> terminated{false};
  std::atomic<bool> failed{false};
  std::string error_message; // written by the run before terminated is set
  // A finished run's warning (the input ended early), likewise; "" when none.
  std::string warning_message;
  std::string last_error;
  int32_t expected_duration_ms = -1;
  int64_t progress_interval = 500000;  // microseconds
  int64_t post_hook_interval = 100000; // microseconds
  // Bit 0: preview on. Changed under post_hook_lock (set_post_hook_flags),
  // read by the worker without it.
  std::atomic<uint8_t> post_hook_flags{0};
  int32_t verbosity = 1;

  Settings settings;

  // ---- Options (options.cpp) ------------------------------------------------
  // Applies one option by name, in the order given. Unknown names are tried
  // as generic library options and dropped silently when no library knows
  // them. Failures raise FFMpegException.
  void set_option(const std::string &name, const std::string &value);
  // Stores a codec, format or scaler option by the library's own name;
  // false when no holder knows the name or the value is refused.
  bool set_generic_option(const std::string &name, const std::string &value);
  bool set_generic_option_int(const std::string &name, int32_t value);
  // Adds to target every generic option stored on source whose library flags
  // contain all of flags (AV_OPT_FLAG_*), for avcodec_open2,
  // avformat_open_input or avformat_write_header.
  void apply_generic_options(Dictionary &target, OptionHolder source, int flags) const;
  // An empty name gives AV_CODEC_ID_NONE. On failure sets last_error.
  bool find_codec_id(const std::string &name, AVMediaType type, bool encoder, AVCodecID &id);
  // Microseconds; raises "Invalid duration/date specification for ...".
  static int64_t parse_time_value(const std::string &option, const std::string &text,
                                  bool duration);

  // Typed setters of the component.
  void set_input_format(const std::string &name);
  void set_output_format(const std::string &name);
  void set_start_time(int64_t microseconds);
  void set_program_id(int32_t id);
  void set_recording_time(int32_t milliseconds);
  void set_volume(int32_t volume);
  void set_audio_sync(int32_t method);
  void set_video_sync(int32_t method);
  void set_mux_delay(float seconds);
  void set_mux_preload(float seconds);
  void set_title(const std::string &text);
  void set_author(const std::string &text);
  void set_copyright(const std::string &text);
  void set_comment(const std::string &text);
  void set_genre(const std::string &text);
  void set_album(const std::string &text);
  void set_track(int32_t track);
  void set_year(int32_t year);

  // Option handlers the component also calls with typed values.
  void set_frame_rate(const std::string &text); // r
  void set_frame_size(const std::string &text); // s
  void set_crop_top(int32_t size);
  void set_crop_bottom(int32_t size);
  void set_crop_left(int32_t size);
  void set_crop_right(int32_t size);
  void set_pad_top(int32_t size);
  void set_pad_bottom(int32_t size);
  void set_pad_left(int32_t size);
  void set_pad_right(int32_t size);
  void set_pad_color(int32_t rgb);                  // padcolor
  void set_aspect_ratio(const std::string &text);   // aspect
  void set_audio_rate(int32_t rate);                // ar
  void set_audio_channels(int32_t channels);        // ac
  void set_video_codec(const std::string &name);    // vcodec
  void set_audio_codec(const std::string &name);    // acodec
  void set_subtitle_codec(const std::string &name); // scodec
  void set_video_tag(const std::string &tag);       // vtag
  void set_audio_tag(const std::string &tag);       // atag
  void set_video_filters(const std::string &text);  // vfilters

  // Provided by the target unit: applies a target preset (option target).
  void apply_target(const std::string &target);
  // The preset of a type with a norm ("pal", "ntsc", "film"; else detected, then fallback).
  void apply_target(const std::string &type, const std::string &norm, const std::string &fallback);
  bool inputs_have_video() const;
  // Provided by the output unit: adds a stream of the type to the last
  // output file (options newvideo, newaudio, newsubtitle).
  void add_output_stream(AVMediaType type);

  // Generic option values in the order they were set, and the option name
  // of every successful generic option (a name may repeat).
  std::vector<GenericOptionValue> generic_options;
  std::vector<std::string> generic_option_names;
  // The words handed to each frame hook, kept while hooks may point into
  // them (declared before frame_hook_list so that they outlive it). Growing
  // the outer vector moves only the inner vectors' handles, so the strings
  // stay where they are.
  std::vector<std::vector<std::string>> hook_words;
  // ---- End of options -------------------------------------------------------

  // Files, maps and per-file tables.
  std::array<InputFormatPtr, MAX_FILES> input_files;
  std::array<std::string, MAX_FILES> input_names; // the local file names as given
  // What opening each input took, to open it again after it was parked.
  struct InputOpening {
    std::string name;
    const AVInputFormat *format = nullptr;
    AVCodecID video_id = AV_CODEC_ID_NONE, audio_id = AV_CODEC_ID_NONE,
              subtitle_id = AV_CODEC_ID_NONE;
    std::vector<std::pair<std::string, std::string>> options;
    bool url = false; // opened with the network protocols, not as a local file
    int32_t program_id = 0;
    int64_t start_time = 0;     // microseconds, as set
    int64_t seek_timestamp = 0; // where the seek went, with the file's start
    std::vector<AVMediaType> stream_types;
    std::vector<AVDiscard> discards;
  };
  std::array<InputOpening, MAX_FILES> input_openings;
  int32_t input_file_count = 0;
  // Declared before output_files: an output context writes through its
  // target's I/O context, so the target must outlive it.
  std::array<OutputTarget, MAX_FILES> output_targets;
  std::array<OutputFormatPtr, MAX_FILES> output_files;
  int32_t output_file_count = 0;
  std::array<StreamMapEntry, MAX_STREAM_MAPS> stream_maps{};
  int32_t stream_map_count = 0;
  std::array<MetaDataMapEntry, MAX_META_DATA_MAPS> meta_data_maps{};
  int32_t meta_data_map_count = 0;
  std::array<int64_t, MAX_FILES> input_ts_offsets{};
  std::array<std::array<double, MAX_STREAMS>, MAX_FILES> input_ts_scales{};
  std::array<int32_t, 4> max_frames{};

  // ---- Input files (input.cpp) ------------------------------------------------
  // Opens the next input file with the current settings. False: last_error
  // holds the reason and nothing was added. The per-input settings are
  // consumed either way.
  bool open_input_file(const std::string &file_name);
  // Closes every input file of a task that has not started and frees its
  // decoder contexts (the settings taken from it stay), so that a long list
  // holds no open file and little memory; the run, or reopen_parked_inputs,
  // opens them again.
  void park_inputs();
  bool inputs_parked() const;
  // Raises FFMpegException when a file cannot be opened or has changed.
  // False when a stop cut the opening short.
  bool reopen_parked_inputs();
  // One decoder context per stream of each input file, made when the file
  // is opened and freed with it.
  std::array<std::vector<CodecContextPtr>, MAX_FILES> input_decoders;
  std::array<bool, MAX_FILES> input_loop{};           // loop_input of each file
  std::array<bool, MAX_FILES> input_rate_emulation{}; // re of each file
  std::array<bool, MAX_FILES> input_starts_at_zero{}; // seeked: nothing before 0 is output
  int32_t thread_count = 1;                           // decoder and encoder threads

  // ---- Output files (output.cpp, output_streams.cpp) ----------------------
  // What the engine keeps for each stream of an output file until the run.
  struct OutputStreamSetup {
    CodecContextPtr enc; // the encoder's context; its codec is opened by the run
    bool stream_copy = false;
    std::vector<std::string> bitstream_filters; // built into a chain by the run
    // The input stream that feeds it (a kept stream); -1: chosen by the run.
    int source_file = -1, source_stream = -1;
  };
  // Creates the next output file with its streams. False: last_error holds
  // the reason and nothing was added.
  bool open_output_file(const std::string &file_name);
  void new_video_stream(AVFormatContext *oc);
  void new_audio_stream(AVFormatContext *oc);
  void new_subtitle_stream(AVFormatContext *oc);
  void check_audio_video_sub_inputs(bool &has_video, bool &has_audio, bool &has_subtitle) const;
  static bool filters_resize_frame(const std::string &filters);
  static AVRational ratio_to_rational(double x);
  std::array<std::vector<OutputStreamSetup>, MAX_FILES> output_streams;
  bool vfilters_active = false;

  // ---- The run (setup, loop, decode, audio, video, subtitles, encode) -----
  // Decodes one packet of input stream index (none: drain it and the
  // encoders it feeds) and hands the result to its outputs. -1: the packet
  // could not be decoded.
  int process_input_packet(RunRecords &run, int index, AVPacket *pkt);
  void output_audio(OutputStreamRec &ost, InputStreamRec &ist, const AVFrame *frame);
  // Returns the size of the last packet written for the picture, or 0.
  int output_video(OutputStreamRec &ost, InputStreamRec &ist, const AVFrame *picture);
  void output_subtitle(OutputStreamRec &ost, const InputStreamRec &ist, const AVSubtitle &sub,
                       int64_t pts);
  // The one way a packet reaches its file: through the stream's bitstream
  // filters to the interleaving writer. Takes the packet's reference.
  void write_packet(OutputStreamRec &ost, AVPacket *pkt);
  int configure_video_filters(InputStreamRec &ist, OutputStreamRec &ost);
  // audio_filters.cpp
  bool configure_audio_filters(InputStreamRec &ist, const AVFrame *frame);
  static std::string loudness_filters(const InputStreamRec &ist);
  bool audio_filters_wanted(const InputStreamRec &ist) const;
  void filter_audio_frame(RunRecords &run, int index, AVFrame *frame);
  void take_filtered_audio(RunRecords &run, int index);
  void drain_audio_filters(RunRecords &run, int index);
  void measure_loudness(RunRecords &run);
  std::pair<double, double> read_loudness(const InputStreamRec &ist, const std::string &chain);
  void fit_limited_gain(InputStreamRec &ist);
  void dispatch_audio(RunRecords &run, int index, const AVFrame *frame);

  // ---- Hooks and preview (hooks.cpp) --------------------------------------
  // Deinterlaces and runs the custom hook or the plug-ins on a decoded
  // picture. When the result lies in the hook buffer, picture is replaced by
  // the engine's hook frame (valid until the next call).
  void preprocess_video_frame(InputStreamRec &ist, AVFrame *&picture);
  // Hands an output picture to the previewer, at most once per
  // post_hook_interval. pts in microseconds.
  void post_hook_frame(const AVFrame *picture, int64_t pts);
  void set_hook_pts_periods(std::vector<HookPtsPeriod> periods);
  // Sets post_hook_flags under post_hook_lock; clearing bit 0 frees the
  // previewer.
  void set_post_hook_flags(uint8_t flags);
  HookState hook_state;

  // ---- Reports (report.cpp) -----------------------------------------------
  void print_report(const RunRecords &run, bool is_last);
  void write_video_stats(const OutputStreamRec &ost, int frame_size);
  ReportState report_state;

  // Counters, zeroed by reset_settings.
  std::atomic<int64_t> video_bytes{0}, audio_bytes{0}, header_bytes{0};
  std::atomic<int32_t> frames_duplicated{0}, frames_dropped{0};
  int64_t timer_start = 0;
  int32_t encode_buffer_size = 262144;

  // Holders of generic option values, created by prepare_task.
  std::array<CodecContextPtr, CODEC_TYPE_COUNT> codec_defaults;
  OutputFormatPtr format_defaults;
  SwsPtr scaler_defaults;

  // Frame hooks added by option vhook.
  FrameHookList frame_hook_list;
  bool hooks_in_use = false;

  bool has_worker_thread() const { return worker_attached_; }
  bool is_paused() const { return pause_gate_.is_closed(); }

protected:
  // The transcode itself; raises FFMpegException on failure.
  virtual void transcode();
  // Called before the input files are closed, by a park or by
  // free_task_resources: whatever points into them must let go.
  virtual void inputs_closing() {}

private:
  void fill_input_parameters(Dictionary &options) const;
  void consume_input_settings();
  bool open_input_context(const std::string &file_name);
  InputFormatPtr open_input_format(InputOpening &opening);
  CodecContextPtr make_decoder(AVFormatContext *context, AVStream *stream) const;
  CodecContextPtr open_input_stream(AVFormatContext *context, AVStream *stream);
  void take_video_properties(AVStream *stream, const AVCodecContext *dec);
  // Pictures that are not plain video (input.cpp, output.cpp, setup.cpp,
  // filters.cpp). A cover picture (attached picture) is a video stream of one
  // picture: it is video only for a stream map that names it.
  static bool is_attached_picture(const AVStream *stream);
  bool stream_is_mapped(int file, int stream) const;
  // The counterclockwise turn in degrees that shows the stream's pictures
  // upright, from its display matrix; NaN without one, or when it mirrors.
  static double display_rotation(const AVStream *stream);
  // The same as quarter turns (0..3); 0 for an angle that is no multiple of
  // 90 degrees, which the engine leaves as it is.
  static int upright_quarter_turns(const AVStream *stream);
  void log_display_rotation(const AVStream *stream);
  std::string missing_input_kinds(int file) const;
  bool filter_graph_possible();
  // Sets the generic options of a holder whose flags match on a library
  // object (and its private options).
  void apply_context_options(void *object, OptionHolder holder, int flags) const;
  static void set_object_options(void *object, const Dictionary &options);

  bool check_output_name(const std::string &file_name);
  bool open_output_context(const std::string &file_name);
  bool create_output_streams(AVFormatContext *oc);
  void write_output_metadata(AVFormatContext *oc);
  void set_muxer_parameters(AVFormatContext *oc);
  OutputStreamSetup &add_stream_setup(AVStream *st, CodecContextPtr c,
                                      std::vector<std::string> &bitstream_filters);
  void set_video_headers(AVCodecContext *c, const AVOutputFormat *format);
  AVRational video_sample_aspect(int width, int height) const;
  void configure_video_encoder(AVStream *st, AVCodecContext *c, const AVCodec *encoder);
  static void set_stream_language(AVStream *st, const std::string &language);
  // The strictness the muxer will be opened with.
  int output_strictness(const AVFormatContext *oc) const;
  static bool container_takes_codec(const AVOutputFormat *format, int strictness, AVMediaType type,
                                    AVCodecID id);

  // kept_streams.cpp: the streams kept of the inputs, each tied to its source.
  struct KeptSource {
    int file = -1, stream = -1;
  };
  std::vector<KeptSource> kept_sources(AVMediaType type) const;
  const AVStream *source_stream(const KeptSource &source) const;
  void new_video_stream_of_inputs(AVFormatContext *oc);
  void new_audio_stream_of_inputs(AVFormatContext *oc);
  void new_kept_audio_streams(AVFormatContext *oc);
  void new_kept_subtitle_streams(AVFormatContext *oc);
  void fall_back_from_copy(const AVFormatContext *oc, AVMediaType type, const KeptSource &source);
  void tie_last_stream_to(const KeptSource &source);
  static const AVCodec *text_subtitle_encoder(const AVOutputFormat *format, int strictness);
  // The stream list that new streams are added to while a file is created.
  std::vector<OutputStreamSetup> *output_streams_in_progress_ = nullptr;

  // setup.cpp, setup_codecs.cpp, filters.cpp
  void setup_run(RunRecords &run);
  void build_run_tables(RunRecords &run);
  void check_stream_maps(const RunRecords &run, int output_count) const;
  int find_program_stream(const RunRecords &run, AVMediaType type) const;
  int find_unmapped_source(const RunRecords &run, AVMediaType type) const;
  void choose_sources(RunRecords &run);
  void dump_output(int file);
  void setup_output_stream(RunRecords &run, OutputStreamRec &ost);
  void setup_stream_copy(OutputStreamRec &ost, InputStreamRec &ist);
  void setup_video_encoding(OutputStreamRec &ost, InputStreamRec &ist);
  void open_pass_log(OutputStreamRec &ost, int index);
  void log_stream_mapping(const RunRecords &run);
  void fit_encoder_to_limits(OutputStreamRec &ost, const AVCodec *codec) const;
  void open_encoder(OutputStreamRec &ost);
  void open_decoder(InputStreamRec &ist);
  void open_decoder(AVCodecContext *dec, int file, int stream);
  void build_bitstream_filters(OutputStreamRec &ost);
  void copy_meta_data_maps();
  // metadata.cpp: the tags and chapters an output keeps of its inputs.
  void apply_meta_data_maps();
  static void copy_global_tags(const AVFormatContext *in, AVFormatContext *out);
  void copy_chapters(AVFormatContext *oc) const;
  void write_headers();
  // loop.cpp
  double output_position(const OutputStreamRec &ost) const;
  int choose_input_file(const RunRecords &run, double &min_output_time) const;
  bool limits_reached(double min_output_time) const;
  void check_runaway_output(const RunRecords &run) const;
  void correct_timestamps(InputStreamRec &ist, AVPacket *pkt);
  bool restart_looping_input(RunRecords &run, int file);
  void run_packet_loop(RunRecords &run);
  bool dispatch_packet(RunRecords &run, int file, AVPacket *pkt);
  void finish_run(RunRecords &run);
  void check_converted_length(const RunRecords &run);
  void write_trailers();
  void open_output_targets();
  void complete_outputs(const RunRecords &run);
  void check_output_packets(const RunRecords &run) const;
  void verify_output_file(int file, const RunRecords &run) const;
  // decode.cpp
  int decode_frames(RunRecords &run, int index, AVPacket *pkt);
  static void advance_clock(InputStreamRec &ist, const AVFrame *frame, int64_t duration);
  void handle_audio_frame(RunRecords &run, int index, AVFrame *frame);
  static int64_t video_frame_duration(const InputStreamRec &ist, const AVFrame *frame);
  void handle_video_frame(RunRecords &run, int index, AVFrame *frame);
  void dispatch_picture(RunRecords &run, int index, AVFrame *picture);
  bool past_start_time(const InputStreamRec &ist) const;
  void emulate_rate(InputStreamRec &ist);
  static void apply_volume(AVFrame *frame, int volume);
  // stream_copy.cpp
  void copy_packet(RunRecords &run, int index, const AVPacket *pkt);
  void add_copy_bitstream_filters(const OutputStreamRec &ost);
  AVRational copy_time_base(const OutputStreamRec &ost, const InputStreamRec &ist) const;
  static void keep_copy_times_in_order(OutputStreamRec &ost, AVPacket *out);
  static int64_t implied_dts(InputStreamRec &ist, const AVPacket *pkt);
  static int64_t advance_copy_clock(InputStreamRec &ist, const AVPacket *pkt);
  bool copy_starts_here(const OutputStreamRec &ost, const InputStreamRec &ist,
                        const AVPacket *pkt) const;
  void write_copied_packet(OutputStreamRec &ost, const InputStreamRec &ist, const AVPacket *pkt,
                           int64_t dts);
  // encode.cpp
  void filter_failed(const OutputStreamRec &ost, const AVBSFContext *bsf, int stream_index,
                     int code);
  int encode_and_write(OutputStreamRec &ost, const AVFrame *frame);
  void write_one_packet(OutputStreamRec &ost, AVPacket *pkt);
  void drain_encoders(RunRecords &run, int index);
  // audio.cpp
  static bool same_audio_format(const AVFrame *a, const AVFrame *b);
  bool audio_needs_conversion(const OutputStreamRec &ost, const AVFrame *frame) const;
  void open_resampler(OutputStreamRec &ost, const AVFrame *frame);
  int64_t audio_drift_correction(OutputStreamRec &ost, InputStreamRec &ist, const AVFrame *frame);
  int64_t audio_lead_in(OutputStreamRec &ost, const AVFrame *frame);
  void queue_audio(OutputStreamRec &ost, const AVFrame *frame, int64_t skip, int64_t silence,
                   int64_t skip_tail);
  void queue_silence(OutputStreamRec &ost, const AVFrame *frame, int64_t samples);
  void encode_audio_fifo(OutputStreamRec &ost, bool final);
  void flush_audio_fifo(OutputStreamRec &ost);
  void convert_into_fifo(OutputStreamRec &ost, const uint8_t *const *data, int count);
  AVFrame *reusable_audio_frame(FramePtr &frame, const AVCodecContext *enc, int samples);
  // video.cpp
  void paint_pad_bands(const OutputStreamRec &ost, AVFrame *frame);
  const AVFrame *prepare_output_picture(OutputStreamRec &ost, const AVFrame *picture);
  double absorb_clock_jump(OutputStreamRec &ost, double sync_time);
  int64_t video_repeat_count(OutputStreamRec &ost);
  static void keep_last_picture(OutputStreamRec &ost, const AVFrame *picture);
  // subtitles.cpp
  int decode_subtitle(RunRecords &run, int index, AVPacket *pkt);
  bool write_subtitle(OutputStreamRec &ost, const AVSubtitle &sub, int64_t pts, int64_t duration);
  void clear_subtitle_page(OutputStreamRec &ost, int64_t next);

  void fail_start(const std::string &message);
  void wait_for_worker();

  // worker_thread_ and terminate_thread_ are created and destroyed by the
  // controller only; worker_attached_ is the "worker is set" flag that
  // notify_terminated clears from the worker's side.
  std::unique_ptr<WorkerThread> worker_thread_;
  std::unique_ptr<WorkerThread> terminate_thread_;
  std::atomic<bool> worker_attached_{false};
  PauseGate pause_gate_;
};

} // namespace tavelo
