// The functions Tavelo calls in each media library, in binding order.
//
// This header names functions only; it includes no library header, so that
// tests can build stand-in libraries from the same lists. To call a new
// library function, add one X(name) line to its library's list.
#pragma once

// A list macro: the caller passes a one-argument macro X, and each line applies it to one function
// name. The entries have no separators between them, so X must itself produce a complete
// declaration, statement or list item, including any trailing semicolon or comma. Every line but
// the last ends in a backslash, so an entry added at the end needs a backslash put on the line
// before it.
#define TAVELO_AVCODEC_FUNCTIONS(X)                                                                \
  X(avcodec_version)                                                                               \
  X(avcodec_configuration)                                                                         \
  X(avcodec_alloc_context3)                                                                        \
  X(avcodec_free_context)                                                                          \
  X(avcodec_get_class)                                                                             \
  X(avcodec_open2)                                                                                 \
  X(avcodec_find_encoder)                                                                          \
  X(avcodec_find_decoder)                                                                          \
  X(avcodec_find_encoder_by_name)                                                                  \
  X(avcodec_find_decoder_by_name)                                                                  \
  X(av_codec_iterate)                                                                              \
  X(av_codec_is_encoder)                                                                           \
  X(av_codec_is_decoder)                                                                           \
  X(avcodec_descriptor_get)                                                                        \
  X(avcodec_get_name)                                                                              \
  X(avcodec_string)                                                                                \
  X(avcodec_parameters_alloc)                                                                      \
  X(avcodec_parameters_free)                                                                       \
  X(avcodec_parameters_copy)                                                                       \
  X(avcodec_parameters_to_context)                                                                 \
  X(avcodec_parameters_from_context)                                                               \
  X(avcodec_send_packet)                                                                           \
  X(avcodec_receive_frame)                                                                         \
  X(avcodec_send_frame)                                                                            \
  X(avcodec_receive_packet)                                                                        \
  X(avcodec_flush_buffers)                                                                         \
  X(avcodec_decode_subtitle2)                                                                      \
  X(avcodec_encode_subtitle)                                                                       \
  X(avsubtitle_free)                                                                               \
  X(av_get_audio_frame_duration2)                                                                  \
  X(av_packet_alloc)                                                                               \
  X(av_packet_free)                                                                                \
  X(av_packet_ref)                                                                                 \
  X(av_packet_unref)                                                                               \
  X(av_packet_move_ref)                                                                            \
  X(av_packet_clone)                                                                               \
  X(av_new_packet)                                                                                 \
  X(av_packet_rescale_ts)                                                                          \
  X(av_packet_get_side_data)                                                                       \
  X(av_bsf_get_by_name)                                                                            \
  X(av_bsf_alloc)                                                                                  \
  X(av_bsf_init)                                                                                   \
  X(av_bsf_send_packet)                                                                            \
  X(av_bsf_receive_packet)                                                                         \
  X(av_bsf_free)

// Same shape as the other lists: the name given to X is written exactly as the library's function
// is named, with no prefix added. An X that appends a comma, for example to build an array of
// names, leaves one after the final entry.
#define TAVELO_AVFILTER_FUNCTIONS(X)                                                               \
  X(avfilter_version)                                                                              \
  X(avfilter_get_by_name)                                                                          \
  X(avfilter_graph_alloc)                                                                          \
  X(avfilter_graph_free)                                                                           \
  X(avfilter_graph_create_filter)                                                                  \
  X(avfilter_graph_parse_ptr)                                                                      \
  X(avfilter_graph_config)                                                                         \
  X(avfilter_link)                                                                                 \
  X(avfilter_inout_alloc)                                                                          \
  X(avfilter_inout_free)                                                                           \
  X(av_buffersrc_add_frame_flags)                                                                  \
  X(av_buffersink_get_frame)

// The longest list after the utility one. It holds both the demuxing and the muxing names, plus
// the avio functions. Like the other media libraries' lists, it starts with its library's version
// function.
#define TAVELO_AVFORMAT_FUNCTIONS(X)                                                               \
  X(avformat_version)                                                                              \
  X(avformat_alloc_context)                                                                        \
  X(avformat_alloc_output_context2)                                                                \
  X(avformat_free_context)                                                                         \
  X(avformat_get_class)                                                                            \
  X(avformat_new_stream)                                                                           \
  X(avformat_init_output)                                                                          \
  X(avformat_open_input)                                                                           \
  X(avformat_close_input)                                                                          \
  X(avformat_find_stream_info)                                                                     \
  X(av_find_input_format)                                                                          \
  X(av_guess_format)                                                                               \
  X(av_guess_codec)                                                                                \
  X(av_muxer_iterate)                                                                              \
  X(av_demuxer_iterate)                                                                            \
  X(avformat_query_codec)                                                                          \
  X(av_codec_get_id)                                                                               \
  X(av_codec_get_tag)                                                                              \
  X(av_filename_number_test)                                                                       \
  X(av_dump_format)                                                                                \
  X(av_guess_frame_rate)                                                                           \
  X(av_stream_get_side_data)                                                                       \
  X(av_stream_new_side_data)                                                                       \
  X(av_read_frame)                                                                                 \
  X(av_seek_frame)                                                                                 \
  X(avformat_seek_file)                                                                            \
  X(av_read_pause)                                                                                 \
  X(av_read_play)                                                                                  \
  X(avformat_write_header)                                                                         \
  X(av_interleaved_write_frame)                                                                    \
  X(av_write_trailer)                                                                              \
  X(av_sdp_create)                                                                                 \
  X(av_pkt_dump_log2)                                                                              \
  X(av_hex_dump_log)                                                                               \
  X(avio_open)                                                                                     \
  X(avio_open_dyn_buf)                                                                             \
  X(avio_close_dyn_buf)                                                                            \
  X(avio_alloc_context)                                                                            \
  X(avio_context_free)                                                                             \
  X(avio_closep)                                                                                   \
  X(avio_size)                                                                                     \
  X(avio_flush)                                                                                    \
  X(avio_seek)

// av_log in this list is the one frame_hook.cpp reaches as lav::av_log. That code tests it for
// null before calling it, so it does not assume this library is bound.
#define TAVELO_AVUTIL_FUNCTIONS(X)                                                                 \
  X(avutil_version)                                                                                \
  X(av_log)                                                                                        \
  X(av_log_set_callback)                                                                           \
  X(av_log_default_callback)                                                                       \
  X(av_log_get_level)                                                                              \
  X(av_log_set_level)                                                                              \
  X(av_log_format_line2)                                                                           \
  X(av_strerror)                                                                                   \
  X(av_malloc)                                                                                     \
  X(av_mallocz)                                                                                    \
  X(av_realloc)                                                                                    \
  X(av_free)                                                                                       \
  X(av_freep)                                                                                      \
  X(av_strdup)                                                                                     \
  X(av_strlcpy)                                                                                    \
  X(av_strstart)                                                                                   \
  X(av_dict_get)                                                                                   \
  X(av_dict_set)                                                                                   \
  X(av_dict_copy)                                                                                  \
  X(av_dict_free)                                                                                  \
  X(av_opt_find2)                                                                                  \
  X(av_opt_set)                                                                                    \
  X(av_opt_set_int)                                                                                \
  X(av_opt_set_bin)                                                                                \
  X(av_opt_get)                                                                                    \
  X(av_opt_get_int)                                                                                \
  X(av_opt_next)                                                                                   \
  X(av_gcd)                                                                                        \
  X(av_reduce)                                                                                     \
  X(av_d2q)                                                                                        \
  X(av_rescale)                                                                                    \
  X(av_rescale_rnd)                                                                                \
  X(av_rescale_q)                                                                                  \
  X(av_rescale_q_rnd)                                                                              \
  X(av_compare_ts)                                                                                 \
  X(av_gettime)                                                                                    \
  X(av_gettime_relative)                                                                           \
  X(av_parse_video_rate)                                                                           \
  X(av_parse_video_size)                                                                           \
  X(av_parse_time)                                                                                 \
  X(av_get_pix_fmt)                                                                                \
  X(av_get_pix_fmt_name)                                                                           \
  X(av_get_pix_fmt_string)                                                                         \
  X(av_pix_fmt_desc_get)                                                                           \
  X(av_pix_fmt_desc_next)                                                                          \
  X(av_pix_fmt_desc_get_id)                                                                        \
  X(av_get_sample_fmt)                                                                             \
  X(av_get_sample_fmt_name)                                                                        \
  X(av_get_sample_fmt_string)                                                                      \
  X(av_get_bytes_per_sample)                                                                       \
  X(av_sample_fmt_is_planar)                                                                       \
  X(av_get_packed_sample_fmt)                                                                      \
  X(av_get_media_type_string)                                                                      \
  X(av_get_picture_type_char)                                                                      \
  X(av_frame_alloc)                                                                                \
  X(av_frame_free)                                                                                 \
  X(av_frame_ref)                                                                                  \
  X(av_frame_unref)                                                                                \
  X(av_frame_clone)                                                                                \
  X(av_frame_get_buffer)                                                                           \
  X(av_frame_make_writable)                                                                        \
  X(av_frame_is_writable)                                                                          \
  X(av_frame_copy_props)                                                                           \
  X(av_image_alloc)                                                                                \
  X(av_image_fill_arrays)                                                                          \
  X(av_image_get_buffer_size)                                                                      \
  X(av_image_copy)                                                                                 \
  X(av_samples_set_silence)                                                                        \
  X(av_samples_copy)                                                                               \
  X(av_audio_fifo_alloc)                                                                           \
  X(av_audio_fifo_free)                                                                            \
  X(av_audio_fifo_write)                                                                           \
  X(av_audio_fifo_read)                                                                            \
  X(av_audio_fifo_size)                                                                            \
  X(av_channel_layout_default)                                                                     \
  X(av_channel_layout_copy)                                                                        \
  X(av_channel_layout_uninit)                                                                      \
  X(av_channel_layout_compare)                                                                     \
  X(av_channel_layout_describe)                                                                    \
  X(av_display_rotation_get)                                                                       \
  X(av_display_rotation_set)

// The shortest media list. Its first entry, like every media library's list here, is the version
// function.
#define TAVELO_SWSCALE_FUNCTIONS(X)                                                                \
  X(swscale_version)                                                                               \
  X(sws_get_class)                                                                                 \
  X(sws_getContext)                                                                                \
  X(sws_getCachedContext)                                                                          \
  X(sws_scale)                                                                                     \
  X(sws_freeContext)

// Each name appears in exactly one list, so an X that defines one object per name meets no
// duplicates between these lists.
#define TAVELO_SWRESAMPLE_FUNCTIONS(X)                                                             \
  X(swresample_version)                                                                            \
  X(swr_alloc_set_opts2)                                                                           \
  X(swr_init)                                                                                      \
  X(swr_convert)                                                                                   \
  X(swr_free)                                                                                      \
  X(swr_set_compensation)                                                                          \
  X(swr_get_delay)                                                                                 \
  X(swr_get_out_samples)

// The helper library: C standard I/O and string functions of the same C
// run-time library the media libraries use.
#define TAVELO_MYUTIL_FUNCTIONS(X)                                                                 \
  X(my_vsprintf)                                                                                   \
  X(my_fprintf)                                                                                    \
  X(my_snprintf)                                                                                   \
  X(my_fopen)                                                                                      \
  X(my_ftell)                                                                                      \
  X(my_fread)                                                                                      \
  X(my_fwrite)                                                                                     \
  X(my_fseek)                                                                                      \
  X(my_fclose)                                                                                     \
  X(my_strtok)                                                                                     \
  X(my_strtol)                                                                                     \
  X(my_strtod)
