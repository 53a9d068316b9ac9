// Short media clips written with the bound libraries at test time, and the
// readers that open them again so a test can check what a conversion did.
//
// Video frame n carries a mark of n (two bands of black and white blocks
// across the middle of the picture) that survives lossy codecs and scaling,
// so dropped, duplicated and reordered frames show up after a round trip.
// Audio is a sine tone whose frequency and level the readers measure.
//
// Every function needs the media libraries bound (test::load_libraries())
// and reports failures as std::runtime_error with the library's reason.
#pragma once

#include "binding/media_libraries.h"

#include <cstdint>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavelo::test {

// One line of a text subtitle stream, times in seconds.
struct SubtitleLine {
  double start = 0;
  double end = 0;
  std::string text;
};

// What write_clip() writes. An empty encoder name leaves that stream out.
struct ClipSpec {
  std::string path;
  std::string container;      // muxer name ("avi", "matroska", ...); empty: guessed from path
  std::string video_codec;    // encoder names, e.g. "mpeg4", "libx264", "mpeg2video"
  std::string audio_codec;    // e.g. "pcm_s16le", "libmp3lame", "aac", "mp2"
  std::string subtitle_codec; // "ass", "subrip", "mov_text"; bitmaps: "dvbsub", "dvdsub"

  // Video: `frames` pictures, frame n marked with n.
  int width = 320;
  int height = 240;
  AVRational frame_rate{25, 1};
  int frames = 25;
  int gop_size = 12;
  int max_b_frames = 0;
  int64_t video_bit_rate = 0;                   // 0: a fixed, good quality
  AVPixelFormat pixel_format = AV_PIX_FMT_NONE; // NONE: the encoder's first format
  // A damaged clock: from frame jump_at_frame on, the time stamps jump ahead
  // by jump_seconds (frames stay in order; -1: no jump).
  int jump_at_frame = -1;
  double jump_seconds = 0;

  // Audio: the same sine tone on every channel.
  int sample_rate = 44100;
  int channels = 2;
  double tone_hz = 440.0;
  double amplitude = 0.5; // of full scale
  double seconds = 1.0;   // independent of the video's length
  double audio_delay = 0; // the first sound comes this many seconds after the first picture
  AVSampleFormat sample_format = AV_SAMPLE_FMT_NONE; // NONE: the encoder's first format

  std::vector<SubtitleLine> subtitle_lines{{0.2, 0.5, "First line"}, {0.6, 0.9, "Second line"}};

  // Metadata, written where the container can hold it: global tags (key,
  // value), chapters (seconds) and the language of each kind of stream
  // (ISO 639-2; "" writes none).
  std::vector<std::pair<std::string, std::string>> tags;
  struct Chapter {
    double start = 0;
    double end = 0;
    std::string title;
  };
  std::vector<Chapter> chapters;
  std::string video_language;
  std::string audio_language;
  std::string subtitle_language;
  // Disposition flags (AV_DISPOSITION_DEFAULT, _FORCED ...) of the first
  // audio and the subtitle stream.
  int audio_disposition = 0;
  int subtitle_disposition = 0;

  // Audio tracks after the first, each with its own encoder, tone, language
  // and channels, at the first one's rate and length.
  struct AudioTrack {
    std::string codec;
    double tone_hz = 440.0;
    std::string language;
    int channels = 0; // 0: the first track's
  };
  std::vector<AudioTrack> more_audio;

  // A display matrix on the video stream: players turn the stored pictures
  // this many degrees clockwise (as a phone's "rotate" tag counts). For a
  // multiple of 90 the pictures are stored turned the other way, so that they
  // show upright; width and height are the stored size. Other angles store
  // upright pictures. MP4 and MOV keep the matrix; Matroska does not.
  int rotation = 0;
  // A cover picture (an MJPEG picture with the mark 0): an attached picture
  // in MP3, MP4 and FLAC, an image attachment in Matroska.
  bool cover_art = false;
};

// Ready-made clips of one second at 25 frames per second. The path names the
// file to write; presets need no bound libraries, so test tables may hold them.
ClipSpec avi_mpeg4(const std::string &path);     // MPEG-4 part 2 with B-frames + MP3 in AVI
ClipSpec mkv_h264(const std::string &path);      // H.264 with B-frames (libx264) in Matroska
ClipSpec ts_mpeg2(const std::string &path);      // MPEG-2 video with B-frames + MP2 in MPEG-TS
ClipSpec wav_pcm(const std::string &path);       // 16-bit PCM in WAV
ClipSpec mp3_audio(const std::string &path);     // MP3 (libmp3lame)
ClipSpec mp4_aac(const std::string &path);       // AAC alone in MP4
ClipSpec mp4_h264_aac(const std::string &path);  // H.264 with B-frames + AAC in MP4
ClipSpec mkv_subtitles(const std::string &path); // MPEG-4 part 2 + ASS subtitles in Matroska
ClipSpec mp4_mov_text(const std::string &path);  // MPEG-4 part 2 + timed text in MP4

// Every ready-made clip above, with a file name that fits its container.
struct ClipKind {
  const char *file_name; // "avi_mpeg4.avi", ...
  ClipSpec (*make)(const std::string &path);
};
const std::vector<ClipKind> &clip_kinds();

// The first encoder the clip names that the bound libraries lack, or "".
std::string missing_encoder(const ClipSpec &spec);
// The codec name ("h264", "mp3", ...) of an encoder ("libx264", "libmp3lame").
std::string encoder_codec_name(const std::string &encoder);

// Writes the clip, replacing the file; a failure names the step that failed
// and the library's reason.
void write_clip(const ClipSpec &spec);

// Paints the test picture of frame n (a moving background and the mark of n)
// into an 8-bit planar YUV or gray frame whose buffers are allocated.
void draw_test_picture(AVFrame *frame, int n);
// The mark (0..65535) of a decoded picture of any size or pixel format, or -1
// when the picture carries none.
int read_frame_mark(const AVFrame *frame);

// The streams of a file as its demuxer reports them.
struct ProbedStream {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  std::string codec;      // codec name, e.g. "h264"
  uint32_t codec_tag = 0; // as the container stores it ("DIVX" in AVI ...), 0 when none
  int width = 0;
  int height = 0;
  AVRational frame_rate{0, 1};
  int sample_rate = 0;
  int channels = 0;
  int profile = 0;                              // FF_PROFILE_UNKNOWN when not told
  AVPixelFormat pixel_format = AV_PIX_FMT_NONE; // of video
  int disposition = 0;                          // AV_DISPOSITION_* flags
  std::string language;                         // its "language" tag
};
struct ProbedFile {
  std::string format; // demuxer name, e.g. "matroska,webm"
  double seconds = 0; // container duration, 0 when unknown
  std::vector<ProbedStream> streams;
};
ProbedFile probe_file(const std::string &path);

// One decoded picture of the first video stream, in decoder output order
// (presentation order). Packets the decoder rejects as damaged are skipped.
struct DecodedPicture {
  int mark = -1;
  double seconds = 0; // best-effort time stamp; NaN when the file has none
  char picture_type = '?';
  int width = 0;
  int height = 0;
};
std::vector<DecodedPicture> read_video_frames(const std::string &path);
std::vector<int> read_video_marks(const std::string &path);

// The decoded first audio stream of a file.
struct AudioSummary {
  int sample_rate = 0;
  int channels = 0;
  int64_t samples = 0;    // per channel
  double dominant_hz = 0; // strongest frequency of the first channel
  double rms = 0;         // over all channels, full scale 1.0
};
AudioSummary read_audio(const std::string &path);

// When the first audio stream first sounds (a sample above a tenth of full
// scale), in seconds after the first picture of the first video stream, or
// after the start of the stream's own clock when the file has no video.
// Containers that count samples from the start show a late start only by
// the silence before it. NaN when nothing sounds.
double sound_onset(const std::string &path);

// The loudness of the first audio stream as `ebur128` measures it: the
// integrated loudness (LUFS) and the highest true peak of all channels
// (dBTP); NaN when it cannot tell.
struct LoudnessReading {
  double integrated = NAN;
  double true_peak = NAN;
};
LoudnessReading read_loudness(const std::string &path);

// The strongest frequency in a signal (0 when it is too short to tell).
double dominant_frequency(const std::vector<float> &samples, int sample_rate);

// The lines of the first subtitle stream: their times and their text without
// formatting (ASS override blocks).
std::vector<SubtitleLine> read_subtitles(const std::string &path);

// What the decoder of the first subtitle stream shows, packet by packet,
// for bitmap subtitles: when (seconds) and how many pictures (0 clears).
struct SubtitlePicture {
  double seconds = 0;
  int rects = 0;
};
std::vector<SubtitlePicture> read_subtitle_pictures(const std::string &path);

// The metadata of a file as its demuxer reports it.
struct ProbedTags {
  std::map<std::string, std::string> tags; // global tags, keys in lower case
  std::vector<ClipSpec::Chapter> chapters; // in seconds, with their "title"
  // The type and "language" tag of each stream, in stream order ("" when it has none).
  std::vector<std::pair<AVMediaType, std::string>> languages;
  // The tags of each stream, keys in lower case (Ogg keeps a file's tags in
  // its streams).
  std::vector<std::map<std::string, std::string>> stream_tags;

  // The value of a global tag, "" when the file has none.
  std::string tag(const std::string &key) const;
  // The language of the first stream of the type, "" when there is none.
  std::string language(AVMediaType type) const;
};
ProbedTags read_tags(const std::string &path);

} // namespace tavelo::test
