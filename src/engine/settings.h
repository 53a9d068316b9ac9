// The settings of the engine's options: one field per setting, each with its
// default. reset_settings() assigns a default-constructed Settings, which also
// frees every text, list and buffer a setting holds.
//
// Each setting is named after the option that sets it (in the comment when
// the field name differs). Consumption marks:
//   [input]   read by the next input file and reset once it has been opened;
//   [output]  read by the next output file;
//   [stream]  read by the next stream of its type and reset once it exists.
// Settings without a mark keep their value until the task ends.
#pragma once

#include "binding/media_libraries.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavelo {

// Settings compare equal when every setting does.
constexpr bool operator==(const AVRational &a, const AVRational &b) {
  return a.num == b.num && a.den == b.den;
}

// 64 quantiser coefficients (options intra_matrix, inter_matrix).
using QuantMatrix = std::array<uint16_t, 64>;

// Forced formats: option f and the format setters. [input][output]: each
// file that is opened or created clears both.
struct FormatChoice {
  const AVInputFormat *input = nullptr;
  const AVOutputFormat *output = nullptr;

  bool operator==(const FormatChoice &) const = default;
};

// Options vcodec, acodec, scodec.
struct CodecChoice {
  std::string name;  // [input][stream] empty = none; inputs force their decoder with it
  bool copy = false; // [stream] "copy"; a later name does not clear it

  bool operator==(const CodecChoice &) const = default;
};

// Read while the task runs.
struct RunSettings {
  int32_t exit_on_error = 0;          // xerror
  int32_t packet_dump = 0;            // dump
  int32_t hex_dump = 0;               // hex
  int64_t file_size_limit = 0;        // fs, bytes; 0 = none
  int32_t program_id = 0;             // programid; also read by the next input
  int32_t copy_ts = 0;                // copyts
  int32_t input_sync = 0;             // isync
  int32_t shortest = 0;               // shortest
  double dts_delta_threshold = 10.0;  // dts_delta_threshold, seconds
  int32_t video_sync_method = -1;     // vsync
  int32_t audio_sync_method = 0;      // async
  double audio_drift_threshold = 0.1; // adrift_threshold, seconds
  int32_t qp_histogram = 0;           // qphist
  std::string vstats_file;            // vstats, vstats_file; empty = none
  int32_t pgmyuv_compat = 0;          // set when f names "pgmyuv"

  bool operator==(const RunSettings &) const = default;
};

// Read when an input file is opened.
struct InputSettings {
  int32_t rate_emulation = 0; // re [input]
  int32_t loop = 0;           // loop_input
  int64_t start_time = 0;     // ss, microseconds [input: reset after its seek]
  int64_t ts_offset = 0;      // itsoffset, microseconds
  int32_t video_channel = 0;  // vc [input]
  int32_t url = 0;            // url [input]: the name is a network address, given as one
  std::string tv_standard;    // tvstd; empty = none

  bool operator==(const InputSettings &) const = default;
};

// Read when an output file is created.
struct OutputSettings {
  int64_t recording_time = std::numeric_limits<int64_t>::max(); // t, microseconds
  int64_t timestamp = 0;                                        // timestamp, seconds
  int32_t loop = -1;                                            // loop_output
  float mux_delay = 0.7f;                                       // muxdelay, seconds
  float mux_preload = 0.5f;                                     // muxpreload, seconds
  // Metadata, written when not empty (year and track when > 0).
  std::string title, author, copyright, comment, genre, album;
  int32_t year = 0, track = 0;
  // Streams kept of the inputs: every audio track (each converted with the
  // audio settings), every subtitle track the container can hold.
  int32_t all_audio_tracks = 0; // all_audio_tracks
  int32_t all_subtitles = 0;    // all_subtitles

  bool operator==(const OutputSettings &) const = default;
};

struct VideoSettings {
  // Each opened input overwrites the frame rate, size, aspect ratio and
  // pixel format with its own.
  AVRational frame_rate{0, 0};       // r
  int32_t width = 0, height = 0;     // s; the crop options shrink them
  float aspect_ratio = 0.0f;         // aspect
  int32_t pix_fmt = AV_PIX_FMT_NONE; // pix_fmt
  int32_t crop_top = 0, crop_bottom = 0, crop_left = 0, crop_right = 0;
  int32_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
  std::array<uint8_t, 3> pad_color{16, 128, 128}; // padcolor as Y, U, V
  int32_t intra_only = 0;                         // intra
  int32_t disabled = 0;                           // vn [stream]
  int32_t discard = 0;                            // vdt; 0 = library default
  float qscale = 0.0f;                            // qscale; 0 = none
  std::string rc_override;                        // rc_override; empty = none
  CodecChoice codec;                              // vcodec
  int32_t me_threshold = 0;                       // me_threshold
  int32_t same_quality = 0;                       // sameq
  int32_t pass = 0;                               // pass: 0, 1 or 2
  std::string pass_log_file;                      // passlogfile
  int32_t deinterlace = 0;                        // deinterlace
  int32_t psnr = 0;                               // psnr
  std::string filters;                            // vfilters
  std::optional<QuantMatrix> intra_matrix;        // intra_matrix
  std::optional<QuantMatrix> inter_matrix;        // inter_matrix
  int32_t top_field_first = -1;                   // top; -1 = as the source
  int32_t intra_dc_precision = 8;                 // dc
  uint32_t codec_tag = 0;                         // vtag
  int32_t global_header_mode = 0;                 // vglobal
  std::vector<std::string> bitstream_filters;     // vbsf [stream], names in order
  // vcopy_fallback: the encoder of a copied stream whose codec the container
  // cannot hold; empty: the header fails.
  std::string copy_fallback;

  bool operator==(const VideoSettings &) const = default;
};

struct AudioSettings {
  double quality = -99999.0;                  // aq; used when above -99999
  int32_t sample_rate = 44100;                // ar; each opened input overwrites it
  int32_t channels = 2;                       // ac; each opened input overwrites it
  int32_t disabled = 0;                       // an [stream]
  CodecChoice codec;                          // acodec
  uint32_t codec_tag = 0;                     // atag
  int32_t volume = 256;                       // vol; 256 = unchanged
  std::string language;                       // alang [stream], at most 3 characters
  int32_t sample_fmt = AV_SAMPLE_FMT_NONE;    // sample_fmt; each opened input overwrites it
  std::vector<std::string> bitstream_filters; // absf [stream]
  std::string filters;                        // afilters
  double loudness = 0;                        // loudness: target in LUFS; 0 = as it is
  std::string copy_fallback;                  // acopy_fallback, as vcopy_fallback
  // Whether ac and ar set channels and sample_rate after the last opened
  // audio stream did: a kept track keeps its own unless they were chosen.
  bool channels_chosen = false, rate_chosen = false;

  bool operator==(const AudioSettings &) const = default;
};

struct SubtitleSettings {
  int32_t disabled = 0;                       // sn [stream]
  CodecChoice codec;                          // scodec
  std::string language;                       // slang [stream], at most 3 characters
  std::vector<std::string> bitstream_filters; // sbsf [stream]

  bool operator==(const SubtitleSettings &) const = default;
};

struct Settings {
  FormatChoice formats;
  RunSettings run;
  InputSettings input;
  OutputSettings output;
  VideoSettings video;
  AudioSettings audio;
  SubtitleSettings subtitle;
  int sws_flags = SWS_BICUBIC; // flags of the scaler defaults

  bool operator==(const Settings &) const = default;
};

// The holder contexts of generic option values, in the order of
// RIveruzUVazud::codec_defaults (one per codec type), then the format and
// scaler defaults.
enum class OptionHolder : int { video, audio, data, subtitle, attachment, format, scaler };

// One generic option stored on a holder, in the order the options were set.
struct GenericOptionValue {
  OptionHolder holder = OptionHolder::video;
  std::string name;  // the option's own name in the library's table
  std::string value; // the text as given
  int flags = 0;     // the option's AV_OPT_FLAG_* bits
  // Codec- or format-private: the holder has no codec or format to keep the
  // value, so only the text is kept.
  bool private_option = false;

  bool operator==(const GenericOptionValue &) const = default;
};

} // namespace tavelo
