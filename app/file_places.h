// Where files live: optical-disc mounts, writable folders and the user guide.
#pragma once

#include <QString>
#include <QStringList>

namespace tavelo::app {

// The mount table of this process (/proc/self/mounts); empty when unreadable.
QString read_mount_table();

// Whether path lies on a mounted optical disc (an iso9660 or udf file
// system) according to a mount table in the /proc/self/mounts format. The
// deepest mount point that contains the path decides.
bool is_on_optical_disc(const QString &path, const QString &mount_table);

// Whether files can be created in folder.
bool is_writable_folder(const QString &folder);

// The folder of a file name, with a trailing separator ("/v/clip.avi" gives
// "/v/").
QString folder_of(const QString &file_name);

// Whether a comes before b in name order: letters without regard to case,
// runs of digits by their value ("clip 2" before "clip 10").
bool name_order_before(const QString &a, const QString &b);

// The paths with each folder replaced by the media files it holds, in its
// sub-folders too, in name order ("clip 2" before "clip 10"); other paths
// are kept as they are.
QStringList expand_folders(const QStringList &paths);

// The user guide the "Home" button opens: the README installed beside the
// program's share folder, else the one of the source tree it was built from,
// else the folder of either that exists; empty when there is none.
QString user_guide_path();

} // namespace tavelo::app
