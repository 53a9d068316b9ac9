/*
 * Opens a media file with the bound libraries and reads every packet once. Each stream is reduced
 * to a description, packet and byte counts, a timestamp span and a running hash of its payload
 * bytes. open_input hands summarize a context whose stream information is already probed, so codec
 * parameters are filled before the descriptions are built. print_summary shows one such summary,
 * and compare judges two of them: it checks streams, counts and durations first and payload
 * equality last.
 */
#include "media_digest.h"

#include "binding/media_libraries.h"
#include "engine/av_ptr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace tavelo::bench {
namespace {

InputFormatPtr open_input(const std::string &path) {
  AVFormatContext *raw = nullptr;
  // Opening is followed by probing the stream information, which fills the codec parameters
  // (picture sizes, sample rates, channels) that summarize reads; a failure in either step throws
  // with the path in the message.
  if (lav::avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("cannot open " + path);
  // The context is wrapped right after opening, so it is released when the stream-information
  // probe throws.
  InputFormatPtr ic(raw);
  if (lav::avformat_find_stream_info(ic.get(), nullptr) < 0)
    throw std::runtime_error("no stream information in " + path);
  return ic;
}

} // namespace

FileSummary summarize(const std::string &path) {
  InputFormatPtr ic = open_input(path);
  FileSummary file;
  file.format = ic->iformat->name;
  file.file_size = static_cast<int64_t>(std::filesystem::file_size(path));
  // Per stream, the earliest start and latest end seen; from these starting extremes a stream with
  // no timestamped packet keeps end <= first and gets no duration below.
  std::vector<int64_t> first(ic->nb_streams, INT64_MAX), end(ic->nb_streams, INT64_MIN);
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    const AVCodecParameters *par = ic->streams[i]->codecpar;
    std::string text = lav::avcodec_get_name(par->codec_id);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO)
      text += " " + std::to_string(par->width) + "x" + std::to_string(par->height);
    if (par->codec_type == AVMEDIA_TYPE_AUDIO)
      text += " " + std::to_string(par->sample_rate) + " Hz " +
              std::to_string(par->ch_layout.nb_channels) + " ch";
    // emplace_back returns the new summary with zero counters and the hash at its starting value
    // from the header, so only the description is set; summaries are indexed like the file's
    // streams.
    file.streams.emplace_back().description = text;
  }
  PacketPtr pkt = make_packet();
  while (lav::av_read_frame(ic.get(), pkt.get()) >= 0) {
    const int s = pkt->stream_index;
    StreamSummary &st = file.streams[s];
    ++st.packets;
    st.bytes += pkt->size;
    // One FNV-1a step per byte (xor, then multiply, wrapping in 64 bits), so the result depends on
    // packet order as well as content.
    for (int i = 0; i < pkt->size; ++i)
      st.hash = (st.hash ^ pkt->data[i]) * 1099511628211ull;
    // Presentation time when present, else decode time; a packet with neither does not move the
    // span.
    int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (t != AV_NOPTS_VALUE) {
      first[s] = std::min(first[s], t);
      // The end includes the packet's own duration: packets at 0, 1 and 2, each lasting 1, span 0
      // to 3.
      end[s] = std::max(end[s], t + pkt->duration);
    }
    // The one packet is reused for every read, so its buffer is released before the next.
    lav::av_packet_unref(pkt.get());
  }
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (end[i] > first[i])
      file.streams[i].seconds = (end[i] - first[i]) * av_q2d(ic->streams[i]->time_base);
  return file;
}

void print_summary(const char *side, const FileSummary &file) {
  std::printf("    %-8s %s, %lld bytes\n", side, file.format.c_str(),
              static_cast<long long>(file.file_size));
  for (const StreamSummary &st : file.streams)
    std::printf("             %-26s %6lld packets %10lld bytes %8.3f s  payload %016llx\n",
                st.description.c_str(), static_cast<long long>(st.packets),
                static_cast<long long>(st.bytes), st.seconds,
                static_cast<unsigned long long>(st.hash));
}

// "identical" when every stream has the same packets, "equivalent" when
// the same codecs, packet counts and durations (to 1 ms); else the reason.
std::string compare(const FileSummary &a, const FileSummary &b) {
  if (a.streams.size() != b.streams.size()) return "DIFFERENT stream counts";
  bool identical = true;
  for (size_t i = 0; i < a.streams.size(); ++i) {
    const StreamSummary &x = a.streams[i], &y = b.streams[i];
    if (x.description != y.description) return "DIFFERENT streams (" + x.description + ")";
    if (x.packets != y.packets) return "DIFFERENT packet counts (" + x.description + ")";
    if (std::abs(x.seconds - y.seconds) > 0.001)
      return "DIFFERENT durations (" + x.description + ")";
    // Bytes and hash only choose between identical and equivalent; a mismatch in them alone never
    // yields DIFFERENT.
    identical = identical && x.hash == y.hash && x.bytes == y.bytes;
  }
  return identical ? "identical coded packets" : "equivalent (same packet counts and durations)";
}

} // namespace tavelo::bench
