/*
 * Turns raw numbers into the texts the window shows for file sizes, clock times and conversion
 * progress. One table of extensions supplies both the open dialog's filters and the test that
 * picks media files out of folders. The table's first entry holds every media extension, so that
 * test and the dialog's first filter accept the same files.
 */
#include "batch_text.h"

#include <QFileInfo>

#include <algorithm>

namespace tavelo::app {
namespace {

// The kinds of files the open dialog offers, by extension.
struct FileKind {
  const char *caption;
  const char *extensions; // separated by ";"
};
// Each entry becomes one dialog filter, in this order, and All Files follows them.
constexpr FileKind file_kinds[] = {
    {"Video/Audio/Picture Files",
     "AVI;AVM;ASF;WMV;AVS;FLV;MKV;MOV;3GP;MP4;M4V;MPG;MPEG;DAT;OGM;OGV;VOB;RM;RMVB;TS;TP;MTS;"
     "M2TS;IFO;NSV;WEBM;MP3;AAC;WAV;WMA;CDA;FLAC;M4A;MID;MKA;MP2;MPA;MPC;APE;OFR;OGG;OPUS;RA;WV;"
     "TTA;AC3;DTS;BMP;GIF;JPEG;JPG;PNG;WEBP"},
    {"Video Files", "AVI;AVM;ASF;WMV;AVS;FLV;MKV;MOV;3GP;MP4;M4V;MPG;MPEG;DAT;OGM;OGV;VOB;RM;RMVB;"
                    "TS;TP;MTS;M2TS;IFO;NSV;WEBM"},
    {"Audio Files",
     "MP3;AAC;WAV;WMA;CDA;FLAC;M4A;MID;MKA;MP2;MPA;MPC;APE;OFR;OGG;OPUS;RA;WV;TTA;AC3;DTS"},
    {"Picture Files", "BMP;GIF;JPEG;JPG;PNG;WEBP"},
};

QStringList extensions_of(const FileKind &kind) {
  return QString::fromLatin1(kind.extensions).split(u';');
}

} // namespace

QString progress_text(int32_t current_duration, int32_t total_duration) {
  // The current value is widened to 64 bits before it is multiplied by 100, so long durations
  // cannot overflow int32; 500 of 2000 gives 25%.
  if (total_duration > 0)
    return QString::number(int64_t{current_duration} * 100 / total_duration) + u'%';
  // A negative duration shows as 0:00:00, and 65000 ms gives 0:01:05.
  const int64_t seconds = std::max<int32_t>(current_duration, 0) / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600)
      .arg(seconds / 60 % 60, 2, 10, QChar(u'0'))
      .arg(seconds % 60, 2, 10, QChar(u'0'));
}

QString size_text(int64_t bytes) {
  if (bytes < 1024) return QStringLiteral("%1 bytes").arg(std::max<int64_t>(bytes, 0));
  const char *units[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // The loop stops at TB, so 2^50 bytes shows as 1024 TB.
  for (; value >= 1024 && unit < 3; ++unit)
    value /= 1024;
  // There is one decimal below 100 and none from 100 up; 13107 bytes gives 12.8 kB.
  return QStringLiteral("%1 %2").arg(value, 0, 'f', value < 100 ? 1 : 0).arg(units[unit]);
}

QString clock_text(int64_t milliseconds) {
  const int64_t seconds = std::max<int64_t>(milliseconds, 0) / 1000;
  const QString minutes_seconds =
      QStringLiteral("%1:%2").arg(seconds / 60 % 60).arg(seconds % 60, 2, 10, QChar(u'0'));
  if (seconds < 3600) return minutes_seconds;
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600)
      .arg(seconds / 60 % 60, 2, 10, QChar(u'0'))
      .arg(seconds % 60, 2, 10, QChar(u'0'));
}

QString converting_text(int32_t current_duration, int32_t total_duration, int64_t elapsed_ms) {
  QString text = QStringLiteral("Converting ") + progress_text(current_duration, total_duration);
  // Speed and time left wait until one second has elapsed and some time has been converted.
  if (elapsed_ms < 1000 || current_duration <= 0) return text;
  // This is milliseconds of media per millisecond of clock: 30000 in 10000 ms is 3.0×, and 30000
  // left of 60000 then gives 10000 ms, shown as "0:10".
  const double speed = static_cast<double>(current_duration) / static_cast<double>(elapsed_ms);
  text += QStringLiteral(" · %1 · %2×").arg(clock_text(elapsed_ms)).arg(speed, 0, 'f', 1);
  if (total_duration > current_duration)
    text += QStringLiteral(" · %1 left")
                .arg(clock_text(static_cast<int64_t>((total_duration - current_duration) / speed)));
  return text;
}

QStringList open_file_filters() {
  QStringList filters;
  for (const FileKind &kind : file_kinds) {
    QStringList patterns;
    // Names are matched with regard to case here: each extension both ways.
    for (const QString &extension : extensions_of(kind))
      patterns << QStringLiteral("*.") + extension << QStringLiteral("*.") + extension.toLower();
    filters << QStringLiteral("%1 (%2)").arg(QLatin1String(kind.caption), patterns.join(u' '));
  }
  filters << QStringLiteral("All Files (*)");
  return filters;
}

bool has_media_extension(const QString &file_name) {
  // Built once, on the first call.
  static const QStringList media = extensions_of(file_kinds[0]);
  // suffix() takes the text after the last dot, so "a.tar.MP4" matches MP4.
  return media.contains(QFileInfo(file_name).suffix(), Qt::CaseInsensitive);
}

} // namespace tavelo::app
