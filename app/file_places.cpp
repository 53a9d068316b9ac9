/*
 * Answers questions about files on disk for the window. It parses the /proc/self/mounts text that
 * read_mount_table returns to tell whether a path lies on an optical-disc mount, and it tests
 * whether a folder can be written. It orders names naturally and expands folders into their media
 * files, using has_media_extension and name_order_before. It also finds the user guide.
 */
#include "file_places.h"

#include "batch_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

#include <unistd.h>

namespace tavelo::app {
namespace {

// Mount points escape blanks, tabs, new lines and backslashes as \ooo.
QString unescape_mount_field(const QString &field) {
  QString result;
  for (qsizetype i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash; "\040" becomes a blank, and any other backslash
    // is kept as it is.
    if (field[i] == u'\\' && i + 3 < field.size()) {
      bool ok = false;
      const int code = field.mid(i + 1, 3).toInt(&ok, 8);
      if (ok) {
        result += QChar(code);
        i += 3;
        continue;
      }
    }
    result += field[i];
  }
  return result;
}

bool contains_path(const QString &mount_point, const QString &path) {
  // The root contains every path.
  if (mount_point == u"/") return true;
  // The appended slash keeps "/media/cd" from containing "/media/cdrom".
  return path == mount_point || path.startsWith(mount_point + u'/');
}

QString absolute_clean(const QString &path) {
  const QFileInfo info(path);
  const QString canonical = info.canonicalFilePath();
  // canonicalFilePath is empty for a path that does not exist; the cleaned absolute path is used
  // then, so symbolic links are resolved only for existing paths.
  return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

bool name_order_before(const QString &a, const QString &b) {
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      const qsizetype start_a = i, start_b = j;
      while (i < a.size() && a[i].isDigit())
        ++i;
      while (j < b.size() && b[j].isDigit())
        ++j;
      const qulonglong x = a.mid(start_a, i - start_a).toULongLong();
      const qulonglong y = b.mid(start_b, j - start_b).toULongLong();
      // Equal values go on, so "a01" and "a1" tie here and the last line decides between them.
      if (x != y) return x < y;
      continue;
    }
    const int order = QString::compare(a.mid(i, 1), b.mid(j, 1), Qt::CaseInsensitive);
    if (order != 0) return order < 0;
    ++i;
    ++j;
  }
  // Whatever is left over decides, so "clip" comes before "clip 2".
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  // A case-sensitive tie-break keeps names that differ only in case in a fixed order.
  return a < b;
}

QString read_mount_table() {
  QFile file(QStringLiteral("/proc/self/mounts"));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  return QString::fromLocal8Bit(file.readAll());
}

bool is_on_optical_disc(const QString &path, const QString &mount_table) {
  const QString target = absolute_clean(path);
  QString best_type;
  qsizetype best_length = -1;
  for (const QString &line : mount_table.split(u'\n', Qt::SkipEmptyParts)) {
    // The fields are the device, the mount point and the file-system type.
    const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
    if (fields.size() < 3) continue;
    const QString mount_point = unescape_mount_field(fields[1]);
    // Later lines stack on earlier ones at the same point: >= keeps the last.
    if (contains_path(mount_point, target) && mount_point.size() >= best_length) {
      best_length = mount_point.size();
      best_type = fields[2];
    }
  }
  // When no line matches, best_type stays empty, which counts as no disc.
  return best_type == u"iso9660" || best_type == u"udf";
}

bool is_writable_folder(const QString &folder) {
  const QFileInfo info(folder);
  if (!info.isDir()) return false;
  // Creating an entry in a folder needs both write and search permission on it.
  return ::access(QFile::encodeName(info.absoluteFilePath()).constData(), W_OK | X_OK) == 0;
}

QString folder_of(const QString &file_name) {
  const QString folder = QFileInfo(file_name).absolutePath();
  // absolutePath of a file at the root is "/", which already ends in the separator.
  return folder.endsWith(u'/') ? folder : folder + u'/';
}

QStringList expand_folders(const QStringList &paths) {
  QStringList result;
  for (const QString &path : paths) {
    // Anything that is not a folder is passed on unchecked, missing files too.
    if (!QFileInfo(path).isDir()) {
      result << path;
      continue;
    }
    QStringList found;
    QDirIterator it(path, QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString file = it.next();
      if (has_media_extension(file)) found << file;
    }
    // Each folder's files are sorted among themselves, while the chosen paths keep their given
    // order.
    std::sort(found.begin(), found.end(),
              [](const QString &a, const QString &b) { return name_order_before(a, b); });
    result << found;
  }
  return result;
}

QString user_guide_path() {
  const QDir program(QCoreApplication::applicationDirPath());
  // The first candidate is relative to the program's folder, so an installed bin/ finds share/doc
  // beside it.
  const QStringList candidates = {
      program.filePath(QStringLiteral("../share/doc/tavelo/README.md")),
      QStringLiteral(TAVELO_SOURCE_DIR "/README.md"),
  };
  for (const QString &candidate : candidates)
    if (QFileInfo::exists(candidate)) return QDir::cleanPath(candidate);
  // When no README is found, the folder that would hold one is offered instead.
  for (const QString &candidate : candidates) {
    const QString folder = QFileInfo(candidate).absolutePath();
    if (QFileInfo(folder).isDir()) return QDir::cleanPath(folder);
  }
  return {};
}

} // namespace tavelo::app
