/*
 * Decides whether an option name from the command line is known, checking in order the engine's
 * own table, the library classes and the resampler, and finally, for a name led by "a", "v" or
 * "s", the codec class with that letter dropped. first_unknown_option splits each NAME=VALUE text
 * with SplitOptionLines and stops at the first name that none of these checks knows.
 */
#include "option_names.h"

#include "component/task_options.h"
#include "engine/av_ptr.h"
#include "engine/options.h"

#include <algorithm>

namespace tavelo::cli {
namespace {

bool in_engine_table(const std::string &name) {
  const auto names = option_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An option of the class or of any class below it.
bool found_on_class(const AVClass *cls, const std::string &name) {
  // AV_OPT_SEARCH_FAKE_OBJ searches a class with no object behind it, and AV_OPT_SEARCH_CHILDREN
  // takes in the child classes that hold private options. A null class finds nothing.
  return cls && lav::av_opt_find2(&cls, name.c_str(), nullptr, 0,
                                  AV_OPT_SEARCH_FAKE_OBJ | AV_OPT_SEARCH_CHILDREN, nullptr);
}

// The resampler's options, read from a context of its own: its class is
// reached through an object.
bool found_on_resampler(const std::string &name) {
  SwrContext *raw = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  // Any valid layout, format and rate would serve, since the context exists only to be searched.
  // If it cannot be allocated, the name counts as unknown here.
  if (lav::swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, 44100, &stereo, AV_SAMPLE_FMT_S16,
                               44100, 0, nullptr) < 0)
    return false;
  SwrPtr resampler(raw);
  return resampler && lav::av_opt_find2(resampler.get(), name.c_str(), nullptr, 0, 0, nullptr);
}

bool library_option(const std::string &name) {
  return found_on_class(lav::avcodec_get_class(), name) ||
         found_on_class(lav::avformat_get_class(), name) ||
         found_on_class(lav::sws_get_class(), name) || found_on_resampler(name);
}

bool stream_type_prefix(char c) { return c == 'a' || c == 'v' || c == 's'; }

} // namespace

bool known_option_name(const std::string &name) {
  if (name.empty()) return false;
  if (in_engine_table(name) || library_option(name)) return true;
  // "vb" is looked up as "b". A lone "v" is never cut down to an empty name.
  return name.size() > 1 && stream_type_prefix(name.front()) &&
         found_on_class(lav::avcodec_get_class(), name.substr(1));
}

std::optional<std::string> first_unknown_option(const std::vector<std::string> &lines) {
  for (const std::string &line : lines)
    for (const auto &[name, value] : SplitOptionLines(line))
      if (!known_option_name(name)) return name;
  return std::nullopt;
}

} // namespace tavelo::cli
