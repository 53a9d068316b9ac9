// The records through which an application describes the input and the
// outputs of a task, and their translation into the engine's options.
#pragma once

#include "engine/hooks.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavelo {

class RIveruzUVazud;

// A colour: 0x00BBGGRR (red in the low byte), or a system colour
// (clSystemColor | index), which ColorToRGB resolves to a fixed value.
using TColor = int32_t;
inline constexpr TColor clSystemColor = static_cast<TColor>(0xFF000000);
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clWindow = clSystemColor | 5;
inline constexpr TColor clWindowText = clSystemColor | 8;
inline constexpr TColor clBtnFace = clSystemColor | 15;
// A plain RGB value with red in the low byte.
int32_t ColorToRGB(TColor color);

// One input file.
struct TInputOptions {
  std::string FileName;   // empty: AddTask fills in its file name
  std::string FileFormat; // forced container; empty: detected
  int32_t StartTime = -1; // milliseconds; applied when > 0
  int32_t ProgramID = -1; // applied when >= 0
  std::string ExtOptions; // engine options, one name=value per line
};

// Text lengths of the metadata fields; longer texts are cut.
inline constexpr std::size_t metadata_text_length = 512;
inline constexpr std::size_t genre_text_length = 32;

// One output file. Fields are applied in declaration order; -1, empty and
// false mean "leave the engine's setting" unless noted.
struct TOutputOptions {
  std::string FileName; // empty: SetTaskOutput fills in its file name
  std::string FileExt;  // how the application built FileName; not read here
  std::string FileFormat;
  int32_t PacketSize = -1;
  int32_t MuxRate = -1;
  float MuxDelay = -1.0f;   // seconds
  float MuxPreload = -1.0f; // seconds
  std::string AudioCodec;
  bool DisableAudio = false;
  int32_t AudioVolume = -1;
  int32_t AudioChannels = -1;
  int32_t AudioSampleRate = -1;
  int32_t AudioBitRate = -1;
  int32_t AudioBitRateTolerance = -1;
  std::string AudioLanguage; // always applied: empty clears
  int32_t AudioSync = 0;     // always applied
  std::string AudioTag;
  std::string VideoCodec;
  bool DisableVideo = false;
  std::string FrameRate;
  std::string FrameSize;
  std::string FrameAspectRatio;
  int32_t CropTop = -1, CropBottom = -1, CropLeft = -1, CropRight = -1;
  int32_t PadTop = -1, PadBottom = -1, PadLeft = -1, PadRight = -1;
  TColor PadColor = clBlack; // always applied
  int32_t GroupOfPictures = -1;
  int32_t VideoBitRate = -1;
  int32_t VideoMaxRate = -1;
  int32_t VideoMinRate = -1;
  int32_t VideoBitRateTolerance = -1;
  int32_t VideoBufferSize = -1;
  int32_t VideoSync = -1; // always applied
  std::string VideoTag;
  std::string VideoFilters;
  bool DisableSubtitle = false;
  std::string SubtitleLanguage; // always applied
  bool CopyTimestamps = false;  // always applied
  int32_t Duration = -1;        // milliseconds
  double Timestamp = -1.0;      // days since 30 Dec 1899, local; 0 = now; < 0 = not applied
  int32_t Year = -1;
  int32_t Track = -1;
  std::string Title, Author, Rights, Comment, Album; // at most 512 characters
  std::string Genre;                                 // at most 32 characters
  int32_t TargetType = 0;                            // 0 none, 1 VCD, 2 SVCD, 3 DVD
  int32_t TargetNorm = 0;                            // 0 automatic, 1 PAL, 2 NTSC
  int32_t TargetDefaultNorm = 1; // when automatic detection cannot decide: 1 PAL, else NTSC
  bool CustomHook = false;
  bool BeforeHook = false;
  std::string VideoHookPTSPeriods; // "start-end" in milliseconds, comma separated
  std::string ExtOptions;
};

// ---- Text rules shared by both records ---------------------------------------

// Removes leading and trailing characters up to and including the space.
std::string TrimText(const std::string &text);

// The name=value lines of free-text options, in order: the text is trimmed,
// line breaks of any kind become one line feed, each line is split at its
// first "=". Names and values are not trimmed; a line without "=" has an
// empty value.
std::vector<std::pair<std::string, std::string>> SplitOptionLines(const std::string &text);

// The periods of VideoHookPTSPeriods in microseconds, in the order given,
// without those whose start lies after their end or whose end is negative.
// A bound that is not a number counts as -1 ms.
std::vector<HookPtsPeriod> ParseHookPtsPeriods(const std::string &text);

// Seconds since 1970 (UTC) of a local date-time given in days since
// 30 Dec 1899, with the standard time-zone bias in minutes (UTC = local +
// bias). Daylight saving is not taken into account. Rounded to the nearest
// second, ties to even.
int64_t DateTimeToUnixSeconds(double date_time, int32_t bias_minutes);
// The current local time in days since 30 Dec 1899.
double LocalNow();
// This system's standard time-zone bias in minutes.
int32_t StandardTimeZoneBias();

// ---- Applying the records to an engine ----------------------------------------
// These raise the engine's FFMpegException when a value is refused.

void FeedExtOptions(RIveruzUVazud &engine, const std::string &text);
void ApplyInputOptions(RIveruzUVazud &engine, const TInputOptions &options);
// ExtOptions, then every field in declaration order (FileFormat first,
// Genre last). The target preset and the hook mode come separately.
void ApplyOutputOptions(RIveruzUVazud &engine, const TOutputOptions &options);
void ApplyTargetPreset(RIveruzUVazud &engine, const TOutputOptions &options);

} // namespace tavelo
