// The end of an output file's life: opened through its target when the run
// starts, and at the end either checked and given its final name, kept under
// its partial name (a stopped run) or removed (a failed one, by
// free_task_resources).
#include "engine/engine.h"
#include "engine/local_input.h"
#include "engine/text_format.h"

#include <array>

namespace tavelo {
namespace {

const char *media_name(AVMediaType type) {
  const char *name = lav::av_get_media_type_string(type);
  return name ? name : "unknown";
}

struct TypeCounts {
  std::array<int64_t, AVMEDIA_TYPE_NB> packets{};
  void add(AVMediaType type, int64_t count) {
    if (type >= 0 && type < AVMEDIA_TYPE_NB) packets[type] += count;
  }
};

// Reads a finished file back and counts its packets by kind of stream.
bool read_back(const std::string &file, TypeCounts &counts, std::string &error) {
  Dictionary options;
  options.set("protocol_whitelist", "file");
  AVFormatContext *raw = nullptr;
  int result = lav::avformat_open_input(&raw, ("file:" + file).c_str(), nullptr, options.address());
  if (result < 0) {
    error = RIveruzUVazud::error_reason(result);
    return false;
  }
  InputFormatPtr context(raw);
  PacketPtr pkt = make_packet();
  while ((result = lav::av_read_frame(context.get(), pkt.get())) >= 0) {
    if (pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < context->nb_streams)
      counts.add(context->streams[pkt->stream_index]->codecpar->codec_type, 1);
    lav::av_packet_unref(pkt.get());
  }
  if (result != AVERROR_EOF) {
    error = RIveruzUVazud::error_reason(result);
    return false;
  }
  return true;
}

bool holds_packets(const RunRecords &run, int file) {
  for (const OutputStreamRec &ost : run.output_streams)
    if (ost.out_file == file && ost.packets_written > 0) return true;
  return false;
}

// The opener of an output context whose file its target writes. A muxer
// that reads its file back for a second pass (MP4's index moved to the
// front, FLV's keyframe index) asks for the final name, which does not exist
// yet: it reads the partial file the run is writing. Any other name is
// opened as the library would.
int open_own_output(AVFormatContext *s, AVIOContext **pb, const char *url, int flags,
                    AVDictionary **options) {
  const auto *target = static_cast<const OutputTarget *>(s->opaque);
  if (target && url && flags == AVIO_FLAG_READ && target->final_name() == url)
    return lav::avio_open(pb, local_file_url(target->partial_name()).c_str(), AVIO_FLAG_READ);
  return default_opener()(s, pb, url, flags, options);
}

} // namespace

void RIveruzUVazud::open_output_targets() {
  for (int i = 0; i < output_file_count; ++i) {
    AVFormatContext *oc = output_files[i].get();
    if (oc->oformat->flags & AVFMT_NOFILE) continue;
    std::string reason;
    AVIOContext *io = nullptr;
    if (!output_targets[i].open_for_writing(io, reason))
      throw FFMpegException("Could not open '" + output_targets[i].final_name() + "': " + reason);
    oc->pb = io;
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (default_opener()) {
      oc->opaque = &output_targets[i];
      oc->io_open = open_own_output;
    }
  }
}

// A stream the input feeds must have received something; subtitles may
// rightly stay empty.
void RIveruzUVazud::check_output_packets(const RunRecords &run) const {
  for (const OutputStreamRec &ost : run.output_streams) {
    const AVMediaType type = ost.stream->codecpar->codec_type;
    if (ost.packets_written > 0 || type == AVMEDIA_TYPE_SUBTITLE) continue;
    throw FFMpegException(
        text_format("Output file #%d got no %s: nothing of input stream #%d.%d could be converted "
                    "(the input may be damaged or truncated)",
                    ost.out_file, media_name(type), run.input_streams[ost.source].in_file,
                    run.input_streams[ost.source].stream_in_file));
  }
}

void RIveruzUVazud::verify_output_file(int file, const RunRecords &run) const {
  TypeCounts written;
  for (const OutputStreamRec &ost : run.output_streams)
    if (ost.out_file == file) written.add(ost.stream->codecpar->codec_type, ost.packets_written);
  TypeCounts found;
  std::string reason;
  const OutputTarget &target = output_targets[file];
  if (!read_back(target.partial_name(), found, reason))
    throw FFMpegException("Output file '" + target.final_name() +
                          "' could not be read back: " + reason);
  for (int type = 0; type < AVMEDIA_TYPE_NB; ++type)
    if (written.packets[type] > 0 && found.packets[type] == 0)
      throw FFMpegException(
          text_format("Output file '%s' holds no %s although %lld packets were written",
                      target.final_name().c_str(), media_name(static_cast<AVMediaType>(type)),
                      static_cast<long long>(written.packets[type])));
}

// After the trailers: a finished run's files are closed, checked and given
// their final names; a stopped run's files keep their partial names.
void RIveruzUVazud::complete_outputs(const RunRecords &run) {
  const bool stopped = stop_requested;
  if (!stopped) check_output_packets(run);
  for (int i = 0; i < output_file_count; ++i) {
    OutputTarget &target = output_targets[i];
    if (target.state() != OutputTarget::State::writing) continue;
    output_files[i]->pb = nullptr; // the target frees its I/O context now
    std::string reason;
    if (!target.close(reason))
      throw FFMpegException("Could not write output file '" + target.final_name() + "': " + reason);
    if (stopped) {
      if (holds_packets(run, i)) target.keep();
      continue;
    }
    verify_output_file(i, run);
    if (!target.publish(reason))
      throw FFMpegException("Could not give output file '" + target.final_name() +
                            "' its name: " + reason);
  }
}

} // namespace tavelo
