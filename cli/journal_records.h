// What the journal keeps of a file's output choices: NAME=VALUE lines, read
// back into the same choices when a batch is resumed.
#pragma once

#include "batch.h"
#include "presets/presets.h"
#include "queue/journal.h"

#include <memory>
#include <string>
#include <vector>

namespace tavelo::cli {

std::string choices_text(const presets::OutputChoices &choices, bool url,
                         const std::string &output_folder);
// False when a line is missing or its value is not one the choices take.
bool choices_from_text(const std::string &text, presets::OutputChoices &choices, bool &url,
                       std::string &output_folder);

// Creates the journal (refused when the file exists) and records the files
// in it, waiting, setting their journal ids. Null after printing why not.
std::unique_ptr<queue::Journal> start_journal(const std::string &path,
                                              std::vector<PlannedFile> &files);

// Opens a journal to finish its batch: what was converting is interrupted;
// the files to convert again, with the partial outputs of earlier runs
// removed, go into `files`. A file that was converting and whose output got
// its final name before the program died is done. Null after printing why.
std::unique_ptr<queue::Journal> resume_journal(const std::string &path,
                                               std::vector<PlannedFile> &files);

} // namespace tavelo::cli
