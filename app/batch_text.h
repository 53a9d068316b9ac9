// The texts the window shows for files and batches: sizes, times, progress
// and the open dialog's filters.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace tavelo::app {

// "25%" for 500 of 2000; the converted time ("0:01:05") when the total is
// unknown (0 or less).
QString progress_text(int32_t current_duration, int32_t total_duration);
// "1023 bytes", "1.0 kB", "12.8 MB", "128 MB", "2.4 GB" (units of 1024).
QString size_text(int64_t bytes);
// "0:05", "12:34", "1:02:03" for milliseconds.
QString clock_text(int64_t milliseconds);
// A converting row: "Converting 45%", then the elapsed time, the speed in
// times real time and the time left once they can be told.
QString converting_text(int32_t current_duration, int32_t total_duration, int64_t elapsed_ms);
// The open dialog's filters: the media files, then videos, sounds and
// pictures alone, then all files.
QStringList open_file_filters();
// Whether a file's extension is one of the media files' (folders add only
// those).
bool has_media_extension(const QString &file_name);

} // namespace tavelo::app
