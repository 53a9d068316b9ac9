// The run's setup: the run records, the source of every output stream,
// stream copy or encoding, cropping, padding, scaling and filters, two-pass
// files, the codecs, the meta-data maps and the file headers.
#include "engine/engine.h"
#include "engine/engine_lock.h"
#include "engine/text_format.h"

#include <algorithm>
#include <cstring>

namespace tavelo {
namespace {

// The display matrix goes along with pictures the engine does not turn.
void copy_display_matrix(const AVStream *from, AVStream *to) {
  // The display matrix comes from the input stream's side data, and its size is kept for the copy.
  size_t size = 0;
  const uint8_t *matrix = lav::av_stream_get_side_data(from, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // Nothing is copied when the input has no matrix, or when the output stream already carries one,
  // so a matrix set earlier on the output stays.
  if (!matrix || lav::av_stream_get_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) return;
  uint8_t *copy = lav::av_stream_new_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, size);
  if (!copy) throw FFMpegException("Could not copy the display matrix");
  std::memcpy(copy, matrix, size);
}

} // namespace

void PassLogCloser::operator()(FILE *f) const { lav::my_fclose(f); }

// Flattens the input streams of every file into one list. A file's first_stream is the list index
// of its stream 0: with files of 2 and 3 streams, first_stream is 0 and 2, so stream #1.1 sits at
// index 3. Output records follow in file order, then stream order. That is the order whose n-th
// entry choose_sources pairs with the n-th stream map.
void RIveruzUVazud::build_run_tables(RunRecords &run) {
  int first = 0;
  for (int i = 0; i < input_file_count; ++i) {
    InputFileRec file;
    file.first_stream = first;
    file.stream_count = static_cast<int>(input_files[i]->nb_streams);
    first += file.stream_count;
    run.files.push_back(file);
    for (int k = 0; k < file.stream_count; ++k) {
      InputStreamRec ist;
      ist.in_file = i;
      ist.stream_in_file = k;
      ist.stream = input_files[i]->streams[k];
      ist.dec = input_decoders[i][k].get();
      ist.rate_emulation = input_rate_emulation[i];
      // Only rate-emulated inputs record a wall-clock start.
      if (ist.rate_emulation) ist.wall_start = lav::av_gettime_relative();
      run.input_streams.push_back(std::move(ist));
    }
  }
  int output_count = 0;
  for (int i = 0; i < output_file_count; ++i) {
    // An output file without streams fails here, before any map is checked, with the kinds of
    // input it lacks appended to the message.
    if (output_files[i]->nb_streams == 0)
      throw FFMpegException("Output file does not contain any stream" + missing_input_kinds(i));
    output_count += static_cast<int>(output_files[i]->nb_streams);
  }
  // Maps are checked after run.files is filled, because the check reads each file's stream_count.
  check_stream_maps(run, output_count);
  for (int i = 0; i < output_file_count; ++i)
    for (unsigned j = 0; j < output_files[i]->nb_streams; ++j) {
      OutputStreamRec ost;
      ost.out_file = i;
      ost.stream_in_file = static_cast<int>(j);
      ost.stream = output_files[i]->streams[j];
      ost.enc = output_streams[i][j].enc.get();
      // A stream marked for copy is never encoded; setup_output_stream sends it to
      // setup_stream_copy.
      ost.needs_encoding = !output_streams[i][j].stream_copy;
      run.output_streams.push_back(std::move(ost));
    }
}

// With no maps, the count check is skipped. With maps, there must be exactly one per output
// stream. Each map's source and sync pair must name an existing input stream, or the first bad
// pair throws.
void RIveruzUVazud::check_stream_maps(const RunRecords &run, int output_count) const {
  if (stream_map_count >= 1 && stream_map_count != output_count)
    throw FFMpegException("Number of stream maps must match number of output streams");
  // The file index is range-checked before run.files is indexed, and the && short-circuit keeps an
  // out-of-range file from being read.
  auto exists = [&](int file, int stream) {
    return file >= 0 && file < input_file_count && stream >= 0 &&
           stream < run.files[file].stream_count;
  };
  for (int i = 0; i < stream_map_count; ++i) {
    const StreamMapEntry &map = stream_maps[i];
    if (!exists(map.map_file, map.map_stream))
      throw FFMpegException(
          text_format("Could not find input stream #%d.%d", map.map_file, map.map_stream));
    if (!exists(map.sync_file, map.sync_stream))
      throw FFMpegException(
          text_format("Could not find sync stream #%d.%d", map.sync_file, map.sync_stream));
  }
}

// A cover picture is a video stream whose disposition has the attached-picture flag.
bool RIveruzUVazud::is_attached_picture(const AVStream *stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         (stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

bool RIveruzUVazud::stream_is_mapped(int file, int stream) const {
  for (int i = 0; i < stream_map_count; ++i)
    if (stream_maps[i].map_file == file && stream_maps[i].map_stream == stream) return true;
  return false;
}

// Why a file has no stream: the kinds its format takes that no input has.
std::string RIveruzUVazud::missing_input_kinds(int file) const {
  // A kind counts as missing only when the output format has a default codec for it and no input
  // offers it. Otherwise the suffix is empty.
  bool has_video, has_audio, has_subtitle;
  check_audio_video_sub_inputs(has_video, has_audio, has_subtitle);
  const AVOutputFormat *format = output_files[file]->oformat;
  bool no_video = format->video_codec != AV_CODEC_ID_NONE && !has_video;
  bool no_audio = format->audio_codec != AV_CODEC_ID_NONE && !has_audio;
  if (no_video && no_audio) return ": the input has no video and no audio";
  if (no_video) return ": the input has no video";
  if (no_audio) return ": the input has no audio";
  return "";
}

// Searches every input file for programs whose id equals program_id and returns the list index
// (first_stream plus the stream's index) of the first stream of the type that is still discarded
// and is not a cover picture. It returns -1 when there is none, with no fallback to a stream
// already in use.
int RIveruzUVazud::find_program_stream(const RunRecords &run, AVMediaType type) const {
  for (int i = 0; i < input_file_count; ++i) {
    AVFormatContext *ic = input_files[i].get();
    for (unsigned p = 0; p < ic->nb_programs; ++p) {
      const AVProgram *program = ic->programs[p];
      if (program->id != settings.run.program_id) continue;
      for (unsigned s = 0; s < program->nb_stream_indexes; ++s) {
        const AVStream *stream = ic->streams[program->stream_index[s]];
        int index = run.files[i].first_stream + static_cast<int>(program->stream_index[s]);
        if (run.input_streams[index].discarded && stream->codecpar->codec_type == type &&
            !is_attached_picture(stream))
          return index;
      }
    }
  }
  return -1;
}

// With a program id set, only that program's streams are searched. Otherwise the first discarded
// stream of the type wins. If every stream of the type is already taken, the last one is reused:
// with video at indices 0 and 2, both in use, the result is 2.
int RIveruzUVazud::find_unmapped_source(const RunRecords &run, AVMediaType type) const {
  if (settings.run.program_id != 0) return find_program_stream(run, type);
  int last_of_type = -1;
  for (int j = 0; j < static_cast<int>(run.input_streams.size()); ++j) {
    const InputStreamRec &ist = run.input_streams[j];
    if (ist.stream->codecpar->codec_type != type || is_attached_picture(ist.stream)) continue;
    if (ist.discarded) return j;
    last_of_type = j;
  }
  return last_of_type;
}

// Picks each output's source in output order. The n-th map wins first, then a source named by the
// stream's own setup, then an automatic search. Clearing discarded on the chosen stream makes the
// next automatic search for that type move on to another stream.
void RIveruzUVazud::choose_sources(RunRecords &run) {
  for (size_t n = 0; n < run.output_streams.size(); ++n) {
    OutputStreamRec &ost = run.output_streams[n];
    AVMediaType type = ost.enc->codec_type;
    int source;
    if (stream_map_count > 0) {
      const StreamMapEntry &map = stream_maps[n];
      // check_stream_maps has already range-checked these indices, so this lookup stays inside
      // input_streams.
      source = run.files[map.map_file].first_stream + map.map_stream;
      if (run.input_streams[source].stream->codecpar->codec_type != type) {
        // The output's layout is printed before the error, so the mismatch can be seen.
        dump_output(ost.out_file);
        throw FFMpegException(text_format("Codec type mismatch for mapping #%d.%d -> #%d.%d",
                                          map.map_file, map.map_stream, ost.out_file,
                                          ost.stream_in_file));
      }
      // The sync stream is resolved the same way as the source, through the sync file's
      // first_stream.
      ost.sync_source = &run.input_streams[run.files[map.sync_file].first_stream + map.sync_stream];
    } else if (const OutputStreamSetup &setup = output_streams[ost.out_file][ost.stream_in_file];
               setup.source_file >= 0) { // a kept stream
      source = run.files[setup.source_file].first_stream + setup.source_stream;
      ost.sync_source = &run.input_streams[source];
    } else {
      source = find_unmapped_source(run, type);
      if (source < 0) {
        dump_output(ost.out_file);
        throw FFMpegException(
            text_format("Could not find input stream matching output stream #%d.%d", ost.out_file,
                        ost.stream_in_file));
      }
      ost.sync_source = &run.input_streams[source];
    }
    ost.source = source;
    run.input_streams[source].discarded = false;
    // A cover picture named by a map is read after all.
    if (is_attached_picture(run.input_streams[source].stream))
      run.input_streams[source].stream->discard = AVDISCARD_DEFAULT;
  }
}

void RIveruzUVazud::dump_output(int file) {
  lav::av_dump_format(output_files[file].get(), file, output_files[file]->url, 1);
}

// The tag the output stream was given is saved first, because the parameter copy overwrites it. A
// forced tag wins. Otherwise the input's tag is cleared when the container's table gives it to
// another codec but has a tag of its own for this codec.
void RIveruzUVazud::setup_stream_copy(OutputStreamRec &ost, InputStreamRec &ist) {
  AVCodecParameters *par = ost.stream->codecpar;
  uint32_t forced_tag = ost.enc->codec_tag;
  if (lav::avcodec_parameters_copy(par, ist.stream->codecpar) < 0)
    throw FFMpegException("av_mallocz fail");
  const AVCodecTag *const *table = output_files[ost.out_file]->oformat->codec_tag;
  if (forced_tag)
    par->codec_tag = forced_tag;
  else if (table && lav::av_codec_get_id(table, par->codec_tag) != par->codec_id &&
           lav::av_codec_get_tag(table, par->codec_id) != 0)
    par->codec_tag = 0; // the container has its own tag for the codec
  // The filters are only added to the stream's list here; build_bitstream_filters sets them up
  // later.
  add_copy_bitstream_filters(ost);
  ost.stream->time_base = copy_time_base(ost, ist);
  ost.stream->avg_frame_rate = ist.stream->avg_frame_rate;
  ost.stream->r_frame_rate = ist.stream->r_frame_rate;
  switch (par->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // Packets are not decoded, so any volume other than 256 cannot be applied and is refused.
    if (settings.audio.volume != 256)
      throw FFMpegException("-acodec copy and -vol are incompatible (frames are not decoded)");
    if ((par->block_align == 1 && par->codec_id == AV_CODEC_ID_MP3) ||
        par->codec_id == AV_CODEC_ID_AC3)
      par->block_align = 0;
    break;
  case AVMEDIA_TYPE_VIDEO:
    if (on_custom_hook)
      throw FFMpegException(
          "-vcodec copy and CustomHook are incompatible (frames are not decoded)");
    if (hooks_in_use)
      throw FFMpegException("-vcodec copy and -vhook are incompatible (frames are not decoded)");
    if (post_hook_flags)
      throw FFMpegException("-vcodec copy and PostHooks are incompatible (frames are not decoded)");
    // An aspect ratio already set on the output (nonzero numerator) is kept. Otherwise the input's
    // is taken, and the codec parameters mirror the stream.
    if (ost.stream->sample_aspect_ratio.num == 0)
      ost.stream->sample_aspect_ratio = ist.stream->sample_aspect_ratio;
    par->sample_aspect_ratio = ost.stream->sample_aspect_ratio;
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    break;
  default:
    throw FFMpegException("invalid codec_type of output stream");
  }
}

// An odd number of quarter turns swaps the sizes: a 1920x1080 source turned once is 1080x1920.
// Rescaling is needed when crop plus encoder size differs from upright size plus padding, or when
// the pixel formats differ. With height 1080, crop 8+8, encoder 1064 and no padding, 8+8+1064
// equals 1080+0, so the height needs none.
void RIveruzUVazud::setup_video_encoding(OutputStreamRec &ost, InputStreamRec &ist) {
  const VideoSettings &v = settings.video;
  AVCodecContext *enc = ost.enc, *dec = ist.dec;
  const int turns = upright_quarter_turns(ist.stream);
  // The size of the pictures once they are upright.
  const int width = turns % 2 ? dec->height : dec->width;
  const int height = turns % 2 ? dec->width : dec->height;
  ost.crop_enabled = v.crop_top || v.crop_bottom || v.crop_left || v.crop_right;
  ost.pad_enabled = v.pad_top || v.pad_bottom || v.pad_left || v.pad_right;
  ost.rescale_needed =
      v.crop_left + v.crop_right + enc->width != width + v.pad_left + v.pad_right ||
      v.crop_top + v.crop_bottom + enc->height != height + v.pad_top + v.pad_bottom ||
      enc->pix_fmt != dec->pix_fmt;
  if (ost.crop_enabled) {
    ost.crop_top = v.crop_top;
    ost.crop_left = v.crop_left;
  }
  if (ost.pad_enabled) {
    ost.pad_top = v.pad_top;
    ost.pad_bottom = v.pad_bottom;
    ost.pad_left = v.pad_left;
    ost.pad_right = v.pad_right;
  }
  // With video filters active, the full upright height is kept; otherwise both crops are taken
  // off.
  ost.scaled_source_height = vfilters_active ? height : height - v.crop_top - v.crop_bottom;
  ost.needs_encoding = true;
  ist.needs_decoding = true;
  // Cleared so that a failure below reports only what configure_video_filters recorded.
  last_error.clear();
  // Filters are built when the user asked for them or when the pictures must be turned upright.
  if ((vfilters_active || turns != 0) && configure_video_filters(ist, ost) < 0)
    throw FFMpegException(last_error.empty() ? "Error opening filters!"
                                             : "Error opening filters: " + last_error);
  // The scratch picture has the encoder's size and pixel format, and is allocated only when
  // padding or rescaling writes into it.
  if (ost.pad_enabled || ost.rescale_needed) {
    ost.scaled_picture = make_frame();
    ost.scaled_picture->format = enc->pix_fmt;
    ost.scaled_picture->width = enc->width;
    ost.scaled_picture->height = enc->height;
    if (lav::av_frame_get_buffer(ost.scaled_picture.get(), 0) < 0)
      throw FFMpegException(ost.rescale_needed ? "Cannot allocate temp picture, check pix fmt"
                                               : "avpicture_alloc fail");
  }
}

// The input's language is copied only when the output has none. An encoded stream whose pictures
// are turned gets no display matrix; a copied stream always gets the input's.
void RIveruzUVazud::setup_output_stream(RunRecords &run, OutputStreamRec &ost) {
  InputStreamRec &ist = run.input_streams[ost.source];
  if (const AVDictionaryEntry *language =
          lav::av_dict_get(ist.stream->metadata, "language", nullptr, 0);
      language && !lav::av_dict_get(ost.stream->metadata, "language", nullptr, 0))
    lav::av_dict_set(&ost.stream->metadata, "language", language->value, 0);
  ost.stream->disposition = ist.stream->disposition;
  if (ost.enc->codec_type == AVMEDIA_TYPE_VIDEO &&
      (!ost.needs_encoding || upright_quarter_turns(ist.stream) == 0))
    copy_display_matrix(ist.stream, ost.stream);
  if (!ost.needs_encoding) {
    setup_stream_copy(ost, ist);
    return;
  }
  switch (ost.enc->codec_type) {
  case AVMEDIA_TYPE_AUDIO:
    // Resampling is needed when the sample rates differ or audio_sync_method is above 1.
    ost.audio_resample_needed =
        ost.enc->sample_rate != ist.dec->sample_rate || settings.run.audio_sync_method > 1;
    ist.needs_decoding = true;
    break;
  case AVMEDIA_TYPE_VIDEO:
    setup_video_encoding(ost, ist);
    break;
  case AVMEDIA_TYPE_SUBTITLE:
    ist.needs_decoding = true;
    break;
  default:
    throw FFMpegException("invalid codec_type of output stream");
  }
}

// Only encoded streams with a pass flag get a log. The name is base-index.log cut to 1023
// characters: stream 2 with no name set uses "ffmpeg2pass-2.log". When PASS1 is set, it takes
// precedence and the file stays open for writing; a PASS2 stream reads the whole file into
// stats_in.
void RIveruzUVazud::open_pass_log(OutputStreamRec &ost, int index) {
  if (!ost.needs_encoding || !(ost.enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)))
    return;
  std::string base =
      settings.video.pass_log_file.empty() ? "ffmpeg2pass" : settings.video.pass_log_file;
  std::string name = (base + "-" + std::to_string(index) + ".log").substr(0, 1023);
  if (ost.enc->flags & AV_CODEC_FLAG_PASS1) {
    ost.pass_log_file.reset(lav::my_fopen(name.c_str(), "w"));
    if (!ost.pass_log_file) throw FFMpegException("creat file fail: " + name);
    return;
  }
  PassLogPtr file(lav::my_fopen(name.c_str(), "r"));
  if (!file) throw FFMpegException("creat open fail: " + name);
  lav::my_fseek(file.get(), 0, SEEK_END);
  long size = lav::my_ftell(file.get());
  lav::my_fseek(file.get(), 0, SEEK_SET);
  // One byte is added for the terminator, and at least one byte is allocated when the size is 0 or
  // ftell fails with a negative value.
  char *text = static_cast<char *>(lav::av_malloc(size > 0 ? size + 1 : 1));
  if (!text) throw FFMpegException("Could not allocate log buffer");
  size_t read = size > 0 ? lav::my_fread(text, 1, static_cast<size_t>(size), file.get()) : 0;
  // The text ends where the read stopped, which may be before size on a short read.
  text[read] = 0;
  // Any earlier stats_in is freed before it is replaced.
  lav::av_freep(&ost.enc->stats_in);
  ost.enc->stats_in = text; // the codec context frees it
}

// Nothing is logged at negative verbosity. The sync stream is shown only when it is not the
// source.
void RIveruzUVazud::log_stream_mapping(const RunRecords &run) {
  if (verbosity < 0) return;
  log(1, "Stream mapping:");
  for (const OutputStreamRec &ost : run.output_streams) {
    const InputStreamRec &ist = run.input_streams[ost.source];
    std::string line = text_format("  Stream #%d.%d -> #%d.%d", ist.in_file, ist.stream_in_file,
                                   ost.out_file, ost.stream_in_file);
    if (ost.sync_source != &ist)
      line +=
          text_format(" [sync #%d.%d]", ost.sync_source->in_file, ost.sync_source->stream_in_file);
    log(1, line);
  }
}

} // namespace tavelo
