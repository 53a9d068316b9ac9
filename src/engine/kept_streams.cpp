// The streams an output keeps of its inputs when asked: every audio track
// (option all_audio_tracks), every subtitle track its container can hold
// (all_subtitles), and copies that turn into conversions where the container
// cannot hold the copied codec (vcopy_fallback, acopy_fallback). Each kept
// stream is tied to its source, so the run feeds it from that stream.
#include "engine/engine.h"
#include "engine/text_format.h"

namespace tavelo {
namespace {

bool is_text_subtitle(AVCodecID id) {
  const AVCodecDescriptor *descriptor = lav::avcodec_descriptor_get(id);
  return descriptor && (descriptor->props & AV_CODEC_PROP_TEXT_SUB);
}

// Restores a value when the scope ends, whatever happens.
template <typename T> struct Restore {
  T &field;
  T saved;
  explicit Restore(T &value) : field(value), saved(value) {}
  ~Restore() { field = saved; }
  Restore(const Restore &) = delete;
  Restore &operator=(const Restore &) = delete;
};

} // namespace

std::vector<RIveruzUVazud::KeptSource> RIveruzUVazud::kept_sources(AVMediaType type) const {
  std::vector<KeptSource> sources;
  for (int i = 0; i < input_file_count; ++i) {
    const AVFormatContext *ic = input_files[i].get();
    for (unsigned j = 0; j < ic->nb_streams; ++j) {
      const AVStream *stream = ic->streams[j];
      if (stream->codecpar->codec_type == type && !is_attached_picture(stream) &&
          stream->discard != AVDISCARD_ALL)
        sources.push_back({i, static_cast<int>(j)});
    }
  }
  return sources;
}

const AVStream *RIveruzUVazud::source_stream(const KeptSource &source) const {
  return input_files[source.file]->streams[source.stream];
}

void RIveruzUVazud::tie_last_stream_to(const KeptSource &source) {
  OutputStreamSetup &setup = output_streams_in_progress_->back();
  setup.source_file = source.file;
  setup.source_stream = source.stream;
}

// A copy the container cannot hold becomes a conversion with the fallback
// encoder, and the log says so.
void RIveruzUVazud::fall_back_from_copy(const AVFormatContext *oc, AVMediaType type,
                                        const KeptSource &source) {
  const bool video = type == AVMEDIA_TYPE_VIDEO;
  CodecChoice &choice = video ? settings.video.codec : settings.audio.codec;
  const std::string &fallback = video ? settings.video.copy_fallback : settings.audio.copy_fallback;
  if (!choice.copy || fallback.empty() || source.file < 0) return;
  const AVCodecID id = source_stream(source)->codecpar->codec_id;
  if (container_takes_codec(oc->oformat, output_strictness(oc), type, id)) return;
  log(1, text_format("The %s container does not take %s: input stream #%d.%d is converted with %s "
                     "instead of copied",
                     oc->oformat->name, lav::avcodec_get_name(id), source.file, source.stream,
                     fallback.c_str()));
  choice = CodecChoice{fallback, false};
}

// The run feeds the video from the first video stream.
void RIveruzUVazud::new_video_stream_of_inputs(AVFormatContext *oc) {
  const std::vector<KeptSource> sources = kept_sources(AVMEDIA_TYPE_VIDEO);
  if (!sources.empty()) fall_back_from_copy(oc, AVMEDIA_TYPE_VIDEO, sources.front());
  new_video_stream(oc);
}

// The run feeds the audio from the first audio stream.
void RIveruzUVazud::new_audio_stream_of_inputs(AVFormatContext *oc) {
  const std::vector<KeptSource> sources = kept_sources(AVMEDIA_TYPE_AUDIO);
  if (!sources.empty()) fall_back_from_copy(oc, AVMEDIA_TYPE_AUDIO, sources.front());
  new_audio_stream(oc);
}

// One stream per audio track, each with the audio settings. A track keeps
// its own channels and rate unless they were chosen for the output.
void RIveruzUVazud::new_kept_audio_streams(AVFormatContext *oc) {
  AudioSettings &audio = settings.audio;
  const AudioSettings chosen = audio;
  Restore channels(audio.channels), rate(audio.sample_rate);
  for (const KeptSource &source : kept_sources(AVMEDIA_TYPE_AUDIO)) {
    const AVCodecContext *dec = input_decoders[source.file][source.stream].get();
    audio.codec = chosen.codec;
    audio.language = chosen.language;
    audio.bitstream_filters = chosen.bitstream_filters;
    if (!chosen.channels_chosen) audio.channels = dec->ch_layout.nb_channels;
    if (!chosen.rate_chosen) audio.sample_rate = dec->sample_rate;
    fall_back_from_copy(oc, AVMEDIA_TYPE_AUDIO, source);
    new_audio_stream(oc);
    tie_last_stream_to(source);
  }
}

// The text subtitle encoder for a container that does not take a text
// subtitle codec as it is: its own codec when that is text, else the first
// of the common ones it takes (mov_text for MP4 and MOV); null when none.
const AVCodec *RIveruzUVazud::text_subtitle_encoder(const AVOutputFormat *format, int strictness) {
  const AVCodecID candidates[] = {format->subtitle_codec, AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_WEBVTT,
                                  AV_CODEC_ID_ASS, AV_CODEC_ID_SUBRIP};
  for (AVCodecID id : candidates) {
    if (id == AV_CODEC_ID_NONE || !is_text_subtitle(id)) continue;
    const AVCodec *encoder = lav::avcodec_find_encoder(id);
    if (encoder && container_takes_codec(format, strictness, AVMEDIA_TYPE_SUBTITLE, id))
      return encoder;
  }
  return nullptr;
}

// One stream per subtitle track the container can hold: copied where it
// takes the codec, text converted to its own text codec (mov_text in MP4),
// the rest left out with a log line.
void RIveruzUVazud::new_kept_subtitle_streams(AVFormatContext *oc) {
  const AVOutputFormat *format = oc->oformat;
  const int strictness = output_strictness(oc);
  const AVCodec *text_encoder = text_subtitle_encoder(format, strictness);
  const SubtitleSettings chosen = settings.subtitle;
  for (const KeptSource &source : kept_sources(AVMEDIA_TYPE_SUBTITLE)) {
    const AVCodecID id = source_stream(source)->codecpar->codec_id;
    settings.subtitle.language = chosen.language;
    settings.subtitle.bitstream_filters = chosen.bitstream_filters;
    if (container_takes_codec(format, strictness, AVMEDIA_TYPE_SUBTITLE, id)) {
      settings.subtitle.codec = CodecChoice{"", true};
    } else if (text_encoder && is_text_subtitle(id) && lav::avcodec_find_decoder(id)) {
      settings.subtitle.codec = CodecChoice{text_encoder->name, false};
    } else {
      log(1, text_format("The %s container cannot hold the %s subtitles of input stream #%d.%d: "
                         "they are left out",
                         format->name, lav::avcodec_get_name(id), source.file, source.stream));
      continue;
    }
    new_subtitle_stream(oc);
    tie_last_stream_to(source);
  }
  settings.subtitle.bitstream_filters.clear();
}

} // namespace tavelo
