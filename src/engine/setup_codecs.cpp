// The second half of the run's setup: opening encoders and decoders, the
// bitstream filter chains, meta-data maps and the file headers.
#include "engine/engine.h"
#include "engine/engine_lock.h"
#include "engine/options.h"
#include "engine/text_format.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tavelo {

// Settings the container or the encoder needs to take every picture: the
// RealMedia muxer refuses packets over 64 kB, so a buffer keeps each coded
// picture below that; Theora drops pictures it cannot fit into a bit rate,
// so without a rate the user asked for it encodes at a fixed quality.
void RIveruzUVazud::fit_encoder_to_limits(OutputStreamRec &ost, const AVCodec *codec) const {
  AVCodecContext *enc = ost.enc;
  if (enc->codec_type != AVMEDIA_TYPE_VIDEO) return;
  const std::string_view muxer = output_files[ost.out_file]->oformat->name;
  if (muxer == "rm" && enc->rc_buffer_size == 0 && enc->rc_max_rate == 0) {
    enc->rc_buffer_size = 60000 * 8; // bits: a picture never needs more than the buffer
    enc->rc_max_rate = std::max<int64_t>(enc->bit_rate * 4, 4000000);
  }
  const bool rate_asked = std::find(generic_option_names.begin(), generic_option_names.end(),
                                    "b") != generic_option_names.end();
  if (std::string_view(codec->name) == "libtheora" && !rate_asked &&
      !(enc->flags & AV_CODEC_FLAG_QSCALE)) {
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    enc->global_quality = 6 * FF_QP2LAMBDA; // of 10
  }
}

void RIveruzUVazud::open_encoder(OutputStreamRec &ost) {
  // The encoder the stream was set up with (one asked for by name), else the
  // first for the codec.
  const AVCodec *codec =
      ost.enc->codec ? ost.enc->codec : lav::avcodec_find_encoder(ost.enc->codec_id);
  if (!codec)
    throw FFMpegException(text_format("Unsupported codec for output stream #%d.%d", ost.out_file,
                                      ost.stream_in_file));
  ost.enc->thread_count = thread_count;
  fit_encoder_to_limits(ost, codec);
  int result;
  {
    std::lock_guard lock(engine_lock());
    result = lav::avcodec_open2(ost.enc, codec, nullptr);
  }
  if (result < 0)
    throw FFMpegException(
        text_format("Error while opening codec for output stream #%d.%d - maybe "
                    "incorrect parameters such as bit_rate, rate, width or height",
                    ost.out_file, ost.stream_in_file));
  ost.encoder_open = true;
  header_bytes += ost.enc->extradata_size;
  if (lav::avcodec_parameters_from_context(ost.stream->codecpar, ost.enc) < 0)
    throw FFMpegException("av_mallocz fail");
  ost.stream->time_base = ost.enc->time_base;
  if (ost.enc->codec_type == AVMEDIA_TYPE_VIDEO) ost.stream->avg_frame_rate = ost.enc->framerate;
  if (ost.enc->codec_type == AVMEDIA_TYPE_AUDIO) {
    ost.audio_fifo.reset(
        lav::av_audio_fifo_alloc(ost.enc->sample_fmt, ost.enc->ch_layout.nb_channels, 1024));
    if (!ost.audio_fifo) throw FFMpegException("av_fifo_init fail");
  }
}

void RIveruzUVazud::open_decoder(InputStreamRec &ist) {
  open_decoder(ist.dec, ist.in_file, ist.stream_in_file);
}

void RIveruzUVazud::open_decoder(AVCodecContext *dec, int file, int stream) {
  const AVCodec *codec = lav::avcodec_find_decoder(dec->codec_id);
  if (!codec)
    throw FFMpegException(text_format("Unsupported codec (id=%d) for input stream #%d.%d",
                                      dec->codec_id, file, stream));
  dec->thread_count = thread_count;
  int result;
  {
    std::lock_guard lock(engine_lock());
    result = lav::avcodec_open2(dec, codec, nullptr);
  }
  if (result < 0)
    throw FFMpegException(
        text_format("Error while opening codec for input stream #%d.%d", file, stream));
}

// Builds the stream's chain of bitstream filters from its parameters, and
// describes the stream by what the last filter gives out.
void RIveruzUVazud::build_bitstream_filters(OutputStreamRec &ost) {
  const std::vector<std::string> &names =
      output_streams[ost.out_file][ost.stream_in_file].bitstream_filters;
  const AVCodecParameters *par = ost.stream->codecpar;
  AVRational time_base = ost.stream->time_base;
  for (const std::string &name : names) {
    const AVBitStreamFilter *filter = lav::av_bsf_get_by_name(name.c_str());
    AVBSFContext *raw = nullptr;
    if (!filter || lav::av_bsf_alloc(filter, &raw) < 0)
      throw FFMpegException("Unknown bitstream filter " + name);
    BsfPtr context(raw);
    lav::avcodec_parameters_copy(context->par_in, par);
    context->time_base_in = time_base;
    if (lav::av_bsf_init(context.get()) < 0)
      throw FFMpegException("Error initializing bitstream filter: " + name);
    par = context->par_out;
    time_base = context->time_base_out;
    ost.bitstream_filters.push_back(std::move(context));
  }
  if (!names.empty()) lav::avcodec_parameters_copy(ost.stream->codecpar, par);
}

// The tags of an output come from the inputs its meta-data maps name or,
// when no map is given, from the first input; its chapters from the first
// input (metadata.cpp). What the user set on an output stays.
void RIveruzUVazud::copy_meta_data_maps() {
  if (meta_data_map_count > 0) {
    apply_meta_data_maps();
  } else if (input_file_count > 0) {
    for (int i = 0; i < output_file_count; ++i)
      copy_global_tags(input_files[0].get(), output_files[i].get());
  }
  for (int i = 0; i < output_file_count; ++i)
    copy_chapters(output_files[i].get());
}

void RIveruzUVazud::write_headers() {
  bool all_rtp = true;
  for (int i = 0; i < output_file_count; ++i) {
    AVFormatContext *oc = output_files[i].get();
    if (int result = lav::avformat_write_header(oc, nullptr); result < 0)
      throw FFMpegException(
          text_format("Could not write header for output file #%d (incorrect codec parameters ?)",
                      i) +
          ": " + error_reason(result));
    if (std::string(oc->oformat->name) != "rtp") all_rtp = false;
  }
  if (!all_rtp || !on_log) return;
  std::vector<AVFormatContext *> files;
  for (int i = 0; i < output_file_count; ++i)
    files.push_back(output_files[i].get());
  char sdp[2048] = {};
  lav::av_sdp_create(files.data(), output_file_count, sdp, sizeof sdp);
  log(1, "SDP: " + std::string(trim_blanks(sdp)));
}

void RIveruzUVazud::setup_run(RunRecords &run) {
  build_run_tables(run);
  choose_sources(run);
  for (size_t n = 0; n < run.output_streams.size(); ++n) {
    setup_output_stream(run, run.output_streams[n]);
    open_pass_log(run.output_streams[n], static_cast<int>(n));
  }
  log_stream_mapping(run);
  // Decoders first: a text subtitle encoder starts from its decoder's header.
  for (InputStreamRec &ist : run.input_streams)
    if (ist.needs_decoding) open_decoder(ist);
  for (OutputStreamRec &ost : run.output_streams)
    if (ost.needs_encoding) {
      const AVCodecContext *dec = run.input_streams[ost.source].dec;
      if (ost.enc->codec_type == AVMEDIA_TYPE_SUBTITLE && dec->subtitle_header) {
        ost.enc->subtitle_header = static_cast<uint8_t *>(
            lav::av_mallocz(static_cast<size_t>(dec->subtitle_header_size) + 1));
        if (ost.enc->subtitle_header) {
          std::memcpy(ost.enc->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
          ost.enc->subtitle_header_size = dec->subtitle_header_size;
        }
      }
      open_encoder(ost);
    }
  for (InputStreamRec &ist : run.input_streams) {
    ist.predicted_pts = AV_NOPTS_VALUE;
    ist.current_pts = 0;
    ist.at_start = true;
  }
  copy_meta_data_maps();
  for (OutputStreamRec &ost : run.output_streams)
    build_bitstream_filters(ost);
  // Described once the encoders have filled in their streams.
  for (int i = 0; i < output_file_count; ++i)
    lav::av_dump_format(output_files[i].get(), i, output_files[i]->url, 1);
  open_output_targets();
  write_headers();
  timer_start = lav::av_gettime();
  report_state.reported_seconds = 0;
}

} // namespace tavelo
