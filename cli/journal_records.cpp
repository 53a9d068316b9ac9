/*
 * Converts a file's output choices to and from the NAME=VALUE text a journal stores, and uses it
 * to start or resume a journaled batch. Three tables of member pointers drive both choices_text
 * and choices_from_text, so each field is written and read under the same name. start_journal
 * records the planned files as jobs and copies the jobs' ids back into the files. resume_journal
 * marks unfinished jobs as interrupted, then plan_resumed counts finished jobs as skipped, deletes
 * leftover partial outputs and rebuilds planned files from the stored choices. Jobs whose choices
 * cannot be read are marked failed.
 */
#include "journal_records.h"

#include "printable.h"

#include "component/task_options.h"
#include "engine/output_target.h"

#include <cstdio>
#include <filesystem>
#include <map>

namespace tavelo::cli {
namespace {

// The choices that are whole numbers (indexes into their captions) and
// their fields.
struct NumberField {
  const char *name;
  // A pointer to a member lets one loop read or write each field by its name.
  int presets::OutputChoices::*field;
};
constexpr NumberField number_fields[] = {
    {"norm", &presets::OutputChoices::norm},
    {"audio_channels", &presets::OutputChoices::audio_channels},
    {"sample_rate", &presets::OutputChoices::sample_rate},
    {"frame_size", &presets::OutputChoices::frame_size},
    {"frame_rate", &presets::OutputChoices::frame_rate},
    {"aspect", &presets::OutputChoices::aspect},
    {"audio_encoder", &presets::OutputChoices::audio_encoder},
    {"video_encoder", &presets::OutputChoices::video_encoder},
    {"sample_rate_hz", &presets::OutputChoices::sample_rate_hz},
    {"quality", &presets::OutputChoices::quality},
};

// The choices kept as texts (empty: not set).
struct TextField {
  const char *name;
  std::string presets::OutputChoices::*field;
};
constexpr TextField text_fields[] = {
    {"frame_rate_text", &presets::OutputChoices::frame_rate_text},
    {"custom_frame_size", &presets::OutputChoices::custom_frame_size},
};

// A switch and the text it turns on.
struct SwitchedText {
  const char *name;
  bool presets::OutputChoices::*on;
  std::string presets::OutputChoices::*text;
};
constexpr SwitchedText switched_texts[] = {
    {"volume", &presets::OutputChoices::adjust_volume, &presets::OutputChoices::volume_text},
    {"video_bit_rate", &presets::OutputChoices::set_video_bit_rate,
     &presets::OutputChoices::video_bit_rate_text},
    {"audio_bit_rate", &presets::OutputChoices::set_audio_bit_rate,
     &presets::OutputChoices::audio_bit_rate_text},
};

// The whole text must be a number: "12" gives 12, while "12x", "" or an out-of-range value (on
// which stoi throws) give nullopt.
std::optional<int> number_of(const std::string &text) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception &) {
  }
  return std::nullopt;
}

namespace fs = std::filesystem;

queue::Job job_of(const PlannedFile &file) {
  queue::Job job;
  job.input = file.input;
  job.choices = choices_text(file.choices, file.url, file.output_folder);
  job.input_options = file.input_options;
  job.output_options = file.output_options;
  return job;
}

// The text goes through printable_name and is then written to stderr after the program's prefix.
void print_error(const std::string &text) {
  std::fprintf(stderr, "tavelo-cli: %s\n", printable_name(text).c_str());
}

bool regular_file(const std::string &name) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a file does not count; with an error code,
  // a missing name gives false instead of throwing.
  return !name.empty() && fs::is_regular_file(fs::symlink_status(name, ec));
}

// The kill came after the output was renamed and before the journal heard.
bool published_before_the_end(const queue::Job &job) {
  // Requires the output under its final name and no partial file left beside it.
  return job.state == queue::JobState::interrupted && regular_file(job.output) &&
         !fs::exists(fs::symlink_status(partial_name_of(job.output)));
}

void remove_partial_output(const queue::Job &job) {
  // An empty output means the job never got an output name, so there is nothing to remove.
  if (job.output.empty() || !regular_file(partial_name_of(job.output))) return;
  std::error_code ec;
  fs::remove(partial_name_of(job.output), ec);
}

// Reads the files the journal has still to convert; false when none can.
void plan_resumed(queue::Journal &journal, std::vector<PlannedFile> &files, int &skipped) {
  for (const queue::Job &job : journal.jobs()) {
    // A published output is recorded as done, with its size, or -1 when the size cannot be read,
    // and is counted as skipped rather than converted again.
    if (job.state == queue::JobState::done || published_before_the_end(job)) {
      if (job.state != queue::JobState::done) {
        std::error_code ec;
        const auto size = fs::file_size(job.output, ec);
        journal.mark_ended(job.id, queue::JobState::done, "", ec ? -1 : int64_t(size));
      }
      ++skipped;
      continue;
    }
    remove_partial_output(job);
    // Choices, url and output folder start empty and are filled by choices_from_text; the job's
    // earlier output name and id are carried over.
    PlannedFile file{job.input,          {},         false,  job.input_options,
                     job.output_options, job.output, job.id, ""};
    // Jobs whose stored choices cannot be parsed are marked failed and left out of the batch.
    if (choices_from_text(job.choices, file.choices, file.url, file.output_folder))
      files.push_back(std::move(file));
    else
      journal.mark_ended(job.id, queue::JobState::failed,
                         "the journal's output choices cannot be read", -1);
  }
}

} // namespace

std::unique_ptr<queue::Journal> start_journal(const std::string &path,
                                              std::vector<PlannedFile> &files) {
  std::error_code ec;
  // symlink_status makes even a dangling link at the path count as existing, so a journal is never
  // created over it.
  if (fs::exists(fs::symlink_status(path, ec))) {
    print_error("the journal '" + path +
                "' exists already: finish its batch with --resume, or give a new name");
    return nullptr;
  }
  try {
    auto journal = std::make_unique<queue::Journal>(path);
    std::vector<queue::Job> jobs;
    for (const PlannedFile &file : files)
      jobs.push_back(job_of(file));
    journal->add(jobs);
    // add gave the jobs their ids, in the same order as files, so index i pairs each file with its
    // job.
    for (std::size_t i = 0; i < files.size(); ++i)
      files[i].journal_id = jobs[i].id;
    return journal;
  } catch (const queue::JournalError &error) {
    print_error(error.what());
    return nullptr;
  }
}

std::unique_ptr<queue::Journal> resume_journal(const std::string &path,
                                               std::vector<PlannedFile> &files) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    print_error("no journal '" + path + "'");
    return nullptr;
  }
  try {
    auto journal = std::make_unique<queue::Journal>(path);
    // Jobs that a killed run left converting become interrupted first, which is the state
    // published_before_the_end tests.
    journal->mark_interrupted();
    int skipped = 0;
    plan_resumed(*journal, files, skipped);
    std::printf("Resuming the batch of %s: %d file%s done earlier, %zu to convert\n",
                printable_name(path).c_str(), skipped, skipped == 1 ? "" : "s", files.size());
    return journal;
  } catch (const queue::JournalError &error) {
    print_error(error.what());
    return nullptr;
  }
}

// Switched texts are written only when on: "volume=300" or nothing.
std::string choices_text(const presets::OutputChoices &choices, bool url,
                         const std::string &output_folder) {
  std::string text = "format=" + presets::FormatName(choices.format);
  for (const NumberField &number : number_fields)
    text += std::string("\n") + number.name + "=" + std::to_string(choices.*number.field);
  for (const SwitchedText &item : switched_texts)
    if (choices.*item.on) text += std::string("\n") + item.name + "=" + choices.*item.text;
  for (const TextField &item : text_fields)
    if (!(choices.*item.field).empty())
      text += std::string("\n") + item.name + "=" + choices.*item.field;
  text += "\nsubtitles=" + std::to_string(static_cast<int>(choices.subtitles));
  text += "\nloudness=" + std::to_string(static_cast<int>(choices.loudness));
  if (!output_folder.empty()) text += "\noutput_folder=" + output_folder;
  return text + "\nurl=" + (url ? "1" : "0");
}

// Later duplicate names win. An unknown or missing format, or a number field that does not parse
// or is below -1, gives false. A missing number field keeps its default.
bool choices_from_text(const std::string &text, presets::OutputChoices &choices, bool &url,
                       std::string &output_folder) {
  std::map<std::string, std::string> values;
  for (const auto &[name, value] : SplitOptionLines(text))
    values[name] = value;
  const auto format = presets::FindAnyFormat(values["format"]);
  if (!format) return false;
  choices = {};
  choices.format = *format;
  for (const NumberField &number : number_fields) {
    const auto found = values.find(number.name);
    if (found == values.end()) continue; // a choice the journal's writer did not have
    const auto value = number_of(found->second);
    if (!value || *value < -1) return false;
    choices.*number.field = *value;
  }
  for (const TextField &item : text_fields)
    choices.*item.field = values[item.name];
  const auto subtitles = number_of(values["subtitles"]);
  // Out-of-range or unreadable subtitle and loudness values leave the defaults without failing.
  if (subtitles && *subtitles >= 0 && *subtitles <= 1)
    choices.subtitles = static_cast<presets::SubtitleChoice>(*subtitles);
  const auto loudness = number_of(values["loudness"]);
  if (loudness && *loudness >= 0 && *loudness <= 2)
    choices.loudness = static_cast<presets::LoudnessChoice>(*loudness);
  for (const SwitchedText &item : switched_texts) {
    const auto found = values.find(item.name);
    // A switch is on exactly when its name is present, so "volume=300" turns volume adjustment on
    // with text "300".
    choices.*item.on = found != values.end();
    if (choices.*item.on) choices.*item.text = found->second;
  }
  // Only the exact value "1" means a network address.
  url = values["url"] == "1";
  output_folder = values["output_folder"];
  return true;
}

} // namespace tavelo::cli
