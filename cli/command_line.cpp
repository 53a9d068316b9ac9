/*
 * Parses the converter's command line with CLI11 into Settings. Each choice is first kept as text
 * in ChoiceTexts and checked by a validator that looks it up among the preset captions. Only after
 * a successful parse does fill_choices turn the texts into indexes and values in OutputChoices.
 * parse_command_line then handles --list-formats and rejects inputs given together with --resume,
 * as well as an empty input list, and returns the settings with an exit code. input_ext_options
 * and output_ext_options join the engine option lines into the records' ExtOptions text.
 */
#include "command_line.h"

#include "printable.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>

namespace tavelo::cli {
namespace {

using presets::FindCaption;

std::string lower(std::string text) {
  // Only ASCII letters change; other bytes, including those of multibyte characters, pass through
  // unchanged.
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string joined(const std::vector<std::string> &captions) {
  std::string out;
  for (const std::string &caption : captions)
    out += (out.empty() ? "" : ", ") + lower(caption);
  return out;
}

// The index of a value among a choice's captions, or -1.
using Lookup = std::function<int(const std::string &)>;

Lookup captions_of(const std::vector<std::string> &captions) {
  return [&captions](const std::string &text) { return FindCaption(captions, text); };
}

int channel_index(const std::string &text) {
  // "1" and "2" map straight to indexes 1 and 2 of the channel captions; any other text is looked
  // up by caption.
  if (text == "1" || text == "2") return text[0] - '0';
  return FindCaption(presets::channel_captions(), text);
}

int format_index(const std::string &text) {
  auto format = presets::FindAnyFormat(text);
  // A format's enum value serves as its index, so the same number is used for validation and by
  // fill_choices.
  return format ? static_cast<int>(*format) : -1;
}

// A frame size by name or in the list, or any WIDTHxHEIGHT of even numbers.
int frame_size_index(const std::string &text) {
  const int listed = presets::FindFrameSize(text);
  if (listed >= 0) return listed;
  // A WIDTHxHEIGHT size that is not listed still validates, as index 0; fill_choices then keeps
  // its text as a custom size.
  return presets::ParseFrameSize(text) ? 0 : -1;
}

CLI::Validator one_of(Lookup lookup, const std::string &what) {
  return CLI::Validator(
      [lookup, what](std::string &text) {
        // In CLI11 an empty string from a validator means the value is accepted; anything else is
        // the error shown.
        return lookup(text) >= 0 ? std::string() : "unknown " + what + " '" + text + "'";
      },
      "", what);
}

CLI::Validator engine_option() {
  return CLI::Validator(
      [](std::string &text) {
        // One pair per line, because the lines are joined with newlines into ExtOptions, and a
        // line break inside a value would make two options.
        if (text.empty() || text.find_first_of("\r\n") != std::string::npos)
          return std::string("an engine option is one name=value pair on one line");
        return std::string();
      },
      "", "engine option");
}

// The texts of the choices as given on the command line.
struct ChoiceTexts {
  // These defaults show in the help through capture_default_str, and stay in place when an option
  // is not given.
  std::string format = "ipod", norm = "auto", channels = "auto", rate = "auto", size = "auto";
  std::string fps = "auto", aspect = "auto", vcodec = "auto", acodec = "auto";
  std::string subtitles = "keep", loudness = "off";
  // Empty optionals mean the option was not given, which fill_choices turns into the format's own
  // setting.
  std::optional<int> video_kbits, audio_kbits, volume, quality;
  std::string log_level = "quiet";
  bool list_formats = false;
};

// One choice: its option names, what it chooses, its captions and how they
// are looked up.
void add_choice(CLI::App &app, const std::string &names, std::string &text, const std::string &what,
                const std::vector<std::string> &captions, Lookup lookup) {
  // The help text of each choice ends with its accepted captions, lower-cased.
  app.add_option(names, text, what + ": " + joined(captions))
      ->check(one_of(std::move(lookup), what))
      ->type_name("NAME")
      ->capture_default_str();
}

void add_choices(CLI::App &app, ChoiceTexts &texts) {
  using namespace presets;
  add_choice(app, "-f,--format", texts.format, "output format", all_format_names(), format_index);
  add_choice(app, "--norm", texts.norm, "TV norm of vcd, svcd and dvd", norm_captions(),
             captions_of(norm_captions()));
  add_choice(app, "--channels", texts.channels, "audio channels (or 1, 2)", channel_captions(),
             channel_index);
  add_choice(app, "--rate", texts.rate, "audio sample rate in Hz", wide_sample_rate_captions(),
             captions_of(wide_sample_rate_captions()));
  app.add_option("--size", texts.size,
                 "video frame size, by name (see --list-formats) or as WIDTHxHEIGHT of even "
                 "numbers")
      ->check(one_of(frame_size_index, "frame size"))
      ->type_name("SIZE")
      ->capture_default_str();
  add_choice(app, "--fps", texts.fps, "video frame rate", wide_frame_rate_captions(),
             captions_of(wide_frame_rate_captions()));
  add_choice(app, "--aspect", texts.aspect, "display aspect ratio", aspect_captions(),
             captions_of(aspect_captions()));
  add_choice(app, "--vcodec", texts.vcodec,
             "video encoder (a format that does not take it gets the nearest one it takes)",
             video_encoder_captions(), captions_of(video_encoder_captions()));
  add_choice(app, "--acodec", texts.acodec,
             "audio encoder (a format that does not take it gets the nearest one it takes)",
             audio_encoder_captions(), captions_of(audio_encoder_captions()));
  app.add_option("--vb", texts.video_kbits, "video bit rate in kbit/s")
      ->check(CLI::Range(1, 2147483))
      ->type_name("KBITS");
  app.add_option("--ab", texts.audio_kbits, "audio bit rate in kbit/s")
      ->check(CLI::Range(1, 2147483))
      ->type_name("KBITS");
  app.add_option("--volume", texts.volume, "audio volume, 256 = unchanged")
      ->check(CLI::Range(0, 65536))
      ->type_name("N");
  app.add_option("--quality", texts.quality,
                 "quality of h264, h265 (0-51), webm and av1 (0-63); lower is better; the "
                 "format's own by default")
      ->check(CLI::Range(0, 63))
      ->type_name("N");
  add_choice(app, "--subtitles", texts.subtitles,
             "subtitles of today's formats (h264 ... remux-mp4): keep or leave out",
             subtitle_names(), captions_of(subtitle_names()));
  add_choice(app, "--loudness", texts.loudness,
             "bring the sound to a loudness: off, ebu (-23 LUFS), streaming (-14 LUFS); peaks "
             "under -1 dBTP",
             loudness_names(), captions_of(loudness_names()));
}

void add_settings(CLI::App &app, Settings &settings, ChoiceTexts &texts) {
  app.add_option("-o,--output-dir", settings.output_dir,
                 "write the outputs into DIR (created when missing) instead of next to "
                 "each input")
      ->type_name("DIR");
  // Each takes exactly one NAME=VALUE: the words after it are files.
  app.add_option("--option", settings.output_options,
                 "engine option for each output file, repeatable (output record's ExtOptions)")
      ->check(engine_option())
      ->allow_extra_args(false)
      ->type_name("NAME=VALUE");
  app.add_option("--input-option", settings.input_options,
                 "engine option for each input file, repeatable (input record's ExtOptions)")
      ->check(engine_option())
      ->allow_extra_args(false)
      ->type_name("NAME=VALUE");
  app.add_option("--threads", settings.threads, "codec threads per file; 0 = automatic")
      ->check(CLI::Range(0, 1024))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("-j,--jobs", settings.jobs, "files converted at the same time")
      ->check(CLI::Range(1, 64))
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--log-level", texts.log_level, "engine log lines on stderr")
      ->check(CLI::IsMember({"quiet", "error", "info", "debug", "all"}, CLI::ignore_case))
      ->type_name("LEVEL")
      ->capture_default_str();
  app.add_flag("--demo", settings.demo,
               "write a short generated clip (tavelo-demo.avi, in the output folder or the "
               "current one) and convert it too");
  app.add_flag("--url", settings.urls,
               "take every FILE as a network address (http, https, rtsp ...); the outputs go "
               "to the output folder or the current one. Without it every FILE is a local file, "
               "whatever its name looks like");
  auto *journal = app.add_option("--journal", settings.journal,
                                 "record the batch in the journal FILE (a new file), so that "
                                 "--resume can finish it after a crash or a kill")
                      ->type_name("FILE");
  app.add_option("--resume", settings.resume,
                 "finish the batch recorded in the journal FILE with the choices recorded "
                 "there: files done are skipped; files that were converting (their partial "
                 "outputs are removed), failed, stopped or not started are converted again, "
                 "under the names they had")
      ->type_name("FILE")
      ->excludes(journal);
  app.add_flag("--list-formats", texts.list_formats,
               "list the output formats with their file suffixes and the frame sizes");
  // A positional option: every word not taken by another option is an input file.
  app.add_option("FILE", settings.files, "input files")->type_name("FILE");
}

// Unknown text falls back to index 0. A rate from the wide list that sample_rate_captions lacks
// thus gets index 0 and is carried by sample_rate_hz instead.
int index_of(Lookup lookup, const std::string &text) { return std::max(0, lookup(text)); }

void fill_choices(const ChoiceTexts &texts, presets::OutputChoices &choices) {
  using namespace presets;
  choices.format = static_cast<Format>(format_index(texts.format));
  choices.norm = index_of(captions_of(norm_captions()), texts.norm);
  choices.audio_channels = index_of(channel_index, texts.channels);
  choices.sample_rate = index_of(captions_of(sample_rate_captions()), texts.rate);
  // Any rate other than auto is also kept in Hz; std::stoi reads its leading digits, so "44100"
  // gives 44100.
  if (lower(texts.rate) != "auto") choices.sample_rate_hz = std::stoi(texts.rate);
  choices.frame_size = index_of(presets::FindFrameSize, texts.size);
  // A size outside the list, such as 642x362, keeps index 0 and its text as custom_frame_size.
  if (presets::FindFrameSize(texts.size) < 0) choices.custom_frame_size = texts.size;
  choices.frame_rate = index_of(captions_of(frame_rate_captions()), texts.fps);
  // Any frame rate other than auto is also kept as text, much as the sample rate is kept in Hz.
  if (lower(texts.fps) != "auto") choices.frame_rate_text = texts.fps;
  // -1 stands for the format's own quality.
  choices.quality = texts.quality.value_or(-1);
  choices.subtitles =
      static_cast<SubtitleChoice>(index_of(captions_of(subtitle_names()), texts.subtitles));
  choices.loudness =
      static_cast<LoudnessChoice>(index_of(captions_of(loudness_names()), texts.loudness));
  choices.aspect = index_of(captions_of(aspect_captions()), texts.aspect);
  choices.video_encoder = index_of(captions_of(video_encoder_captions()), texts.vcodec);
  choices.audio_encoder = index_of(captions_of(audio_encoder_captions()), texts.acodec);
  choices.set_video_bit_rate = texts.video_kbits.has_value();
  if (texts.video_kbits) choices.video_bit_rate_text = std::to_string(*texts.video_kbits);
  choices.set_audio_bit_rate = texts.audio_kbits.has_value();
  if (texts.audio_kbits) choices.audio_bit_rate_text = std::to_string(*texts.audio_kbits);
  choices.adjust_volume = texts.volume.has_value();
  if (texts.volume) choices.volume_text = std::to_string(*texts.volume);
}

TLogLevel log_level_of(const std::string &text) {
  // The position in this list is cast to TLogLevel, so the order must match that enum: "info"
  // gives 2.
  static const char *const names[] = {"quiet", "error", "info", "debug", "all"};
  for (int i = 0; i < 5; ++i)
    if (lower(text) == names[i]) return static_cast<TLogLevel>(i);
  // IsMember has already limited the text to these names, so quiet is only a fallback.
  return llQuiet;
}

void print_formats(const presets::OutputChoices &choices) {
  std::printf("Output formats (name, output name suffix):\n");
  for (int i = 0; i < presets::all_format_count; ++i) {
    const auto format = static_cast<presets::Format>(i);
    // The suffix can depend on the chosen norm, so listing after fill_choices reflects --norm.
    const std::string suffix = presets::OutputSuffix(format, choices.norm);
    if (presets::IsAudioOnly(format))
      std::printf("  %-5s %-16saudio only\n", presets::FormatName(format).c_str(), suffix.c_str());
    else
      std::printf("  %-5s %s\n", presets::FormatName(format).c_str(), suffix.c_str());
  }
  std::printf("Frame sizes:\n");
  for (const std::string &item : presets::frame_size_items())
    std::printf("  %s\n", item.c_str());
}

const char *const description =
    "Converts audio and video files with the format presets of the Tavelo window. Each FILE\n"
    "is written next to itself (or into --output-dir) as NAME_(new)SUFFIX, where the suffix\n"
    "comes from the format (clip_(new)_ipod.mp4, clip_(new)_dvd_pal.mpg, clip_(new).mp3);\n"
    "when that name is taken, NAME_(new_1)SUFFIX, NAME_(new_2)SUFFIX ... A choice left on\n"
    "auto keeps the input's property or the format's default; a format's preset replaces\n"
    "the choices it names (3gp is always mono 8000 Hz at 128x96, for example).";

const char *const footer =
    "Ctrl-C (or SIGTERM, SIGHUP) stops the conversions: outputs written so far are finished\n"
    "and kept; a second one ends the program at once.\n"
    "Exit status: 0 every file converted, 1 a file failed, 2 bad command line, 130 stopped.";

// The reason a command line is wrong, which may quote what was typed, on
// one line.
std::string failure_message(const CLI::App *, const CLI::Error &error) {
  // The error text goes through printable_name because it may quote what was typed.
  return printable_name(error.what()) + "\nRun with --help for more information.\n";
}

} // namespace

ParsedCommandLine parse_command_line(int argc, char **argv) {
  CLI::App app(description, "tavelo-cli");
  app.footer(footer);
  app.failure_message(failure_message);
  app.set_version_flag("--version", "Tavelo v1.2.0");
  app.get_formatter()->column_width(30);
  Settings settings;
  ChoiceTexts texts;
  add_choices(app, texts);
  add_settings(app, settings, texts);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // app.exit prints the help, the version or the error; it returns 0 for --help and --version,
    // which end the run as done, while a real error gives exit_usage.
    const int code = app.exit(error);
    return {std::nullopt, code == 0 ? exit_done : exit_usage};
  }
  // Choices are filled only after a successful parse, so each text given has passed its validator.
  fill_choices(texts, settings.choices);
  settings.log_level = log_level_of(texts.log_level);
  if (texts.list_formats) {
    print_formats(settings.choices);
    return {std::nullopt, exit_done};
  }
  // --resume takes its files from the journal, so inputs or --demo next to it are a usage error.
  if (!settings.resume.empty() && (!settings.files.empty() || settings.demo)) {
    std::fprintf(stderr, "tavelo-cli: --resume takes its files from the journal, not from the "
                         "command line\nRun with --help for more information.\n");
    return {std::nullopt, exit_usage};
  }
  // A run needs at least one input file, --demo or --resume.
  if (settings.files.empty() && !settings.demo && settings.resume.empty()) {
    std::fprintf(stderr, "tavelo-cli: no input file\nRun with --help for more information.\n");
    return {std::nullopt, exit_usage};
  }
  return {std::move(settings), exit_done};
}

std::string input_ext_options(const Settings &settings) {
  // threads always comes first, even as 0, and each user line follows on its own line: threads 4
  // with "a=1" gives "threads=4\na=1".
  std::string text = "threads=" + std::to_string(settings.threads);
  for (const std::string &line : settings.input_options)
    text += "\n" + line;
  return text;
}

std::string output_ext_options(const Settings &settings) {
  std::string text;
  for (const std::string &line : settings.output_options)
    text += (text.empty() ? "" : "\n") + line;
  return text;
}

} // namespace tavelo::cli
