// What an output file keeps of its inputs' description: the global tags
// (title, artist, album, ...) and the chapters of the first input, moved to
// the output's time line. Runs when the sources are chosen, before the
// headers are written: each muxer turns the generic keys into its own (ID3v2,
// RIFF INFO, Matroska tags, QuickTime user data) and drops what it cannot hold.
#include "engine/engine.h"

#include "engine/text_format.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace tavelo {
namespace {

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_text(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_text(text.substr(0, prefix.size()), prefix);
}

// Tags that tell how the input file was made or stored rather than what it
// holds; on a new file they would be wrong. The muxers write their own.
bool is_technical_tag(std::string_view key) {
  static constexpr std::string_view names[] = {
      "encoder",  "software",     "major_brand", "minor_version", "compatible_brands", "duration",
      "timecode", "handler_name", "vendor_id",   "tlen",          "itunsmpb",          "itunnorm"};
  static constexpr std::string_view prefixes[] = {"_", "id3v2_priv."};
  return key.empty() ||
         std::any_of(std::begin(names), std::end(names),
                     [key](std::string_view name) { return same_text(key, name); }) ||
         std::any_of(std::begin(prefixes), std::end(prefixes),
                     [key](std::string_view prefix) { return starts_with_text(key, prefix); });
}

struct ChapterDeleter {
  void operator()(AVChapter *chapter) const {
    lav::av_dict_free(&chapter->metadata);
    lav::av_free(chapter);
  }
};
using ChapterPtr = std::unique_ptr<AVChapter, ChapterDeleter>;

// Where the output's time line lies on the input's, in microseconds: output
// time = input time + offset, cut at limit (no limit: the largest value).
struct TimeWindow {
  int64_t offset = 0;
  int64_t limit = std::numeric_limits<int64_t>::max();
};

int64_t chapter_time(int64_t microseconds, AVRational time_base) {
  return lav::av_rescale_q(microseconds, AV_TIME_BASE_Q, time_base);
}

// time + shift, held within the range of the type (a damaged file may give
// any time).
int64_t shifted(int64_t time, int64_t shift) {
  constexpr int64_t most = std::numeric_limits<int64_t>::max();
  constexpr int64_t least = std::numeric_limits<int64_t>::min();
  if (shift > 0 && time > most - shift) return most;
  if (shift < 0 && time < least - shift) return least;
  return time + shift;
}

// The chapter on the output's time line, or nullptr when none of it is left.
// A chapter without a valid end is a mark at its start.
ChapterPtr placed_chapter(const AVChapter &in, const TimeWindow &window) {
  const AVRational base = in.time_base;
  if (base.num <= 0 || base.den <= 0 || in.start == AV_NOPTS_VALUE) return nullptr;
  const int64_t shift = chapter_time(window.offset, base);
  const int64_t start = shifted(in.start, shift);
  int64_t end = in.end == AV_NOPTS_VALUE || in.end < in.start ? start : shifted(in.end, shift);
  if (start < 0 && end <= 0) return nullptr;
  if (window.limit != std::numeric_limits<int64_t>::max()) {
    const int64_t limit = chapter_time(window.limit, base);
    if (start >= limit) return nullptr;
    end = std::min(end, limit);
  }
  ChapterPtr out(static_cast<AVChapter *>(lav::av_mallocz(sizeof(AVChapter))));
  if (!out || lav::av_dict_copy(&out->metadata, in.metadata, 0) < 0)
    throw FFMpegException("Could not copy a chapter: out of memory");
  out->id = in.id;
  out->time_base = base;
  out->start = std::max<int64_t>(start, 0);
  out->end = end;
  return out;
}

// Where time 0 of the file's chapters lies on its time stamps. The chapters
// of an MP3 file (ID3v2) count from the first sample played, and its start
// time is the encoder's delay that the decoder skips; elsewhere chapters and
// packets share their time line.
int64_t chapter_origin(const AVFormatContext *ic) {
  const bool from_first_sample = std::string_view(ic->iformat->name) == "mp3";
  return from_first_sample && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
}

// The file takes the chapters and frees them with itself.
void add_chapters(AVFormatContext *oc, std::vector<ChapterPtr> &chapters) {
  if (chapters.empty()) return;
  const size_t count = oc->nb_chapters + chapters.size();
  if (count > std::numeric_limits<unsigned>::max() / sizeof(AVChapter *))
    throw FFMpegException("Too many chapters");
  void *grown = lav::av_realloc(oc->chapters, count * sizeof(AVChapter *));
  if (!grown) throw FFMpegException("Could not add the chapters: out of memory");
  oc->chapters = static_cast<AVChapter **>(grown);
  for (ChapterPtr &chapter : chapters)
    oc->chapters[oc->nb_chapters++] = chapter.release();
  chapters.clear();
}

} // namespace

// Each map gives its output the tags of its input; with several maps to one
// output the first to give a tag wins.
void RIveruzUVazud::apply_meta_data_maps() {
  for (int i = 0; i < meta_data_map_count; ++i) {
    const MetaDataMapEntry &map = meta_data_maps[i];
    if (map.out_file < 0 || map.out_file >= output_file_count)
      throw FFMpegException(text_format("Invalid output file index %d map_meta_data(%d,%d)",
                                        map.out_file, map.out_file, map.in_file_of_map));
    if (map.in_file_of_map < 0 || map.in_file_of_map >= input_file_count)
      throw FFMpegException(text_format("Invalid input file index %d map_meta_data(%d,%d)",
                                        map.in_file_of_map, map.out_file, map.in_file_of_map));
    copy_global_tags(input_files[map.in_file_of_map].get(), output_files[map.out_file].get());
  }
}

// Every plain tag of the input that the output does not have yet: a field the
// user set (title, artist, timestamp, ...) is already there and stays.
void RIveruzUVazud::copy_global_tags(const AVFormatContext *in, AVFormatContext *out) {
  if (!in || !out) return;
  for (const AVDictionaryEntry *e = nullptr;
       (e = lav::av_dict_get(in->metadata, "", e, AV_DICT_IGNORE_SUFFIX));) {
    if (is_technical_tag(e->key) || e->value[0] == '\0') continue;
    if (lav::av_dict_set(&out->metadata, e->key, e->value, AV_DICT_DONT_OVERWRITE) < 0)
      throw FFMpegException(std::string("Could not copy the tag ") + e->key);
  }
}

// The first input's chapters, moved as its time stamps are (start time, ss,
// itsoffset) and cut at the recording time. A file that has chapters keeps
// its own; a muxer that cannot store chapters ignores them.
void RIveruzUVazud::copy_chapters(AVFormatContext *oc) const {
  const AVFormatContext *ic = input_file_count > 0 ? input_files[0].get() : nullptr;
  if (!ic || !oc || oc->nb_chapters > 0) return;
  const TimeWindow window{shifted(input_ts_offsets[0], chapter_origin(ic)),
                          settings.output.recording_time};
  std::vector<ChapterPtr> chapters;
  for (unsigned i = 0; i < ic->nb_chapters; ++i)
    if (ChapterPtr chapter = placed_chapter(*ic->chapters[i], window))
      chapters.push_back(std::move(chapter));
  add_chapters(oc, chapters);
}

} // namespace tavelo
