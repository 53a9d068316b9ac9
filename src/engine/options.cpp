// The option table and its dispatcher, the typed setters of the component
// and the generic library options.
#include "engine/options.h"

#include "engine/engine.h"

#include <langinfo.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

namespace tavelo {
namespace {

// Only space and tab count as blanks here, unlike trim_blanks, which drops every byte up to and
// including ' '. parse_integer and parse_quant_matrix use it, so a newline before a number makes
// parse_integer fail.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The decimal separator of the user's locale (LC_NUMERIC).
std::string locale_decimal_separator() {
  // The answer follows the LC_NUMERIC locale the process has set. A null or empty answer falls
  // back to ".". With "," as separator, parse_float reads "1,5" as 1.5.
  const char *separator = ::nl_langinfo(RADIXCHAR);
  return separator && *separator ? separator : ".";
}

// Reads a number at the front of a text the way the C library's strtol
// (base 0) and a "."-only strtod do: a number that cannot be read gives 0
// and consumes nothing.
class CNumberReader {
public:
  // Only a reference to the text is kept, so the string must outlive the reader. Each handler
  // builds the reader on the option's value and drops it before returning.
  explicit CNumberReader(const std::string &text) : text_(text) {}

  // True while unread characters remain; add_stream_map uses it to tell whether the optional sync
  // pair follows.
  bool more() const { return pos_ < text_.size(); }
  // Steps over exactly one character, whatever it is, so "0:1", "0.1" and "0,1" are all read as 0
  // and 1.
  void skip_separator() {
    if (more()) ++pos_;
  }

  // strtol with base 0 skips leading white space and takes a sign and a "0x" or leading-0 (octal)
  // prefix. When no digits are found, end equals start, so nothing is consumed and 0 comes back.
  // The long result is clamped into int32: on a 64-bit long, "99999999999" gives 2147483647.
  int32_t integer() {
    const char *start = text_.c_str() + pos_;
    char *end = nullptr;
    long value = std::strtol(start, &end, 0);
    pos_ += static_cast<std::size_t>(end - start);
    return static_cast<int32_t>(std::clamp<long>(value, std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max()));
  }

  // Mimics strtod with "." as the only decimal point, without the locale. White space is skipped
  // by hand because from_chars does not skip it. One leading '+' is dropped because from_chars
  // refuses it. "+-" gives 0 and consumes nothing.
  double real() {
    std::size_t p = pos_;
    while (p < text_.size() && std::isspace(static_cast<unsigned char>(text_[p])))
      ++p;
    if (p < text_.size() && text_[p] == '+') {
      if (p + 1 < text_.size() && text_[p + 1] == '-') return 0.0;
      ++p;
    }
    double value = 0.0;
    const char *end = text_.data() + text_.size();
    // from_chars ignores the locale. On invalid_argument it has consumed nothing and the position
    // stays. On result_out_of_range it still marks the end of the number, so the position moves
    // past it but the value is 0.
    auto result = std::from_chars(text_.data() + p, end, value);
    if (result.ec == std::errc::invalid_argument) return 0.0;
    pos_ = static_cast<std::size_t>(result.ptr - text_.data());
    return result.ec == std::errc{} ? value : 0.0;
  }

  // The text from the reading position on.
  std::string rest() const { return text_.substr(std::min(pos_, text_.size())); }

private:
  // A reference bound in the constructor; the class never copies the text.
  const std::string &text_;
  std::size_t pos_ = 0;
};

// ---- Ranges ------------------------------------------------------------------------

// Beyond these the engine's arithmetic would overflow or a library would
// abort; a value outside its range is refused like text that is no number.
constexpr int32_t max_volume = 65536;       // vol: 256 = unchanged, 65536 = 256 times (+48 dB)
constexpr double min_loudness = -70;        // loudness: the quietest target, in LUFS
constexpr int32_t max_thread_count = 1024;  // threads: the most tavelo-cli offers
constexpr int32_t max_sample_rate = 768000; // ar, in Hz: the highest rate of audio formats
constexpr int32_t max_channels = 64;        // ac: the most the resampler converts
constexpr int32_t max_picture_side = 16384; // s, each side, and each pad band, in pixels
constexpr int32_t max_dc_precision = 11;    // dc: intra DC precision in bits (8 to 11)
constexpr double max_audio_quality = 1000;  // aq, either sign: its lambda must fit an int
constexpr double max_mux_seconds = 2000;    // muxdelay, muxpreload: 32-bit microseconds
constexpr double max_ts_scale = 1000;       // itsscale: scaled time stamps stay in 64 bits

// Used both for text that is no number and for a number outside its range, so the user sees one
// message for both.
std::string not_integer(const std::string &text) {
  return "'" + text + "' is not a valid integer value";
}

std::string not_float(const std::string &text) {
  return "'" + text + "' is not a valid floating point value";
}

// Formats with %g, six significant digits, for the refused value in a message: 2500.5 prints
// "2500.5", 10000000 prints "1e+07".
std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// An integer option's value within [min, max].
int32_t integer_in(const std::string &text, int32_t min, int32_t max) {
  // The bounds go to parse_integer, so out-of-range text fails like unreadable text: "vol 70000"
  // throws "'70000' is not a valid integer value".
  auto value = parse_integer(text, min, max);
  if (!value) throw FFMpegException(not_integer(text));
  return static_cast<int32_t>(*value);
}

// A floating-point option's value within [min, max].
double real_in(const std::string &text, double min, double max) {
  // Unreadable text already throws in option_float. The negated test refuses any value failing
  // either bound, NaN included.
  double value = option_float(text);
  if (!(value >= min && value <= max)) throw FFMpegException(not_float(text));
  return value;
}

// A typed setter's number above its range is refused as the option's text
// would be.
void check_at_most(int32_t value, int32_t max) {
  // Builds the message from the number, so set_volume(70000) throws the same text the option "vol
  // 70000" would.
  if (value > max) throw FFMpegException(not_integer(std::to_string(value)));
}

// The float setters for mux delay and preload arrive here widened to double.
void check_at_most(double value, double max) {
  if (value > max) throw FFMpegException(not_float(number_text(value)));
}

// ---- Generic options ---------------------------------------------------------

struct FoundOption {
  // The option as the library's lookup found it; its name and flags are what get stored.
  const AVOption *option = nullptr;
  bool private_option = false; // found on a codec's, format's or protocol's own class
};

// Every holder other than format and scaler (video, audio, data, subtitle, attachment) maps to the
// generic codec class.
const AVClass *holder_class(OptionHolder holder) {
  switch (holder) {
  case OptionHolder::format:
    return lav::avformat_get_class();
  case OptionHolder::scaler:
    return lav::sws_get_class();
  default:
    return lav::avcodec_get_class();
  }
}

// Codec holders index codec_defaults by their enum value, so those values must be valid indices
// into that array. A holder whose defaults object was not created gives nullptr.
void *holder_object(const RIveruzUVazud &engine, OptionHolder holder) {
  switch (holder) {
  case OptionHolder::format:
    return engine.format_defaults.get();
  case OptionHolder::scaler:
    return engine.scaler_defaults.get();
  default:
    return engine.codec_defaults[static_cast<int>(holder)].get();
  }
}

// Looks the name up on the holder's own class first, then on every class
// below it (codecs, muxers, demuxers, protocols). flags: bits the option
// must have.
std::optional<FoundOption> find_holder_option(OptionHolder holder, const std::string &name,
                                              int flags) {
  // av_opt_find2 takes the address of the class pointer, because AV_OPT_SEARCH_FAKE_OBJ searches a
  // class instead of an object.
  const AVClass *cls = holder_class(holder);
  if (!cls) return std::nullopt;
  // The own class is tried before its children. A name both the common context and some codec or
  // format define is then stored as a common option, set and checked on the holder, not kept as
  // private text.
  const int search[] = {AV_OPT_SEARCH_FAKE_OBJ, AV_OPT_SEARCH_FAKE_OBJ | AV_OPT_SEARCH_CHILDREN};
  for (int i = 0; i < 2; ++i)
    if (const AVOption *o =
            lav::av_opt_find2(&cls, name.c_str(), nullptr, flags, search[i], nullptr))
      return FoundOption{o, i == 1};
  return std::nullopt;
}

// Stores the value on the holder. An option of the holder's own class is
// set on it, which also checks the value; a private option keeps its text.
bool store_generic(RIveruzUVazud &engine, OptionHolder holder, const FoundOption &found,
                   const std::string &value) {
  // With no defaults object the option cannot be stored, and the caller moves on to the next
  // holder.
  void *object = holder_object(engine, holder);
  if (!object) return false;
  // A private option belongs to a child class, not to the holder object, so it cannot be set
  // there; only its text is recorded. A value the holder rejects is not recorded at all.
  if (!found.private_option && lav::av_opt_set(object, found.option->name, value.c_str(), 0) < 0)
    return false;
  // The flags are kept so that apply_generic_options can pick the entries whose option serves a
  // given stream type.
  engine.generic_options.push_back(
      {holder, found.option->name, value, found.option->flags, found.private_option});
  return true;
}

// Yields the option only when it was both found with the required flags and stored; otherwise
// nullptr, which makes the caller try the next holder.
const AVOption *try_holder(RIveruzUVazud &engine, OptionHolder holder, const std::string &name,
                           const std::string &value, int flags = 0) {
  auto found = find_holder_option(holder, name, flags);
  return found && store_generic(engine, holder, *found, value) ? found->option : nullptr;
}

// The codec holders in codec-type order, each with the option flags a name
// must have to be stored on it.
constexpr std::pair<OptionHolder, int> codec_holder_masks[] = {
    {OptionHolder::video, AV_OPT_FLAG_VIDEO_PARAM},
    {OptionHolder::audio, AV_OPT_FLAG_AUDIO_PARAM},
    {OptionHolder::data, 0},
    {OptionHolder::subtitle, AV_OPT_FLAG_SUBTITLE_PARAM},
    {OptionHolder::attachment, 0},
};

// A name starting with "a", "v" or "s" may name a codec option of that type.
std::optional<OptionHolder> prefixed_holder(const std::string &name) {
  // An empty name gives '\0' and no holder. set_generic_option uses the prefix only after every
  // unprefixed lookup failed: an unknown name "aX" is then tried as "X" on the audio holder alone.
  switch (name.empty() ? '\0' : name.front()) {
  case 'a':
    return OptionHolder::audio;
  case 'v':
    return OptionHolder::video;
  case 's':
    return OptionHolder::subtitle;
  default:
    return std::nullopt;
  }
}

// True only when the holder exists, has a "debug" option and its value is nonzero;
// set_generic_option raises the verbosity then.
bool debug_option_set(void *holder) {
  int64_t debug = 0;
  return holder && lav::av_opt_get_int(holder, "debug", 0, &debug) >= 0 && debug != 0;
}

// The value to hand to a new context: the holder's current value for its own
// options (so that relative values like "+psnr" add up), else the text.
std::string generic_value_text(void *holder, const GenericOptionValue &entry) {
  // Private options were never set on the holder, so their text is the only value there is.
  if (entry.private_option || !holder) return entry.value;
  uint8_t *text = nullptr;
  // av_opt_get allocates the text. If it fails or returns nothing, the stored text is used.
  if (lav::av_opt_get(holder, entry.name.c_str(), 0, &text) < 0 || !text) return entry.value;
  // owned frees the library's buffer when the function returns; the return statement has already
  // copied the text into the std::string by then.
  AvMemoryPtr owned(text);
  return reinterpret_cast<const char *>(text);
}

// ---- Handlers ----------------------------------------------------------------

struct OptionCall {
  // OptionCall lives only for one handler call; the engine, name and value are references to the
  // caller's objects.
  RIveruzUVazud &engine;
  const std::string &name;
  const std::string &value;

  // integer() accepts the whole int32 range; the two-bound form refuses text outside [min, max]
  // with the "not a valid integer" message.
  int32_t integer() const { return option_int(value); }
  int32_t integer(int32_t min, int32_t max) const { return integer_in(value, min, max); }
  double real() const { return option_float(value); }
  double real(double min, double max) const { return real_in(value, min, max); }
  // Parsed as a duration in microseconds; "1.5" gives 1500000. Invalid text throws with the
  // option's name.
  int64_t duration() const { return RIveruzUVazud::parse_time_value(name, value, true); }
  RunSettings &run() const { return engine.settings.run; }
  InputSettings &input() const { return engine.settings.input; }
  OutputSettings &output() const { return engine.settings.output; }
  VideoSettings &video() const { return engine.settings.video; }
  AudioSettings &audio() const { return engine.settings.audio; }
  SubtitleSettings &subtitle() const { return engine.settings.subtitle; }
};
using Call = const OptionCall &;
using OptionHandler = void (*)(Call);

// One row of the dispatch table: an exact option name and the function that handles its value.
struct OptionEntry {
  std::string_view name;
  OptionHandler handler;
};

// These names are kept in the table so that they are logged at level 1 and never fall through to
// the generic library lookup.
void do_nothing(Call c) { c.engine.log(1, "Do nothing: option - " + c.name); }

// Codec threads of every decoder and encoder of the task: n, or 0 for one
// per core as the library chooses. A count below 0 is no valid count.
void set_thread_count(Call c) { c.engine.thread_count = c.integer(0, max_thread_count); }

// "pgmyuv" is read and written as "image2" with the compatibility flag.
std::string format_name(RIveruzUVazud &engine, const std::string &name) {
  // Only "pgmyuv" is renamed. The compatibility flag is set before any lookup, so it stays set
  // even when the format is then refused.
  if (name != "pgmyuv") return name;
  engine.settings.run.pgmyuv_compat = 1;
  engine.log(1, "pgmyuv format is deprecated, use image2");
  return "image2";
}

// An empty value is ignored. Both the demuxer and the muxer choice are replaced; a name only one
// of them knows leaves the other null. The option throws only when neither knows it.
void set_forced_formats(Call c) {
  if (c.value.empty()) return;
  std::string name = format_name(c.engine, c.value);
  FormatChoice &formats = c.engine.settings.formats;
  formats.input = lav::av_find_input_format(name.c_str());
  formats.output = lav::av_guess_format(name.c_str(), nullptr, nullptr);
  if (!formats.input && !formats.output)
    throw FFMpegException("Unknown input or output format: " + name);
}

void set_input_ts_scale(Call c) {
  // The value is "stream:scale": "1:0.5" scales the time stamps of stream 1 of the next input by
  // 0.5. An unreadable stream counts as 0.
  CNumberReader reader(c.value);
  int32_t stream = reader.integer();
  reader.skip_separator();
  // The rest is taken before real() moves the position, so a refused scale is quoted as the user
  // wrote it.
  const std::string scale_text = reader.rest();
  double scale = reader.real();
  if (stream < 0 || stream >= MAX_STREAMS)
    throw FFMpegException("stream index over MAX_STREAMS(" + std::to_string(MAX_STREAMS) + ")");
  // A scale outside [0, max_ts_scale] is refused; 0 is accepted.
  if (!(scale >= 0 && scale <= max_ts_scale)) throw FFMpegException(not_float(scale_text));
  RIveruzUVazud &e = c.engine;
  // The row is input_file_count, the index the next input will get, so this refuses the option
  // once MAX_FILES inputs are open.
  if (e.input_file_count >= MAX_FILES)
    throw FFMpegException("Too many input files: itsscale applies to the next input file and " +
                          std::to_string(MAX_FILES) + " are open already");
  e.input_ts_scales[e.input_file_count][stream] = scale;
}

// The count is checked before the text is read, so an extra map throws even when its text is
// unreadable.
void add_stream_map(Call c) {
  RIveruzUVazud &e = c.engine;
  if (e.stream_map_count >= MAX_STREAM_MAPS)
    throw FFMpegException("Too many stream maps (at most " + std::to_string(MAX_STREAM_MAPS) + ")");
  CNumberReader reader(c.value);
  StreamMapEntry map;
  // The value is "file:stream" with an optional ":sync_file:sync_stream". "0:1" maps stream 1 of
  // input 0 and syncs it to itself; "0:1:1:0" syncs it to stream 0 of input 1. Indices are not
  // range-checked here.
  map.map_file = reader.integer();
  reader.skip_separator();
  map.map_stream = reader.integer();
  map.sync_file = map.map_file;
  map.sync_stream = map.map_stream;
  if (reader.more()) {
    reader.skip_separator();
    map.sync_file = reader.integer();
    reader.skip_separator();
    map.sync_stream = reader.integer();
  }
  e.stream_maps[e.stream_map_count++] = map;
}

// "out:in": "0:1" gives output 0 the tags of input 1. apply_meta_data_maps checks both indices
// later, when it copies the tags.
void add_meta_data_map(Call c) {
  RIveruzUVazud &e = c.engine;
  if (e.meta_data_map_count >= MAX_META_DATA_MAPS)
    throw FFMpegException("Too many meta data maps (at most " + std::to_string(MAX_META_DATA_MAPS) +
                          ")");
  CNumberReader reader(c.value);
  MetaDataMapEntry map;
  map.out_file = reader.integer();
  reader.skip_separator();
  map.in_file_of_map = reader.integer();
  e.meta_data_maps[e.meta_data_map_count++] = map;
}

void set_recording_time_text(Call c) {
  // The duration is cut to whole milliseconds: "1.5" gives 1500000 µs, 1500 ms and a recording
  // time of 1500000 µs. Anything under 1 ms, or negative, is ignored.
  int64_t milliseconds = c.duration() / 1000;
  if (milliseconds <= 0) return;
  c.output().recording_time = milliseconds * 1000;
  // The expected duration is an int32 count of milliseconds, so a longer time is clamped to its
  // largest value.
  c.engine.expected_duration_ms =
      static_cast<int32_t>(std::min<int64_t>(milliseconds, std::numeric_limits<int32_t>::max()));
}

// Whole seconds, rounded to the nearest (ties to even).
void set_timestamp(Call c) {
  // Parsed as a date, not a duration, in microseconds.
  constexpr int64_t second = 1000000;
  int64_t microseconds = RIveruzUVazud::parse_time_value(c.name, c.value, false);
  int64_t seconds = microseconds / second, rest = microseconds % second;
  // Division truncates toward zero, so a negative remainder is moved into [0, second) by borrowing
  // one second. -1.2 s gives -1 s and -200000 first, then -2 s and 800000.
  if (rest < 0) {
    rest += second;
    --seconds;
  }
  // Above half rounds up; exactly half rounds to the even second. 2.5 s stays 2, 3.5 s becomes 4,
  // and the -1.2 s above ends at -1.
  if (rest > second / 2 || (rest == second / 2 && seconds % 2 != 0)) ++seconds;
  c.output().timestamp = seconds;
}

// The value goes through set_generic_option under the option's own name ("b", "vb" or "ab"); a
// value no holder took ends here silently. The stored "b" is then read back from the checked
// holder, and a rate under 1000 bits/s, such as 128 meant as kbit/s, draws the warning.
void set_bit_rate(Call c, OptionHolder checked) {
  if (c.value.empty() || !c.engine.set_generic_option(c.name, c.value)) return;
  int64_t rate = 0;
  void *holder = holder_object(c.engine, checked);
  if (holder && lav::av_opt_get_int(holder, "b", 0, &rate) >= 0 && rate < 1000)
    c.engine.log(1, "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, "
                    "not kbits/s");
}

// Null lines are skipped. The padding the library puts into its table lines is trimmed.
void log_trimmed(RIveruzUVazud &engine, const char *line) {
  if (line) engine.log(1, std::string(trim_blanks(line)));
}

// "list" logs the table header and one line per pixel format, and only when a log sink is set. Any
// other text is looked up as a format name and stored.
void set_pixel_format(Call c) {
  if (c.value != "list") {
    c.video().pix_fmt = lav::av_get_pix_fmt(c.value.c_str());
    return;
  }
  if (!c.engine.on_log) return;
  char line[128];
  log_trimmed(c.engine, lav::av_get_pix_fmt_string(line, sizeof line, AV_PIX_FMT_NONE));
  for (const AVPixFmtDescriptor *d = lav::av_pix_fmt_desc_next(nullptr); d;
       d = lav::av_pix_fmt_desc_next(d))
    log_trimmed(c.engine,
                lav::av_get_pix_fmt_string(line, sizeof line, lav::av_pix_fmt_desc_get_id(d)));
}

void set_sample_format(Call c) {
  if (c.value != "list") {
    c.audio().sample_fmt = lav::av_get_sample_fmt(c.value.c_str());
    return;
  }
  if (!c.engine.on_log) return;
  char line[128];
  log_trimmed(c.engine, lav::av_get_sample_fmt_string(line, sizeof line, AV_SAMPLE_FMT_NONE));
  // Formats are walked by integer value from 0 until the library has no name for one.
  for (int f = 0; lav::av_get_sample_fmt_name(static_cast<AVSampleFormat>(f)); ++f)
    log_trimmed(c.engine,
                lav::av_get_sample_fmt_string(line, sizeof line, static_cast<AVSampleFormat>(f)));
}

void set_qscale(Call c) {
  // Accepts the range (0, 255]; 0 and negative values throw. The value is narrowed to float.
  double qscale = c.real();
  if (!(qscale > 0.0 && qscale <= 255.0)) throw FFMpegException("qscale must be > 0.0 and <= 255");
  c.video().qscale = static_cast<float>(qscale);
}

void set_pass(Call c) {
  int32_t pass = c.integer();
  // Only 1 and 2 are passes; the whole int32 text is read first, so "3" passes parsing and is
  // refused here.
  if (pass != 1 && pass != 2) throw FFMpegException("pass number can be only 1 or 2");
  c.video().pass = pass;
}

// The folder of the program file, with its trailing separator.
std::string program_folder() {
  // /proc/self/exe is read on Linux. On failure the folder is "", so the vstats file name stays
  // relative to the current directory.
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  std::string folder = program.parent_path().string();
  // "/usr/bin/tavelo" gives "/usr/bin/"; a parent that already ends in '/', such as the root, is
  // kept as is.
  return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

void name_vstats_file(Call c) {
  // The name takes the local clock time as HHMMSS: at 14:05:09 it is "vstats_140509.log" in the
  // program folder.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H%M%S", &local);
  c.run().vstats_file = program_folder() + "vstats_" + clock + ".log";
}

void add_frame_hook(Call c) {
  // argv points into the word strings and ends with a null pointer that is not counted in argc, so
  // words must stay alive as long as the hook may use argv.
  std::vector<std::string> words = split_hook_words(c.value);
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  RIveruzUVazud &e = c.engine;
  auto log = [&e](int level, const std::string &message) { e.log(level, message); };
  if (frame_hook_add(e.frame_hook_list, static_cast<int>(words.size()), argv.data(), log) != 0)
    throw FFMpegException("Failed to add video hook function: " + c.value);
  e.hook_words.push_back(std::move(words)); // moves the handle only: argv stays valid
  // Set only after the hook was added; a failing hook throws before it.
  e.hooks_in_use = true;
}

// The first letter of "vbsf", "absf" or "sbsf" picks the chain; any other letter falls to the
// subtitle chain.
std::vector<std::string> &filter_chain(Call c) {
  switch (c.name.front()) {
  case 'v':
    return c.video().bitstream_filters;
  case 'a':
    return c.audio().bitstream_filters;
  default:
    return c.subtitle().bitstream_filters;
  }
}

// The filter name is the text before the first "="; the rest is not used.
void add_bitstream_filter(Call c) {
  // Empty text and text starting with "=" are ignored. "name=x" keeps "name", and it is checked
  // against the library's filters before it is added.
  if (c.value.empty() || c.value.front() == '=') return;
  std::string name = c.value.substr(0, c.value.find('='));
  if (!lav::av_bsf_get_by_name(name.c_str()))
    throw FFMpegException("Unknown bitstream filter " + std::string(trim_blanks(c.value)));
  filter_chain(c).push_back(name);
}

// The new stream belongs to the output file added last, so at least one output must already be
// given.
void new_stream(Call c, AVMediaType type) {
  if (c.engine.output_file_count <= 0)
    throw FFMpegException("At least one output file must be specified");
  c.engine.add_output_stream(type);
}

// Flag options ignore their value and store 1.
constexpr OptionEntry option_table[] = {
    // General and logging.
    {"L", do_nothing},
    {"h", do_nothing},
    {"version", do_nothing},
    {"formats", do_nothing},
    {"i", do_nothing},
    {"y", do_nothing},
    {"benchmark", do_nothing},
    {"apre", do_nothing},
    {"vpre", do_nothing},
    {"spre", do_nothing},
    {"threads", set_thread_count},
    {"v", [](Call c) { c.engine.set_verbosity(c.integer()); }},
    {"f", set_forced_formats},
    {"target", [](Call c) { c.engine.apply_target(c.value); }},
    {"xerror", [](Call c) { c.run().exit_on_error = 1; }},
    {"dump", [](Call c) { c.run().packet_dump = 1; }},
    {"hex", [](Call c) { c.run().hex_dump = 1; }},
    {"fs", [](Call c) { c.run().file_size_limit = option_int64(c.value); }},
    {"programid", [](Call c) { c.run().program_id = c.integer(); }},
    // Input files.
    {"re", [](Call c) { c.input().rate_emulation = 1; }},
    {"url", [](Call c) { c.input().url = 1; }},
    {"loop_input", [](Call c) { c.input().loop = 1; }},
    {"ss", [](Call c) { c.input().start_time = c.duration(); }},
    {"itsoffset", [](Call c) { c.input().ts_offset = c.duration(); }},
    {"itsscale", set_input_ts_scale},
    {"copyts", [](Call c) { c.run().copy_ts = 1; }},
    {"isync", [](Call c) { c.run().input_sync = 1; }},
    {"vc", [](Call c) { c.input().video_channel = c.integer(); }},
    {"tvstd", [](Call c) { c.input().tv_standard = c.value; }},
    // Stream selection, timing and muxing.
    {"map", add_stream_map},
    {"map_meta_data", add_meta_data_map},
    {"t", set_recording_time_text},
    {"timestamp", set_timestamp},
    {"shortest", [](Call c) { c.run().shortest = 1; }},
    {"dts_delta_threshold", [](Call c) { c.run().dts_delta_threshold = c.real(); }},
    {"vsync", [](Call c) { c.run().video_sync_method = c.integer(); }},
    {"async", [](Call c) { c.run().audio_sync_method = c.integer(); }},
    {"adrift_threshold", [](Call c) { c.run().audio_drift_threshold = c.real(); }},
    {"vglobal", [](Call c) { c.video().global_header_mode = c.integer(); }},
    {"loop_output", [](Call c) { c.output().loop = c.integer(); }},
    {"all_audio_tracks", [](Call c) { c.output().all_audio_tracks = 1; }},
    {"all_subtitles", [](Call c) { c.output().all_subtitles = 1; }},
    {"muxdelay",
     [](Call c) { c.output().mux_delay = static_cast<float>(c.real(0, max_mux_seconds)); }},
    {"muxpreload",
     [](Call c) { c.output().mux_preload = static_cast<float>(c.real(0, max_mux_seconds)); }},
    // Metadata.
    {"title", [](Call c) { c.engine.set_title(c.value); }},
    {"author", [](Call c) { c.engine.set_author(c.value); }},
    {"copyright", [](Call c) { c.engine.set_copyright(c.value); }},
    {"comment", [](Call c) { c.engine.set_comment(c.value); }},
    {"genre", [](Call c) { c.engine.set_genre(c.value); }},
    {"album", [](Call c) { c.engine.set_album(c.value); }},
    // Video.
    {"b", [](Call c) { set_bit_rate(c, OptionHolder::video); }},
    {"vb", [](Call c) { set_bit_rate(c, OptionHolder::video); }},
    {"vframes", [](Call c) { c.engine.max_frames[0] = c.integer(); }},
    {"r", [](Call c) { c.engine.set_frame_rate(c.value); }},
    {"s", [](Call c) { c.engine.set_frame_size(c.value); }},
    {"aspect", [](Call c) { c.engine.set_aspect_ratio(c.value); }},
    {"pix_fmt", set_pixel_format},
    {"croptop", [](Call c) { c.engine.set_crop_top(c.integer()); }},
    {"cropbottom", [](Call c) { c.engine.set_crop_bottom(c.integer()); }},
    {"cropleft", [](Call c) { c.engine.set_crop_left(c.integer()); }},
    {"cropright", [](Call c) { c.engine.set_crop_right(c.integer()); }},
    {"padtop", [](Call c) { c.engine.set_pad_top(c.integer(INT32_MIN, max_picture_side)); }},
    {"padbottom", [](Call c) { c.engine.set_pad_bottom(c.integer(INT32_MIN, max_picture_side)); }},
    {"padleft", [](Call c) { c.engine.set_pad_left(c.integer(INT32_MIN, max_picture_side)); }},
    {"padright", [](Call c) { c.engine.set_pad_right(c.integer(INT32_MIN, max_picture_side)); }},
    {"padcolor", [](Call c) { c.engine.set_pad_color(c.integer()); }},
    {"intra", [](Call c) { c.video().intra_only = 1; }},
    {"vn", [](Call c) { c.video().disabled = 1; }},
    {"vdt", [](Call c) { c.video().discard = c.integer(AVDISCARD_NONE, AVDISCARD_ALL); }},
    {"qscale", set_qscale},
    {"rc_override", [](Call c) { c.video().rc_override = c.value; }},
    {"vcodec", [](Call c) { c.engine.set_video_codec(c.value); }},
    {"me_threshold", [](Call c) { c.video().me_threshold = c.integer(); }},
    {"sameq", [](Call c) { c.video().same_quality = 1; }},
    {"pass", set_pass},
    {"passlogfile", [](Call c) { c.video().pass_log_file = c.value; }},
    {"deinterlace", [](Call c) { c.video().deinterlace = 1; }},
    {"psnr", [](Call c) { c.video().psnr = 1; }},
    {"vstats", name_vstats_file},
    {"vstats_file", [](Call c) { c.run().vstats_file = c.value; }},
    {"vhook", add_frame_hook},
    {"vfilters", [](Call c) { c.engine.set_video_filters(c.value); }},
    {"intra_matrix", [](Call c) { c.video().intra_matrix = parse_quant_matrix(c.value); }},
    {"inter_matrix", [](Call c) { c.video().inter_matrix = parse_quant_matrix(c.value); }},
    {"top", [](Call c) { c.video().top_field_first = c.integer(); }},
    {"dc", [](Call c) { c.video().intra_dc_precision = c.integer(0, max_dc_precision); }},
    {"vtag", [](Call c) { c.engine.set_video_tag(c.value); }},
    {"vcopy_fallback", [](Call c) { c.video().copy_fallback = c.value; }},
    {"newvideo", [](Call c) { new_stream(c, AVMEDIA_TYPE_VIDEO); }},
    {"qphist", [](Call c) { c.run().qp_histogram = 1; }},
    {"vbsf", add_bitstream_filter},
    // Audio.
    {"ab", [](Call c) { set_bit_rate(c, OptionHolder::audio); }},
    {"aframes", [](Call c) { c.engine.max_frames[1] = c.integer(); }},
    {"aq", [](Call c) { c.audio().quality = c.real(-max_audio_quality, max_audio_quality); }},
    {"ar", [](Call c) { c.engine.set_audio_rate(c.integer(INT32_MIN, max_sample_rate)); }},
    {"ac", [](Call c) { c.engine.set_audio_channels(c.integer(INT32_MIN, max_channels)); }},
    {"an", [](Call c) { c.audio().disabled = 1; }},
    {"acodec", [](Call c) { c.engine.set_audio_codec(c.value); }},
    {"atag", [](Call c) { c.engine.set_audio_tag(c.value); }},
    {"vol", [](Call c) { c.audio().volume = c.integer(0, max_volume); }},
    {"newaudio", [](Call c) { new_stream(c, AVMEDIA_TYPE_AUDIO); }},
    {"alang", [](Call c) { c.audio().language = c.value.substr(0, 3); }},
    {"sample_fmt", set_sample_format},
    {"absf", add_bitstream_filter},
    {"afilters", [](Call c) { c.audio().filters = c.value; }},
    {"loudness", [](Call c) { c.audio().loudness = c.real(min_loudness, 0); }},
    {"acopy_fallback", [](Call c) { c.audio().copy_fallback = c.value; }},
    // Subtitles and data.
    {"sn", [](Call c) { c.subtitle().disabled = 1; }},
    {"scodec", [](Call c) { c.engine.set_subtitle_codec(c.value); }},
    {"newsubtitle", [](Call c) { new_stream(c, AVMEDIA_TYPE_SUBTITLE); }},
    {"slang", [](Call c) { c.subtitle().language = c.value.substr(0, 3); }},
    {"sbsf", add_bitstream_filter},
    {"dframes", [](Call c) { c.engine.max_frames[2] = c.integer(); }},
};

// Linear and case-sensitive. The first row with the name wins, so a later row with the same name
// would never be reached.
const OptionEntry *find_option_entry(const std::string &name) {
  for (const OptionEntry &entry : option_table)
    if (entry.name == name) return &entry;
  return nullptr;
}

// ---- Crop and pad --------------------------------------------------------------

constexpr const char *vertical_range =
    "Vertical crop dimensions are outside the range of the original image.\n"
    "Remember to crop first and scale second.";
// Shared by left and right crops, as vertical_range is by top and bottom.
constexpr const char *horizontal_range =
    "Horizontal crop dimensions are outside the range of the original image.\n"
    "Remember to crop first and scale second.";

// The member pointers let one crop() serve all four sides: band is the stored cut and dimension
// the width or height it shrinks.
struct CropSide {
  int32_t VideoSettings::*band;
  int32_t VideoSettings::*dimension; // the frame size it cuts into
  const char *odd_message;
  const char *range_message;
};

// A negative size leaves the setting alone. The cut must be even and smaller than the current
// size, and it shrinks that size. The frame size must therefore be set first: height 480, croptop
// 16 and cropbottom 16 leave 448.
void crop(VideoSettings &video, const CropSide &side, int32_t size) {
  if (size < 0) return;
  if (size % 2 != 0) throw FFMpegException(side.odd_message);
  if (size >= video.*side.dimension) throw FFMpegException(side.range_message);
  video.*side.band = size;
  video.*side.dimension -= size;
}

// Negative sizes are ignored. The maximum is checked before evenness, so an odd oversized band
// reports the range. Padding does not change the stored frame size.
void pad(int32_t &band, int32_t size, const char *odd_message) {
  if (size < 0) return;
  check_at_most(size, max_picture_side);
  if (size % 2 != 0) throw FFMpegException(odd_message);
  band = size;
}

// An empty name keeps the earlier choice; "copy" asks for stream copy instead of a named codec.
void choose_codec(CodecChoice &choice, const std::string &name) {
  if (name.empty()) return;
  choice.name.clear();
  if (name == "copy")
    choice.copy = true;
  else
    choice.name = name;
}

// Four characters as a little-endian number: the first in the lowest byte.
void set_codec_tag(uint32_t &tag, const std::string &text, const char *message) {
  if (text.empty()) return;
  if (text.size() != 4) throw FFMpegException(message);
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(text[i]);
  tag = value;
}

// Empty text keeps the value set before.
void set_if_not_empty(std::string &setting, const std::string &text) {
  if (!text.empty()) setting = text;
}

} // namespace

// ---- Conversions -----------------------------------------------------------------

std::optional<int64_t> parse_integer(std::string_view text, int64_t min, int64_t max) {
  // Only spaces and tabs are skipped, and only at the front; trailing text of any kind fails. Hex
  // is marked by "0x", "0X", "$", "x" or "X": "$ff" is 255. A leading 0 stays decimal, so "010" is
  // 10, not 8.
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
    base = 16;
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  const char *end = text.data() + text.size();
  // The magnitude is read unsigned so that the most negative int64 fits before the sign is
  // applied. A second sign makes from_chars fail.
  auto result = std::from_chars(text.data(), end, magnitude, base);
  // Empty digits (a lone "-" or "0x"), a magnitude beyond 64 bits, or any text after the digits
  // gives no value.
  if (text.empty() || result.ec != std::errc{} || result.ptr != end) return std::nullopt;
  if (!negative) {
    // A positive number is checked against max only; every caller passes a min of 0 or below.
    if (magnitude > static_cast<uint64_t>(max)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  // -min as an unsigned number, without overflowing for the smallest int64.
  uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
  // A negative number is refused when the range has no negative values, or when its magnitude
  // exceeds -min.
  if (min > 0 || magnitude > limit) return std::nullopt;
  // Negated one less than the magnitude, then 1 subtracted, so 2^63 becomes INT64_MIN without
  // overflow; "-0" gives 0.
  return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
}

// Reads with the locale's decimal separator; the two-argument form lets a caller pass another.
std::optional<double> parse_float(std::string_view text) {
  return parse_float(text, locale_decimal_separator());
}

std::optional<double> parse_float(std::string_view text, std::string_view separator) {
  // Blanks are trimmed first. Each separator is then turned into ".", so with "," both "1,5" and
  // "1.5" read as 1.5.
  std::string number(trim_blanks(text));
  if (!separator.empty() && separator != ".")
    for (std::size_t at = number.find(separator); at != std::string::npos;
         at = number.find(separator, at + 1))
      number.replace(at, separator.size(), ".");
  std::string_view body = number;
  // One leading '+' is dropped, because from_chars refuses it.
  if (body.starts_with('+')) body.remove_prefix(1);
  // A digit or the decimal point must start the number: no "inf" or "nan".
  std::size_t first = body.starts_with('-') ? 1 : 0;
  // After an optional '-', a digit or "." must come next, which also refuses empty text.
  if (first >= body.size() ||
      !(std::isdigit(static_cast<unsigned char>(body[first])) || body[first] == '.'))
    return std::nullopt;
  // "+-1" is refused: a '+' may not be followed by a second sign.
  if (first == 1 && number.starts_with('+')) return std::nullopt;
  double value = 0.0;
  const char *end = body.data() + body.size();
  auto result = std::from_chars(body.data(), end, value);
  // The whole text must be consumed: "1.5x" fails, and so does "1e999", which is out of range.
  if (result.ec != std::errc{} || result.ptr != end) return std::nullopt;
  return value;
}

// Accepts every int32; out-of-range or unreadable text throws the integer message.
int32_t option_int(const std::string &text) {
  return integer_in(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

// As option_int but over the full int64 range; "fs" uses it for the size limit.
int64_t option_int64(const std::string &text) {
  auto value =
      parse_integer(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  if (!value) throw FFMpegException(not_integer(text));
  return *value;
}

// Reads with the locale's separator and throws the floating-point message when the text is no
// number.
double option_float(const std::string &text) {
  auto value = parse_float(text);
  if (!value) throw FFMpegException(not_float(text));
  return *value;
}

// Red is in the low byte and blue in bits 16 to 23. The weights are scaled by 1024 and shifted
// back with rounding; U and V are centred on 128. White, 0xffffff, gives Y (1026 * 255 + 512) >>
// 10 = 255, and U and V (-255 + 511) >> 10 + 128 = 128.
std::array<uint8_t, 3> pad_color_yuv(int32_t rgb) {
  const int32_t r = rgb & 0xff, g = (rgb >> 8) & 0xff, b = (rgb >> 16) & 0xff;
  const int32_t y = (307 * r + 602 * g + 117 * b + 512) >> 10;
  const int32_t u = ((-173 * r - 340 * g + 512 * b + 511) >> 10) + 128;
  const int32_t v = ((512 * r - 429 * g - 84 * b + 511) >> 10) + 128;
  return {static_cast<uint8_t>(y), static_cast<uint8_t>(u), static_cast<uint8_t>(v)};
}

// Comma-separated coefficients, blanks before each skipped. A coefficient with no digits is 0, and
// digits accumulate in 16 bits, wrapping past 65535. Text between a number and its comma is passed
// over. After the last coefficient the rest of the text is ignored.
QuantMatrix parse_quant_matrix(const std::string &text) {
  QuantMatrix matrix{};
  std::size_t pos = 0;
  for (int k = 0; k < static_cast<int>(matrix.size()); ++k) {
    while (pos < text.size() && is_blank(text[pos]))
      ++pos;
    uint16_t coefficient = 0;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos)
      coefficient = static_cast<uint16_t>(coefficient * 10 + (text[pos] - '0'));
    matrix[k] = coefficient;
    if (k == static_cast<int>(matrix.size()) - 1) break;
    pos = text.find(',', pos);
    // Too few commas throws, naming k, the index of the last coefficient read.
    if (pos == std::string::npos)
      throw FFMpegException("Syntax error in matrix \"" + text + "\" at coeff " +
                            std::to_string(k));
    ++pos;
  }
  return matrix;
}

// The names point at string literals, so the views stay valid for the whole run; their order is
// the table's.
std::vector<std::string_view> option_names() {
  std::vector<std::string_view> names;
  for (const OptionEntry &entry : option_table)
    names.push_back(entry.name);
  return names;
}

// ---- The dispatcher and the generic options ----------------------------------------

void RIveruzUVazud::set_option(const std::string &name, const std::string &value) {
  // A name in the table never reaches the generic lookup, even when a library option has the same
  // name: "threads" only sets thread_count, and the "b" handler calls set_generic_option itself.
  if (const OptionEntry *entry = find_option_entry(name)) {
    entry->handler(OptionCall{*this, name, value});
    return;
  }
  set_generic_option(name, value);
}

bool RIveruzUVazud::set_generic_option(const std::string &name, const std::string &value) {
  // A blank name or value is refused and reported as false, with nothing stored.
  if (trim_blanks(name).empty() || trim_blanks(value).empty()) return false;
  const AVOption *found = nullptr;
  // Rate control named without a prefix is the video's, as it was when the
  // libraries knew these names for video only; the audio's are "ab" and so on.
  static constexpr std::string_view video_rate_control[] = {"b", "maxrate", "minrate", "bufsize"};
  const bool video_only = std::find(std::begin(video_rate_control), std::end(video_rate_control),
                                    name) != std::end(video_rate_control);
  // Every codec holder whose type the option serves takes the value.
  for (auto [holder, mask] : codec_holder_masks)
    if (!video_only || holder == OptionHolder::video)
      if (const AVOption *stored = try_holder(*this, holder, name, value, mask)) found = stored;
  // The format and scaler holders are tried, in that order, only when no codec holder took the
  // name, and each with no required flags.
  if (!found) found = try_holder(*this, OptionHolder::format, name, value);
  if (!found) found = try_holder(*this, OptionHolder::scaler, name, value);
  // The type prefix is the last resort: the name without its first letter, on that type's holder
  // only.
  if (auto holder = prefixed_holder(name); !found && holder)
    found = try_holder(*this, *holder, name.substr(1), value);
  if (!found) return false;
  // The recorded name is the option's own, so a prefixed name is recorded without its prefix.
  generic_option_names.emplace_back(found->name);
  // Checked after every stored option: a nonzero "debug" on the codec holder at index 0 or on the
  // format holder raises the verbosity to 2.
  if (debug_option_set(codec_defaults[0].get()) || debug_option_set(format_defaults.get()))
    set_verbosity(2);
  return true;
}

// The integer is written as decimal text and takes the text path.
bool RIveruzUVazud::set_generic_option_int(const std::string &name, int32_t value) {
  return set_generic_option(name, std::to_string(value));
}

// Copies every recorded option of the source holder whose flags include all the given bits; with
// flags 0 it copies them all. Entries go in the order they were set, and each value comes from
// generic_value_text.
void RIveruzUVazud::apply_generic_options(Dictionary &target, OptionHolder source,
                                          int flags) const {
  void *holder = holder_object(*this, source);
  for (const GenericOptionValue &entry : generic_options)
    if (entry.holder == source && (entry.flags & flags) == flags)
      target.set(entry.name.c_str(), generic_value_text(holder, entry).c_str());
}

bool RIveruzUVazud::find_codec_id(const std::string &name, AVMediaType type, bool encoder,
                                  AVCodecID &id) {
  // An empty name means no codec was chosen; the id is left at NONE and that counts as success.
  id = AV_CODEC_ID_NONE;
  if (name.empty()) return true;
  const std::string kind = encoder ? "encoder" : "decoder";
  const AVCodec *codec = encoder ? lav::avcodec_find_encoder_by_name(name.c_str())
                                 : lav::avcodec_find_decoder_by_name(name.c_str());
  // On failure the reason is left in last_error and false is returned, instead of throwing.
  if (!codec) {
    last_error = "Unknown " + kind + " '" + name + "'";
    return false;
  }
  // A name of another media type, such as an audio codec asked for video, is refused.
  if (codec->type != type) {
    last_error = "Invalid " + kind + " type '" + name + "'";
    return false;
  }
  id = codec->id;
  return true;
}

int64_t RIveruzUVazud::parse_time_value(const std::string &option, const std::string &text,
                                        bool duration) {
  int64_t microseconds = 0;
  // The library reads a duration as seconds or [-][HH:]MM:SS[.frac] and otherwise parses a date.
  // Either way the result is microseconds.
  if (lav::av_parse_time(&microseconds, text.c_str(), duration) < 0)
    throw FFMpegException(std::string("Invalid ") + (duration ? "duration" : "date") +
                          " specification for " + option + ": " + text);
  return microseconds;
}

// ---- Typed setters ------------------------------------------------------------------

void RIveruzUVazud::set_input_format(const std::string &name) {
  // Unlike "f", an unknown name throws here even when a muxer of that name exists; "pgmyuv" is
  // renamed first.
  if (name.empty()) return;
  std::string format = format_name(*this, name);
  settings.formats.input = lav::av_find_input_format(format.c_str());
  if (!settings.formats.input) throw FFMpegException("Unknown input format: " + format);
}

void RIveruzUVazud::set_output_format(const std::string &name) {
  if (name.empty()) return;
  std::string format = format_name(*this, name);
  settings.formats.output = lav::av_guess_format(format.c_str(), nullptr, nullptr);
  if (!settings.formats.output) throw FFMpegException("Unknown output format: " + format);
}

// Only a positive start time is stored; 0 or less keeps the earlier value.
void RIveruzUVazud::set_start_time(int64_t microseconds) {
  if (microseconds > 0) settings.input.start_time = microseconds;
}

void RIveruzUVazud::set_program_id(int32_t id) {
  if (id >= 0) settings.run.program_id = id;
}

// The product is taken in 64 bits: INT32_MAX ms is about 2.1e12 µs.
void RIveruzUVazud::set_recording_time(int32_t milliseconds) {
  if (milliseconds <= 0) return;
  settings.output.recording_time = int64_t{milliseconds} * 1000;
  expected_duration_ms = milliseconds;
}

// A negative volume keeps the current one; above 65536 throws the same message the "vol" text
// would.
void RIveruzUVazud::set_volume(int32_t volume) {
  if (volume < 0) return;
  check_at_most(volume, max_volume);
  settings.audio.volume = volume;
}

void RIveruzUVazud::set_audio_sync(int32_t method) { settings.run.audio_sync_method = method; }
void RIveruzUVazud::set_video_sync(int32_t method) { settings.run.video_sync_method = method; }

// The negated test also ignores 0, negative values and NaN.
void RIveruzUVazud::set_mux_delay(float seconds) {
  if (!(seconds > 0)) return;
  check_at_most(seconds, max_mux_seconds);
  settings.output.mux_delay = seconds;
}

void RIveruzUVazud::set_mux_preload(float seconds) {
  if (!(seconds > 0)) return;
  check_at_most(seconds, max_mux_seconds);
  settings.output.mux_preload = seconds;
}

void RIveruzUVazud::set_title(const std::string &text) {
  set_if_not_empty(settings.output.title, text);
}
void RIveruzUVazud::set_author(const std::string &text) {
  set_if_not_empty(settings.output.author, text);
}
void RIveruzUVazud::set_copyright(const std::string &text) {
  set_if_not_empty(settings.output.copyright, text);
}
void RIveruzUVazud::set_comment(const std::string &text) {
  set_if_not_empty(settings.output.comment, text);
}
void RIveruzUVazud::set_genre(const std::string &text) {
  set_if_not_empty(settings.output.genre, text);
}
void RIveruzUVazud::set_album(const std::string &text) {
  set_if_not_empty(settings.output.album, text);
}

void RIveruzUVazud::set_track(int32_t track) {
  if (track > 0) settings.output.track = track;
}

void RIveruzUVazud::set_year(int32_t year) {
  if (year > 0) settings.output.year = year;
}

// Accepts forms such as "25" or "30000/1001" as the library reads them; on failure the stored rate
// is left unchanged.
void RIveruzUVazud::set_frame_rate(const std::string &text) {
  if (text.empty()) return;
  AVRational rate{0, 0};
  if (lav::av_parse_video_rate(&rate, text.c_str()) < 0)
    throw FFMpegException("Incorrect frame rate");
  settings.video.frame_rate = rate;
}

// The size is stored before its evenness check: an odd size stays set.
void RIveruzUVazud::set_frame_size(const std::string &text) {
  if (text.empty()) return;
  int width = 0, height = 0;
  // The size is refused when the library cannot read it or a side exceeds max_picture_side.
  if (lav::av_parse_video_size(&width, &height, text.c_str()) < 0 || width > max_picture_side ||
      height > max_picture_side)
    throw FFMpegException("Incorrect frame size");
  settings.video.width = width;
  settings.video.height = height;
  if (width % 2 != 0 || height % 2 != 0)
    throw FFMpegException("Frame size must be a multiple of 2");
}

// Each crop setter passes its band, the dimension it cuts into and its own messages; the shared
// range rules are in crop().
void RIveruzUVazud::set_crop_top(int32_t size) {
  crop(settings.video,
       {&VideoSettings::crop_top, &VideoSettings::height, "Top crop size must be a multiple of 2",
        vertical_range},
       size);
}

void RIveruzUVazud::set_crop_bottom(int32_t size) {
  crop(settings.video,
       {&VideoSettings::crop_bottom, &VideoSettings::height,
        "Bottom crop size must be a multiple of 2", vertical_range},
       size);
}

void RIveruzUVazud::set_crop_left(int32_t size) {
  crop(settings.video,
       {&VideoSettings::crop_left, &VideoSettings::width, "Left crop size must be a multiple of 2",
        horizontal_range},
       size);
}

void RIveruzUVazud::set_crop_right(int32_t size) {
  crop(settings.video,
       {&VideoSettings::crop_right, &VideoSettings::width,
        "Right crop size must be a multiple of 2", horizontal_range},
       size);
}

// Each pad setter passes its band and message to pad(), which checks range and evenness.
void RIveruzUVazud::set_pad_top(int32_t size) {
  pad(settings.video.pad_top, size, "Top pad size must be a multiple of 2");
}
void RIveruzUVazud::set_pad_bottom(int32_t size) {
  pad(settings.video.pad_bottom, size, "Bottom pad size must be a multiple of 2");
}
void RIveruzUVazud::set_pad_left(int32_t size) {
  pad(settings.video.pad_left, size, "Left pad size must be a multiple of 2");
}
void RIveruzUVazud::set_pad_right(int32_t size) {
  pad(settings.video.pad_right, size, "Right pad size must be a multiple of 2");
}

// Stored as Y, U, V bytes; see pad_color_yuv for the layout of the input.
void RIveruzUVazud::set_pad_color(int32_t rgb) { settings.video.pad_color = pad_color_yuv(rgb); }

// "w:h" with integer sides (a side that is no number counts as 0), or one
// number.
void RIveruzUVazud::set_aspect_ratio(const std::string &text) {
  if (text.empty()) return;
  constexpr int64_t low = std::numeric_limits<int32_t>::min();
  constexpr int64_t high = std::numeric_limits<int32_t>::max();
  double ratio = 0.0;
  // With a colon, each side must be an integer: "16:9" gives about 1.778 and "4:3" about 1.333. A
  // height of 0 or less, or a side that cannot be read, leaves the ratio 0, which is refused.
  if (std::size_t colon = text.find(':'); colon != std::string::npos) {
    int64_t width = parse_integer(std::string_view(text).substr(0, colon), low, high).value_or(0);
    int64_t height = parse_integer(std::string_view(text).substr(colon + 1), low, high).value_or(0);
    ratio = height > 0 ? static_cast<double>(width) / static_cast<double>(height) : 0.0;
  } else {
    // Without a colon, one number in the locale's format, such as "1.85".
    ratio = parse_float(text).value_or(0.0);
  }
  // 0 covers every text that could not be read. Ratios beyond FLT_MAX are refused because the
  // setting is a float.
  if (ratio == 0.0 || std::abs(ratio) > FLT_MAX)
    throw FFMpegException("Incorrect aspect ratio specification.");
  settings.video.aspect_ratio = static_cast<float>(ratio);
}

// Zero and negative rates keep the current one; the "ar" option lets such values through parsing
// so that they reach this check. The flag records that the user chose the rate.
void RIveruzUVazud::set_audio_rate(int32_t rate) {
  if (rate <= 0) return;
  check_at_most(rate, max_sample_rate);
  settings.audio.sample_rate = rate;
  settings.audio.rate_chosen = true;
}

// The same rules as the rate: a count above 64 throws, and the flag marks an explicit choice.
void RIveruzUVazud::set_audio_channels(int32_t channels) {
  if (channels <= 0) return;
  check_at_most(channels, max_channels);
  settings.audio.channels = channels;
  settings.audio.channels_chosen = true;
}

// See choose_codec: empty text keeps the choice, and "copy" asks for stream copy.
void RIveruzUVazud::set_video_codec(const std::string &name) {
  choose_codec(settings.video.codec, name);
}
void RIveruzUVazud::set_audio_codec(const std::string &name) {
  choose_codec(settings.audio.codec, name);
}
void RIveruzUVazud::set_subtitle_codec(const std::string &name) {
  choose_codec(settings.subtitle.codec, name);
}

// Exactly four characters or nothing; empty text keeps the current tag.
void RIveruzUVazud::set_video_tag(const std::string &tag) {
  set_codec_tag(settings.video.codec_tag, tag, "video tag parameter must be 4 chars");
}

void RIveruzUVazud::set_audio_tag(const std::string &tag) {
  set_codec_tag(settings.audio.codec_tag, tag, "audio tag parameter must be 4 chars");
}

// Empty text keeps the filters set before.
void RIveruzUVazud::set_video_filters(const std::string &text) {
  set_if_not_empty(settings.video.filters, text);
}

std::string_view trim_blanks(std::string_view text) {
  // Every byte up to and including ' ' counts as blank, control characters and NUL among them. The
  // cast keeps bytes of 0x80 and above, which UTF-8 text uses.
  auto is_space = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  return text;
}

} // namespace tavelo
