// The output choices a user makes for a file being added (format, norm,
// audio and video settings), the fixed format presets, and their translation
// into the component's input and output records.
//
// The choices are a plain value: the window's options dialog and the
// command-line converter fill the same OutputChoices and get the same
// records, the same output names and the same format names from it.
//
// Radio-group choices are item indexes into the caption lists below (the
// item index of the window's radio group); index 0 of every list except the
// formats is "Auto", which leaves the engine's or the format's default. An
// index outside its list counts as "Auto". Number texts that do not hold a
// number fall back to fixed defaults; nothing is reported.
#pragma once

#include "component/av_probe.h"
#include "component/task_options.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::presets {

enum class Format {
  VCD,
  SVCD,
  DVD,
  ThreeGP,
  AVI,
  FLV,
  IPod,
  MKV,
  MOV,
  MP4,
  OGG,
  PSP,
  RM10,
  RM20,
  SWF,
  WMV,
  M1V,
  M2V,
  AAC,
  AC3,
  MP2,
  MP3,
  WAV,
  WMA,
  // Today's formats, after the 24 classic ones.
  MP4H264,
  MP4H265,
  WebMVP9,
  MKVAV1,
  Opus,
  FLAC,
  M4A,
  RemuxMKV,
  RemuxMP4
};
// The classic formats: Format values 0 .. format_count - 1, the lists above
// the "today" ones below.
inline constexpr int format_count = 24;
// Every format, the classic ones first: 0 .. all_format_count - 1.
inline constexpr int all_format_count = 33;

// The subtitles choice of today's formats (the classic ones leave subtitles
// out whatever it says).
enum class SubtitleChoice { Keep, None };
// The loudness choice, for every format with sound.
enum class LoudnessChoice { Off, EBU, Streaming };

// The captions of each choice, in the order the window shows them.
const std::vector<std::string> &format_captions();        // "VCD" ... "WMA"
const std::vector<std::string> &norm_captions();          // Auto, PAL, NTSC
const std::vector<std::string> &channel_captions();       // Auto, Mono, Stereo
const std::vector<std::string> &sample_rate_captions();   // Auto, 8000, 11025, 22050, 44100
const std::vector<std::string> &frame_size_items();       // "Auto - Original", "128x96 - sqcif" ...
const std::vector<std::string> &frame_rate_captions();    // Auto, 10, 15, 25, 30
const std::vector<std::string> &aspect_captions();        // Auto, 4:3, 16:9, 37:20, 47:20
const std::vector<std::string> &audio_encoder_captions(); // Auto, AAC, AC3, FLAC, MP3
const std::vector<std::string> &video_encoder_captions(); // Auto, DivX, XviD, X264

// Today's wider lists, for the window and the command line to offer.
const std::vector<std::string> &all_format_captions(); // the 24, then "MP4 H.264" ... "Remux MP4"
// The names of all formats: "vcd" ... "wma", then "h264", "h265", "webm", "av1",
// "opus", "flac", "m4a", "remux-mkv", "remux-mp4".
const std::vector<std::string> &all_format_names();
// Auto, 8000, 11025, 22050, 32000, 44100, 48000, 96000
const std::vector<std::string> &wide_sample_rate_captions();
// Auto, 10, 15, 23.976, 24, 25, 29.97, 30, 50, 59.94, 60
const std::vector<std::string> &wide_frame_rate_captions();
const std::vector<std::string> &subtitle_captions(); // Keep, None (SubtitleChoice order)
const std::vector<std::string> &subtitle_names();    // keep, none
const std::vector<std::string> &
loudness_captions();                              // Off, EBU R128 (-23 LUFS), Streaming (-14 LUFS)
const std::vector<std::string> &loudness_names(); // off, ebu, streaming
// The loudness target in LUFS a choice sets (engine option "loudness"); 0 = off.
int LoudnessTarget(LoudnessChoice choice);

// The quality scale of a format that encodes at a fixed quality rather than
// a bit rate (lower is better): its encoder's range and the preset's value.
struct QualityScale {
  int low = 0;  // best
  int high = 0; // smallest
  int preset = 0;
};
// nullopt for formats that use bit rates (the classic ones, the audio ones).
std::optional<QualityScale> QualityOf(Format format);

// Everything the user chose for one file, with the window's defaults.
struct OutputChoices {
  Format format = Format::IPod;
  int norm = 0;           // norm_captions(); for VCD, SVCD and DVD
  int audio_channels = 0; // channel_captions(): the index is the channel count
  int sample_rate = 0;    // sample_rate_captions()
  bool adjust_volume = false;
  std::string volume_text = "256"; // 256 = unchanged
  int frame_size = 0;              // frame_size_items()
  int frame_rate = 0;              // frame_rate_captions()
  int aspect = 0;                  // aspect_captions()
  bool set_video_bit_rate = false;
  std::string video_bit_rate_text = "200"; // kbit/s
  bool set_audio_bit_rate = false;
  std::string audio_bit_rate_text = "64"; // kbit/s
  int audio_encoder = 0;                  // audio_encoder_captions()
  int video_encoder = 0;                  // video_encoder_captions()

  // Today's choices. Each wider value, when set, replaces its classic index
  // above; a value outside its list counts as not set.
  int sample_rate_hz = 0;        // one of wide_sample_rate_captions(); 0: not set
  std::string frame_rate_text;   // one of wide_frame_rate_captions() ("23.976" ...); "": not set
  std::string custom_frame_size; // "WxH", even numbers (ParseFrameSize); "": not set
  // The quality of today's video formats (QualityOf); -1 or a value outside
  // the scale: the preset's.
  int quality = -1;
  SubtitleChoice subtitles = SubtitleChoice::Keep;
  LoudnessChoice loudness = LoudnessChoice::Off;
};

// The file being added: its name and the container it was opened as
// (empty: detected).
struct SourceFile {
  std::string file_name;
  std::string forced_format;
  // file_name is a network address given as one: it is opened as such
  // (engine option "url") and its output goes to the output folder, or the
  // current one, under the address's last name.
  bool url = false;
};
// The name and forced format of the file a probe has open.
SourceFile SourceOf(const TCustomAVProbe &probe);

// Where output files go and which names are already taken.
struct OutputNaming {
  std::string folder; // empty: the input's own folder
  // Whether a candidate name is taken; unset: output_name_taken (a file,
  // a link or a conversion under way has it).
  std::function<bool(const std::string &)> taken;
};

// ---- Building the records ------------------------------------------------------

// Input defaults with the source's name and forced format; audio-only formats
// also get the engine option "vn=1", which drops the input's video.
void BuildInputOptions(const OutputChoices &choices, const SourceFile &source,
                       TInputOptions &options);

// Output defaults, then the user's choices, then the format's preset on top
// of them; the output is named after the input with "_(new)" (or
// "_(new_N)" for the first N = 1, 2 ... that is free) and the format's
// suffix. A loudness choice sets the engine option "loudness". The classic
// formats leave subtitles out. Today's formats take the size, rate, aspect,
// channel and volume choices but neither bit rates nor encoders: they set
// their encoders' quality (option "crf", the user's quality when it lies on
// the scale), keep the subtitles when asked (option "all_subtitles"), every
// audio track in MKV and MP4 (option "all_audio_tracks"), and a remux copies
// the streams the user's choices leave alone, converting with the preset's
// encoders those the container cannot hold (options "vcopy_fallback",
// "acopy_fallback"). Raises std::out_of_range for a format outside the
// table.
void BuildOutputOptions(const OutputChoices &choices, const SourceFile &source,
                        TOutputOptions &options, const OutputNaming &naming = {});

// The format's caption in lower case: "ipod", "rm10" ...
std::string FormatName(const OutputChoices &choices);
std::string FormatName(Format format);

// The suffix the format appends after "_(new)": ".avi", "_ipod.mp4",
// "_dvd_pal.mpg" ... (the disc formats name their norm: 1 PAL, 2 NTSC,
// anything else auto).
std::string OutputSuffix(Format format, int target_norm);

// The first free output name: base + "_(new)" + suffix, else
// base + "_(new_N)" + suffix for N = 1, 2 ...
std::string NewOutputName(const std::string &base, const std::string &suffix,
                          const std::function<bool(const std::string &)> &taken);

// Whether the format writes audio only (the input's video is dropped).
bool IsAudioOnly(Format format);
// Whether the format is one of today's (after the classic 24).
bool IsTodayFormat(Format format);

// ---- Looking choices up by text -----------------------------------------------------

// The index of a caption in a list, compared without regard to case, or -1.
int FindCaption(const std::vector<std::string> &captions, std::string_view text);
// A classic format by its name ("ipod", "3GP" ...), without regard to case.
std::optional<Format> FindFormat(std::string_view name);
// Any format by its name ("ipod", "h264", "remux-mkv" ...) or caption
// ("MP4 H.264"), without regard to case.
std::optional<Format> FindAnyFormat(std::string_view name);
// A custom frame size "WxH" (also "W x H"): both sides even, 2 .. 16384;
// the normalised text "WxH", or nullopt.
std::optional<std::string> ParseFrameSize(std::string_view text);
// A frame size item by its size ("640x480"), its name ("vga") or the whole
// item text, without regard to case; -1 when none matches.
int FindFrameSize(std::string_view text);

// A decimal integer with optional leading blanks and sign that fits 32 bits.
std::optional<int32_t> ParseNumber(std::string_view text);

// ---- The window's dialog -------------------------------------------------------------

// The options dialog without its controls: the window keeps one and reuses
// it, so the choices stay from one added file to the next.
class OutputOptionsBuilder {
public:
  // Remembers the file the probe has open for the next builds.
  void SetProbe(const TCustomAVProbe &probe) { source_ = SourceOf(probe); }
  void SetSource(SourceFile source) { source_ = std::move(source); }
  void BuildOutputOptions(TOutputOptions &options, const OutputNaming &naming = {}) const {
    presets::BuildOutputOptions(choices, source_, options, naming);
  }
  void BuildInputOptions(TInputOptions &options) const {
    presets::BuildInputOptions(choices, source_, options);
  }
  std::string FormatName() const { return presets::FormatName(choices); }

  OutputChoices choices;

private:
  SourceFile source_;
};

} // namespace tavelo::presets
