/*
 * Turns the application's input and output records into engine calls and supplies the text, colour
 * and date-time rules they rely on. ApplyOutputOptions feeds ExtOptions first, then runs the
 * apply_* helpers in field order. Each helper skips a field left at its "leave" value, except the
 * fields that are always applied. ApplyTargetPreset runs separately. Free text is split with
 * TrimText, normalise_line_breaks and cut_before, numbers are read with strtoll, and date-times
 * travel as days since 30 Dec 1899, converted through days_from_civil and the standard time-zone
 * bias.
 */
#include "component/task_options.h"

#include "engine/engine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace tavelo {
namespace {

// Every byte up to and including the space counts as blank, so tabs, CR, LF and other control
// characters are trimmed too; the cast keeps bytes above 127 from turning negative and counting as
// blank.
bool is_blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// CR LF and a lone CR become LF.
std::string normalise_line_breaks(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // A CR followed by LF is consumed as one break: "a\r\r\nb" becomes "a\n\nb".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// Cuts text before its first line feed (or the given separator); the rest
// after it stays in text.
std::string cut_before(std::string &text, char separator) {
  const std::size_t at = text.find(separator);
  std::string head = text.substr(0, at);
  // Without a separator the whole text is the head and text becomes empty, which ends the callers'
  // loops.
  text = at == std::string::npos ? std::string() : text.substr(at + 1);
  return head;
}

// A decimal 64-bit integer after optional leading blanks and a sign; -1 when
// the text is not such a number or does not fit.
int64_t integer_or_minus_one(const std::string &text) {
  std::size_t start = 0;
  while (start < text.size() && is_blank(text[start]))
    ++start;
  if (start == text.size()) return -1;
  const char *begin = text.c_str() + start;
  char *end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // Any characters after the digits, trailing blanks included, fail the *end check, so callers
  // pass trimmed text.
  if (errno == ERANGE || end == begin || *end != '\0') return -1;
  return value;
}

// Milliseconds to microseconds; out-of-range values count as -1 ms.
int64_t period_bound(const std::string &text) {
  int64_t value = integer_or_minus_one(text);
  // Bounding the value by max/1000 keeps the multiplication by 1000 from overflowing; an
  // out-of-range value and a text that is not a number both become -1000 microseconds.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1000;
  if (value > limit || value < -limit) value = -1;
  return value * 1000;
}

// Texts of the metadata fields end at their first zero character.
std::string metadata_text(const std::string &text, std::size_t length) {
  // The length counts bytes: a title of 600 ASCII characters keeps its first 512.
  std::string cut = text.substr(0, text.find('\0'));
  if (cut.size() > length) cut.resize(length);
  return cut;
}

void set_positive(RIveruzUVazud &engine, const char *name, int32_t value) {
  // Zero and negative values leave the engine's generic option untouched.
  if (value > 0) engine.set_generic_option_int(name, value);
}

void apply_container(RIveruzUVazud &engine, const TOutputOptions &o) {
  engine.set_output_format(o.FileFormat);
  set_positive(engine, "packetsize", o.PacketSize);
  set_positive(engine, "muxrate", o.MuxRate);
  if (o.MuxDelay > 0) engine.set_mux_delay(o.MuxDelay);
  if (o.MuxPreload > 0) engine.set_mux_preload(o.MuxPreload);
}

void apply_audio(RIveruzUVazud &engine, const TOutputOptions &o) {
  if (!o.AudioCodec.empty()) engine.set_audio_codec(o.AudioCodec);
  if (o.DisableAudio) engine.set_option("an", "");
  if (o.AudioVolume >= 0) engine.set_volume(o.AudioVolume);
  if (o.AudioChannels > 0) engine.set_audio_channels(o.AudioChannels);
  if (o.AudioSampleRate > 0) engine.set_audio_rate(o.AudioSampleRate);
  set_positive(engine, "ab", o.AudioBitRate);
  set_positive(engine, "abt", o.AudioBitRateTolerance);
  // Language, sync, frame rate, frame size and aspect ratio are passed even when empty or zero,
  // and always after ExtOptions.
  engine.set_option("alang", o.AudioLanguage);
  engine.set_audio_sync(o.AudioSync);
  if (!o.AudioTag.empty()) engine.set_audio_tag(o.AudioTag);
}

void apply_video_format(RIveruzUVazud &engine, const TOutputOptions &o) {
  if (!o.VideoCodec.empty()) engine.set_video_codec(o.VideoCodec);
  if (o.DisableVideo) engine.set_option("vn", "");
  engine.set_frame_rate(o.FrameRate);
  engine.set_frame_size(o.FrameSize);
  engine.set_aspect_ratio(o.FrameAspectRatio);
}

void apply_geometry(RIveruzUVazud &engine, const TOutputOptions &o) {
  engine.set_crop_top(o.CropTop);
  engine.set_crop_bottom(o.CropBottom);
  engine.set_crop_left(o.CropLeft);
  engine.set_crop_right(o.CropRight);
  engine.set_pad_top(o.PadTop);
  engine.set_pad_bottom(o.PadBottom);
  engine.set_pad_left(o.PadLeft);
  engine.set_pad_right(o.PadRight);
  engine.set_pad_color(ColorToRGB(o.PadColor));
}

void apply_video_rates(RIveruzUVazud &engine, const TOutputOptions &o) {
  // The current libraries call the group of pictures "g".
  if (o.GroupOfPictures > 0 && !engine.set_generic_option_int("gop", o.GroupOfPictures))
    engine.set_generic_option_int("g", o.GroupOfPictures);
  set_positive(engine, "vb", o.VideoBitRate);
  set_positive(engine, "maxrate", o.VideoMaxRate);
  set_positive(engine, "minrate", o.VideoMinRate);
  set_positive(engine, "bt", o.VideoBitRateTolerance);
  set_positive(engine, "bufsize", o.VideoBufferSize);
  engine.set_video_sync(o.VideoSync);
  if (!o.VideoTag.empty()) engine.set_video_tag(o.VideoTag);
  engine.set_video_filters(o.VideoFilters);
}

void apply_subtitles_and_time(RIveruzUVazud &engine, const TOutputOptions &o) {
  if (o.DisableSubtitle) engine.set_option("sn", "");
  engine.set_option("slang", o.SubtitleLanguage);
  // When false, the run setting copy_ts is cleared directly instead of being left as ExtOptions or
  // an earlier call set it.
  if (o.CopyTimestamps)
    engine.set_option("copyts", "");
  else
    engine.settings.run.copy_ts = 0;
  engine.set_recording_time(o.Duration);
  if (o.Timestamp >= 0) {
    // A Timestamp of 0 means the current local time; either way it is converted with the standard
    // bias, ignoring daylight saving.
    const double moment = o.Timestamp == 0 ? LocalNow() : o.Timestamp;
    engine.settings.output.timestamp = DateTimeToUnixSeconds(moment, StandardTimeZoneBias());
  }
}

void apply_metadata(RIveruzUVazud &engine, const TOutputOptions &o) {
  engine.set_year(o.Year);
  engine.set_track(o.Track);
  engine.set_title(metadata_text(o.Title, metadata_text_length));
  engine.set_author(metadata_text(o.Author, metadata_text_length));
  engine.set_copyright(metadata_text(o.Rights, metadata_text_length));
  engine.set_comment(metadata_text(o.Comment, metadata_text_length));
  engine.set_album(metadata_text(o.Album, metadata_text_length));
  engine.set_genre(metadata_text(o.Genre, genre_text_length));
}

// Days from 1 Jan 1970 to a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Shifts the year to start in March so the leap day ends it. Tracing 1 Jan 1970: year 1969, era
  // 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 4*146097 + 135080 - 719468 = 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

// 30 Dec 1899 is day 0 of a date-time; 1 Jan 1970 is day 25569.
constexpr double unix_epoch_date_time = 25569.0;

} // namespace

int32_t ColorToRGB(TColor color) {
  // A colour whose top byte is not fully set counts as plain RGB and keeps its low three bytes;
  // only values tagged with clSystemColor use the table.
  if ((color & clSystemColor) != clSystemColor) return color & 0xFFFFFF;
  // A fixed palette for the system colours a desktop would resolve.
  static constexpr int32_t system_colors[] = {
      0xC8D0D4, 0xA56E3A, 0x6A240A, 0x808080, 0xC8D0D4, 0xFFFFFF, 0x000000, 0x000000,
      0x000000, 0xFFFFFF, 0xC8D0D4, 0xC8D0D4, 0x808080, 0x6A240A, 0xFFFFFF, 0xC8D0D4,
      0x808080, 0x808080, 0x000000, 0xC8D0D4, 0xFFFFFF, 0x404040, 0xC8D0D4, 0x000000,
      0xE1FFFF, 0xB5B5B5, 0x800000, 0xF0CAA6, 0xC0C0C0, 0xFF9933, 0xF0F0F0};
  const int32_t index = color & 0xFF;
  constexpr int32_t count = sizeof system_colors / sizeof system_colors[0];
  // The low byte indexes the 31 entries; a larger index resolves to 0.
  return index < count ? system_colors[index] : 0;
}

std::string TrimText(const std::string &text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin]))
    ++begin;
  while (end > begin && is_blank(text[end - 1]))
    --end;
  return text.substr(begin, end - begin);
}

std::vector<std::pair<std::string, std::string>> SplitOptionLines(const std::string &text) {
  std::vector<std::pair<std::string, std::string>> lines;
  // Trimming first drops leading and trailing blank lines, so "a=1\r\nb\r\n" yields (a,1) and
  // (b,empty) with no trailing empty pair; blank lines inside still give empty pairs.
  std::string rest = normalise_line_breaks(TrimText(text));
  while (!rest.empty()) {
    std::string line = cut_before(rest, '\n');
    const std::size_t equals = line.find('=');
    // Only the first "=" splits, so "x=y=z" gives name x and value "y=z".
    if (equals == std::string::npos)
      lines.emplace_back(line, std::string());
    else
      lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  return lines;
}

std::vector<HookPtsPeriod> ParseHookPtsPeriods(const std::string &text) {
  std::string rest = TrimText(text);
  std::vector<HookPtsPeriod> periods;
  // Reserves one slot per comma-separated part; parts that are dropped leave spare capacity.
  periods.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), ',')) + 1);
  while (!rest.empty()) {
    std::string part = TrimText(cut_before(rest, ','));
    const std::size_t dash = part.find('-');
    const std::string start = TrimText(part.substr(0, dash));
    // A part without a dash has an empty end, which reads as -1000 and is dropped. "100-200" gives
    // 100000 to 200000. "-500" gives an empty start, so -1000 to 500000 is kept.
    const std::string end = dash == std::string::npos ? std::string() : part.substr(dash + 1);
    HookPtsPeriod period{period_bound(start), period_bound(end)};
    if (period.start_pts <= period.end_pts && period.end_pts >= 0) periods.push_back(period);
  }
  return periods;
}

int64_t DateTimeToUnixSeconds(double date_time, int32_t bias_minutes) {
  // A negative bias means local time is ahead of UTC: bias -60 with 25569.5 (noon, 1 Jan 1970)
  // gives (0.5 - 60/1440) * 86400 = 39600 seconds.
  const double offset_days = -static_cast<double>(bias_minutes) / 1440.0;
  const double seconds = (date_time - unix_epoch_date_time - offset_days) * 86400.0;
  // nearbyint rounds halves to even in the default rounding mode.
  return static_cast<int64_t>(std::nearbyint(seconds));
}

double LocalNow() {
  // clock_gettime supplies the nanoseconds that become the fraction of a second; localtime_r fills
  // the civil fields without shared static storage.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  const int64_t days =
      days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday));
  const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                         static_cast<double>(now.tv_nsec) / 1e9;
  // Adding 25569 moves the day count from 1970 to 30 Dec 1899.
  return static_cast<double>(days) + unix_epoch_date_time + seconds / 86400.0;
}

int32_t StandardTimeZoneBias() {
  // tzset loads the zone from the environment so timezone is current.
  tzset();
  // timezone: seconds west of UTC outside daylight saving time.
  return static_cast<int32_t>(timezone / 60);
}

void FeedExtOptions(RIveruzUVazud &engine, const std::string &text) {
  for (const auto &[name, value] : SplitOptionLines(text))
    engine.set_option(name, value);
}

void ApplyInputOptions(RIveruzUVazud &engine, const TInputOptions &options) {
  FeedExtOptions(engine, options.ExtOptions);
  engine.set_input_format(options.FileFormat);
  // Widening before multiplying keeps a start such as 3000000 ms from overflowing int32 on its way
  // to 3000000000 microseconds.
  if (options.StartTime > 0) engine.set_start_time(int64_t{options.StartTime} * 1000);
  if (options.ProgramID >= 0) engine.set_program_id(options.ProgramID);
}

void ApplyOutputOptions(RIveruzUVazud &engine, const TOutputOptions &options) {
  // ExtOptions reach the engine before any field, so every helper below runs after them.
  FeedExtOptions(engine, options.ExtOptions);
  apply_container(engine, options);
  apply_audio(engine, options);
  apply_video_format(engine, options);
  apply_geometry(engine, options);
  apply_video_rates(engine, options);
  apply_subtitles_and_time(engine, options);
  apply_metadata(engine, options);
}

void ApplyTargetPreset(RIveruzUVazud &engine, const TOutputOptions &options) {
  static const char *const types[] = {"vcd", "svcd", "dvd"};
  // Types outside 1 to 3 apply no preset. TargetType 3 with TargetNorm 0 and TargetDefaultNorm 2
  // gives ("dvd", "auto", "ntsc").
  if (options.TargetType < 1 || options.TargetType > 3) return;
  const char *norm = options.TargetNorm == 1 ? "pal" : options.TargetNorm == 2 ? "ntsc" : "auto";
  const char *fallback = options.TargetDefaultNorm == 1 ? "pal" : "ntsc";
  engine.apply_target(types[options.TargetType - 1], norm, fallback);
}

} // namespace tavelo
