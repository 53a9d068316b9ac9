// The window's small pieces: cell texts, engine options, error texts, the
// optical-disc rule, the hook handlers' drawing and the Qt scheduler.
#include "app_test_support.h"
#include "application.h"
#include "file_places.h"
#include "hook_drawing.h"
#include "qt_scheduler.h"
#include "screen_fit.h"

#include "engine/ffmpeg_exception.h"
#include "preview/bitmap.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

using namespace tavelo;
using namespace tavelo::app;

namespace {

// A picture whose every byte tells where it is: row r, byte b holds (r * 7 + b) & 0xFF.
void fill_pattern(TBitmap &bitmap) {
  // Each pixel takes three bytes, so a row holds width * 3 bytes. For example, row 2, byte 5 holds
  // 19, and row 40, byte 0 holds 280 & 0xFF = 24.
  for (int r = 0; r < bitmap.height(); ++r)
    for (int b = 0; b < bitmap.width() * 3; ++b)
      bitmap.ScanLine(r)[b] = (r * 7 + b) & 0xFF;
}

// Returns the three bytes of pixel (x, y), found x * 3 bytes into row y.
std::vector<uint8_t> pixel(TBitmap &bitmap, int x, int y) {
  const uint8_t *p = bitmap.ScanLine(y) + x * 3;
  return {p[0], p[1], p[2]};
}

// Uses a's size for both pictures and compares only the width * 3 pixel bytes of each row.
bool same_pixels(TBitmap &a, TBitmap &b) {
  for (int r = 0; r < a.height(); ++r)
    if (std::memcmp(a.ScanLine(r), b.ScanLine(r), a.width() * 3) != 0) return false;
  return true;
}

// Whether some pixel of the rectangle is close to the colour (blue, green, red).
bool has_colour(TBitmap &bitmap, QRect area, int blue, int green, int red) {
  // QRect's bottom() and right() are the last row and column inside the rectangle, so the loops
  // run up to and including them.
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const auto p = pixel(bitmap, x, y);
      // A pixel matches when every channel is within 39 of the one asked for. For example, (0, 0,
      // 230) counts as red (0, 0, 255), since 25 < 40.
      if (std::abs(p[0] - blue) < 40 && std::abs(p[1] - green) < 40 && std::abs(p[2] - red) < 40)
        return true;
    }
  return false;
}

// Raises an error of the given kind for each User event it gets.
struct Thrower : QObject {
  // Chooses between an FFMpegException and a std::logic_error for the next User event.
  bool engine_error = true;
  // Every event except User goes to QObject::event as usual. A User event never returns: it always
  // throws.
  bool event(QEvent *event) override {
    if (event->type() != QEvent::User) return QObject::event(event);
    if (engine_error) throw FFMpegException("Unknown option");
    throw std::logic_error("broken");
  }
};

} // namespace

class PiecesTest : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void progress_cell_data() {
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("expected");
    // A quarter: 500 of 2000 gives 25%.
    QTest::newRow("a quarter") << 500 << 2000 << "25%";
    QTest::newRow("start") << 0 << 2000 << "0%";
    // 1999 of 2000 gives 99%, so the percentage is cut down, not rounded.
    QTest::newRow("truncated") << 1999 << 2000 << "99%";
    QTest::newRow("all") << 2000 << 2000 << "100%";
    // 30000000 × 100 is larger than a 32-bit int can hold, so this row checks that the percentage
    // still comes out as 75%.
    QTest::newRow("long media") << 30000000 << 40000000 << "75%";
    // When the total is zero or below, the position is shown as h:mm:ss of milliseconds: 65000
    // gives 0:01:05, and 3723000 gives 1:02:03.
    QTest::newRow("no total") << 65000 << 0 << "0:01:05";
    QTest::newRow("unknown total") << 3723000 << -1 << "1:02:03";
    QTest::newRow("nothing yet") << 0 << 0 << "0:00:00";
  }
  void progress_cell() {
    QFETCH(int, current);
    QFETCH(int, total);
    QFETCH(QString, expected);
    QCOMPARE(progress_text(current, total), expected);
  }

  void size_cell_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << qint64(0) << "0 bytes";
    // Up to 1023, sizes are whole bytes. From 1024, they are in units of 1024.
    QTest::newRow("1023 bytes") << qint64(1023) << "1023 bytes";
    QTest::newRow("1024 bytes") << qint64(1024) << "1.0 kB";
    // 13118 × 1024 bytes is 12.81 MB in units of 1024 × 1024, which shows as 12.8 MB.
    QTest::newRow("the issue's 13118 kB") << qint64(13118 * 1024) << "12.8 MB";
    // A value of three figures drops the decimal, so 150 MB and 1023 bytes shows as "150 MB".
    QTest::newRow("three figures") << qint64(150 * 1024 * 1024 + 1023) << "150 MB";
    QTest::newRow("5 MB and a bit") << qint64(5 * 1024 * 1024 + 1023) << "5.0 MB";
    // 5000000000 bytes does not fit in 32 bits. Divided by 1024³ it is about 4.66, which shows as
    // 4.7 GB.
    QTest::newRow("beyond 4 GB") << qint64(5000000000) << "4.7 GB";
  }
  void size_cell() {
    QFETCH(qint64, bytes);
    QFETCH(QString, expected);
    QCOMPARE(size_text(bytes), expected);
  }

  void codec_threads_data() {
    QTest::addColumn<QString>("options");
    QTest::addColumn<int>("threads");
    QTest::addColumn<QString>("expected");
    // With no count in the options, threads=N is added on a line of its own. A setting of 0 still
    // adds threads=0.
    QTest::newRow("none yet") << "" << 0 << "threads=0";
    QTest::newRow("after audio-only") << "vn=1" << 0 << "vn=1\nthreads=0";
    // A threads entry already in the options is kept and not changed. Its line break, \r\n here,
    // is left as it is.
    QTest::newRow("user's own count") << "threads=4" << 0 << "threads=4";
    QTest::newRow("user's own among others") << "vn=1\r\nthreads=2" << 0 << "vn=1\r\nthreads=2";
    QTest::newRow("setting of 3") << "" << 3 << "threads=3";
    // A setting of -1 leaves the options untouched.
    QTest::newRow("switched off") << "vn=1" << -1 << "vn=1";
  }
  void codec_threads() {
    QFETCH(QString, options);
    QFETCH(int, threads);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(with_codec_threads(options.toStdString(), threads)), expected);
  }

  void open_dialog_filters() {
    const QStringList filters = open_file_filters();
    QCOMPARE(filters.size(), 5);
    const QStringList captions{"Video/Audio/Picture Files (", "Video Files (", "Audio Files (",
                               "Picture Files (", "All Files ("};
    // The five filters come in a fixed order, and each starts with its caption.
    for (int i = 0; i < 5; ++i)
      QVERIFY2(filters[i].startsWith(captions[i]), qPrintable(filters[i]));
    QCOMPARE(filters[3], QStringLiteral("Picture Files (*.BMP *.bmp *.GIF *.gif *.JPEG *.jpeg "
                                        "*.JPG *.jpg *.PNG *.png *.WEBP *.webp)"));
    QCOMPARE(filters[4], QStringLiteral("All Files (*)"));
    // Today's common kinds are among the media files.
    for (const char *pattern : {"*.webm", "*.m4v", "*.opus", "*.mts", "*.m2ts", "*.webp"})
      QVERIFY2(filters[0].contains(QLatin1String(pattern)), pattern);
    // The extension check ignores case, so .M2TS counts.
    QVERIFY(has_media_extension("/a/Clip.M2TS") && !has_media_extension("/a/notes.txt"));
    QVERIFY(filters[1].contains("*.mkv") && filters[1].contains("*.NSV"));
    // The video filter must not take in audio-only kinds.
    QVERIFY(!filters[1].contains("*.mp3"));
    QVERIFY(filters[2].contains("*.flac") && !filters[2].contains("*.png"));
  }

  void converting_texts_data() {
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("total");
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<QString>("expected");
    // 300 ms after the start, only the percentage is shown.
    QTest::newRow("just begun") << 200 << 10000 << qint64(300) << "Converting 2%";
    QTest::newRow("twice real time")
        << 4000 << 10000 << qint64(2000) << "Converting 40% · 0:02 · 2.0× · 0:03 left";
    QTest::newRow("slower than real time")
        << 30000 << 7230000 << qint64(60000) << "Converting 0% · 1:00 · 0.5× · 4:00:00 left";
    // With no total there is no percentage and no time left. The position shows as h:mm:ss, and
    // the speed is 65000 / 13000 = 5.0×.
    QTest::newRow("no total") << 65000 << 0 << qint64(13000) << "Converting 0:01:05 · 0:13 · 5.0×";
  }
  void converting_texts() {
    QFETCH(int, current);
    QFETCH(int, total);
    QFETCH(qint64, elapsed);
    QFETCH(QString, expected);
    QCOMPARE(converting_text(current, total, elapsed), expected);
  }

  void screen_places_data() {
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QRect>("expected");
    const QRect screen(0, 0, 1366, 768);
    QTest::newRow("on screen") << QRect(100, 100, 630, 520) << QRect(100, 100, 630, 520);
    // A frame off the right edge is pulled back so that its right edge meets the screen's: 1366 −
    // 630 = 736.
    QTest::newRow("right of it") << QRect(3000, 100, 630, 520) << QRect(736, 100, 630, 520);
    QTest::newRow("above it") << QRect(100, -900, 630, 520) << QRect(100, 0, 630, 520);
    // A frame larger than the screen is cut down to the screen itself.
    QTest::newRow("larger than it") << QRect(-50, 50, 2000, 1000) << QRect(0, 0, 1366, 768);
  }
  void screen_places() {
    QFETCH(QRect, frame);
    QFETCH(QRect, expected);
    QCOMPARE(fit_on_screen(frame, QRect(0, 0, 1366, 768)), expected);
  }

  // At most a third of the screen each way, with the display aspect.
  void preview_sizes_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<double>("aspect");
    QTest::addColumn<QSize>("expected");
    // An aspect of 0.0 in the rows below means the picture's own pixel size is used as it is.
    const double wide = 16.0 / 9;
    QTest::newRow("small, square pixels") << QSize(320, 240) << 0.0 << QSize(320, 240);
    // A third of the 1920x1080 screen is 640x360, and 1080p is scaled down to fit it.
    QTest::newRow("1080p") << QSize(1920, 1080) << 0.0 << QSize(640, 360);
    // At 16:9 the width becomes 240 × 16 / 9 = 426.67, which rounds to 427.
    QTest::newRow("16:9 iPod output") << QSize(320, 240) << wide << QSize(427, 240);
    // 576 rows at 16:9 need a width of 1024. That is over the 640x360 limit, so it is scaled down
    // to 640x360.
    QTest::newRow("16:9 DVD") << QSize(720, 576) << wide << QSize(640, 360);
  }
  void preview_sizes() {
    QFETCH(QSize, picture);
    QFETCH(double, aspect);
    QFETCH(QSize, expected);
    QCOMPARE(preview_size(picture, aspect, QSize(1920, 1080)), expected);
  }

  void aspect_and_size_texts() {
    QCOMPARE(aspect_value("16:9"), 16.0 / 9);
    QCOMPARE(aspect_value("1.5"), 1.5);
    // Empty text, a word, a zero denominator, non-numbers and three parts all give 0.0.
    for (const char *bad : {"", "auto", "16:0", "a:b", "1:2:3"})
      QCOMPARE(aspect_value(bad), 0.0);
    QCOMPARE(frame_size_value("320x240"), QSize(320, 240));
    // Only the form WxH with positive numbers gives a size. Names such as hd720 and a zero width
    // give an empty size.
    QVERIFY(frame_size_value("hd720").isEmpty() && frame_size_value("0x240").isEmpty());
  }

  void name_order() {
    QStringList names{"clip 10.avi", "Clip 2.avi", "clip 1.avi", "b.avi", "a10b.avi", "a9c.avi"};
    // The order ignores case and compares runs of digits by their value: a9c comes before a10b,
    // and "Clip 2" falls between "clip 1" and "clip 10".
    std::sort(names.begin(), names.end(), name_order_before);
    QCOMPARE(names, (QStringList{"a9c.avi", "a10b.avi", "b.avi", "clip 1.avi", "Clip 2.avi",
                                 "clip 10.avi"}));
  }

  void error_texts_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    // Text ending in a letter or a digit gets a full stop added.
    QTest::newRow("word") << "Failed"
                          << "Failed.";
    QTest::newRow("digit") << "Code 5"
                           << "Code 5.";
    // Text that already ends in a full stop, an exclamation mark or a bracket is left as it is.
    // Empty text stays empty.
    QTest::newRow("full stop") << "Failed."
                               << "Failed.";
    QTest::newRow("exclamation") << "Failed!"
                                 << "Failed!";
    QTest::newRow("bracket") << "(none)"
                             << "(none)";
    QTest::newRow("empty") << ""
                           << "";
  }
  void error_texts() {
    QFETCH(QString, message);
    QFETCH(QString, expected);
    QCOMPARE(error_text(message), expected);
  }

  void app_exception_icons() {
    apptest::MessageRecorder recorder;
    // An engine error is shown as a Warning, and any other std::exception as Critical. Both texts
    // go through the full-stop rule.
    show_app_exception(FFMpegException("Invalid frame size"));
    show_app_exception(std::runtime_error("out of memory"));
    QCOMPARE(recorder.messages.size(), size_t(2));
    QCOMPARE(recorder.messages[0].icon, QMessageBox::Warning);
    QCOMPARE(recorder.messages[0].text, QStringLiteral("Invalid frame size."));
    QCOMPARE(recorder.messages[1].icon, QMessageBox::Critical);
    QCOMPARE(recorder.messages[1].text, QStringLiteral("out of memory."));
  }

  void errors_reaching_the_event_loop_are_shown() {
    apptest::MessageRecorder recorder;
    Thrower thrower;
    // Goes through the posted-event queue, which sendPostedEvents empties at once.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::sendPostedEvents();
    thrower.engine_error = false;
    // Sent directly, without the queue. The sendEvent call itself returns false here, and the test
    // still goes on to the checks.
    QEvent event(QEvent::User);
    QVERIFY(!QCoreApplication::sendEvent(&thrower, &event));
    // Both throws, one from each delivery path, end up as one message each, with the same icons as
    // show_app_exception.
    QCOMPARE(recorder.messages.size(), size_t(2));
    QCOMPARE(recorder.messages[0].icon, QMessageBox::Warning);
    QCOMPARE(recorder.messages[0].text, QStringLiteral("Unknown option."));
    QCOMPARE(recorder.messages[1].icon, QMessageBox::Critical);
    QCOMPARE(recorder.messages[1].text, QStringLiteral("broken."));
  }

  void optical_disc_data() {
    // Mount points write a blank as \040. /media/cdrom/inner is an ext4 mount nested inside the
    // iso9660 one.
    const QString table = QStringLiteral("/dev/sda1 / ext4 rw,relatime 0 0\n"
                                         "/dev/sr0 /media/cdrom iso9660 ro,nosuid 0 0\n"
                                         "/dev/sr1 /media/dvd\\040disc udf ro 0 0\n"
                                         "/dev/sdb1 /media/cdrom/inner ext4 rw 0 0\n"
                                         "tmpfs /run tmpfs rw 0 0\n");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("expected");
    QTest::newRow("on iso9660") << table << "/media/cdrom/movie.avi" << true;
    QTest::newRow("on udf, blank in the mount point") << table << "/media/dvd disc/a/b.vob" << true;
    // /media/cdrom2 shares its leading text with /media/cdrom but is not inside it.
    QTest::newRow("same prefix, other folder") << table << "/media/cdrom2/movie.avi" << false;
    // The deepest mount point holding the path decides, so a file under the nested ext4 mount is
    // not on a disc.
    QTest::newRow("deeper disk mount wins") << table << "/media/cdrom/inner/x.avi" << false;
    QTest::newRow("root file system") << table << "/home/user/x.avi" << false;
    // An empty table never puts a path on a disc.
    QTest::newRow("no table") << QString() << "/media/cdrom/movie.avi" << false;
  }
  void optical_disc() {
    QFETCH(QString, table);
    QFETCH(QString, path);
    QFETCH(bool, expected);
    QCOMPARE(is_on_optical_disc(path, table), expected);
  }

  void folders() {
    // The folder keeps its trailing slash, and a file at the root gives "/".
    QCOMPARE(folder_of(QStringLiteral("/v/clip.avi")), QStringLiteral("/v/"));
    QCOMPARE(folder_of(QStringLiteral("/clip.avi")), QStringLiteral("/"));
    QTemporaryDir dir;
    QVERIFY(is_writable_folder(dir.path()));
    QVERIFY(!is_writable_folder(dir.filePath(QStringLiteral("missing"))));
    // Uses the machine's real mount table. The temporary folder is expected not to be on a disc
    // there.
    QVERIFY(!is_on_optical_disc(dir.filePath(QStringLiteral("x.avi")), read_mount_table()));
  }

  void before_hook_data() {
    // The time stamps are in microseconds: 5000000 is 5 s.
    QTest::addColumn<qint64>("pts");
    QTest::addColumn<int>("expected");
    QTest::newRow("start") << qint64(0) << int(haContinue);
    QTest::newRow("just before 5 s") << qint64(4999999) << int(haContinue);
    // From 5 s up to just under 10 s frames are ignored. From 10 s they continue again, and from
    // 15 s on the hook stops.
    QTest::newRow("5 s") << qint64(5000000) << int(haIgnore);
    QTest::newRow("just before 10 s") << qint64(9999999) << int(haIgnore);
    QTest::newRow("10 s") << qint64(10000000) << int(haContinue);
    QTest::newRow("just before 15 s") << qint64(14999999) << int(haContinue);
    QTest::newRow("15 s") << qint64(15000000) << int(haStop);
    QTest::newRow("an hour") << qint64(3600000000) << int(haStop);
  }
  void before_hook() {
    QFETCH(qint64, pts);
    QFETCH(int, expected);
    QCOMPARE(int(before_hook_action(pts)), expected);
  }

  // Frames that leave the picture alone, with what they say to the engine.
  void custom_hook_untouched_data() {
    QTest::addColumn<int>("frame");
    QTest::addColumn<bool>("update");
    QTest::addColumn<bool>("stop");
    // Frames 100 to 149 do not ask for an update. Frames 550 and 900 ask for an update and a stop.
    QTest::newRow("100") << 100 << false << false;
    QTest::newRow("149") << 149 << false << false;
    QTest::newRow("550") << 550 << true << true;
    QTest::newRow("900") << 900 << true << true;
  }
  void custom_hook_untouched() {
    QFETCH(int, frame);
    QFETCH(bool, update);
    QFETCH(bool, stop);
    TBitmap bitmap(64, 48), original(64, 48);
    fill_pattern(bitmap);
    fill_pattern(original);
    // got_update starts true and got_stop starts false, so each check shows the value the hook
    // itself wrote.
    bool got_update = true, got_stop = false;
    // A time stamp of 0 and an empty icon, so only the frame number can change what is drawn.
    draw_custom_hook(bitmap, frame, 0, got_update, got_stop, QImage());
    QCOMPARE(got_update, update);
    QCOMPARE(got_stop, stop);
    QVERIFY(same_pixels(bitmap, original));
  }

  // Frames with text: white below 250 and from 350, red from 250.
  void custom_hook_text_data() {
    QTest::addColumn<int>("frame");
    QTest::addColumn<bool>("red");
    QTest::newRow("first frame") << 1 << false;
    QTest::newRow("99") << 99 << false;
    QTest::newRow("time stamp") << 150 << false;
    QTest::newRow("name in red") << 300 << true;
  }
  void custom_hook_text() {
    QFETCH(int, frame);
    QFETCH(bool, red);
    TBitmap bitmap(320, 240); // black
    bool update = true, stop = false;
    draw_custom_hook(bitmap, frame, 1234567, update, stop, QImage());
    QVERIFY(update);
    QVERIFY(!stop);
    const QRect text_area(10, 10, 200, 30);
    // The colours are given as blue, green, red, so (0, 0, 255) is red. Exactly one of red or
    // white must appear in the text area.
    QCOMPARE(has_colour(bitmap, text_area, 0, 0, 255), red);
    QCOMPARE(has_colour(bitmap, text_area, 255, 255, 255), !red);
    // The rectangle covers rows 0 to 8, just above the text area's top at 10.
    QVERIFY(!has_colour(bitmap, QRect(0, 0, 320, 9), 255, 255, 255));     // nothing above 10
    // Rows 100 to 239 lie well below the text.
    QVERIFY(!has_colour(bitmap, QRect(0, 100, 320, 140), 255, 255, 255)); // far below
  }

  void custom_hook_icon() {
    QImage icon(16, 16, QImage::Format_ARGB32);
    // The icon is filled with opaque green, which shows up as the bytes 0, 255, 0, as the green
    // channel sits in the middle in either order.
    icon.fill(QColor(0, 255, 0));
    TBitmap bitmap(100, 80);
    bool update = true, stop = false;
    draw_custom_hook(bitmap, 250, 0, update, stop, icon);
    // Lower-right corner 10 pixels in from the picture's: x 74..89, y 54..69.
    QCOMPARE(pixel(bitmap, 74, 54), (std::vector<uint8_t>{0, 255, 0}));
    QCOMPARE(pixel(bitmap, 89, 69), (std::vector<uint8_t>{0, 255, 0}));
    // The pixels just past each corner of the icon stay black, so the icon is exactly 16 pixels
    // each way.
    QCOMPARE(pixel(bitmap, 90, 70), (std::vector<uint8_t>{0, 0, 0}));
    QCOMPARE(pixel(bitmap, 73, 53), (std::vector<uint8_t>{0, 0, 0}));
  }

  // The flips take the text with them: it ends up at the bottom, or on the right.
  void custom_hook_flips_data() {
    QTest::addColumn<int>("frame");
    QTest::addColumn<QRect>("text_area");
    QTest::addColumn<QRect>("empty_area");
    // Frame 400 flips vertically, which carries the text from the top rows to the bottom ones.
    QTest::newRow("vertical") << 400 << QRect(10, 200, 400, 30) << QRect(0, 0, 640, 30);
    // Frame 500 flips horizontally, which carries the text from the left to the right part.
    QTest::newRow("horizontal") << 500 << QRect(330, 10, 300, 30) << QRect(0, 0, 290, 240);
  }
  void custom_hook_flips() {
    QFETCH(int, frame);
    QFETCH(QRect, text_area);
    QFETCH(QRect, empty_area);
    TBitmap bitmap(640, 240);
    bool update = true, stop = false;
    draw_custom_hook(bitmap, frame, 0, update, stop, QImage());
    QVERIFY(has_colour(bitmap, text_area, 255, 255, 255));
    QVERIFY(!has_colour(bitmap, empty_area, 255, 255, 255));
  }

  void flips_are_exact_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // Odd sizes check the middle row and column that a flip must leave in place. One row checks
    // that a vertical flip with a single row changes nothing.
    QTest::newRow("even") << 6 << 4;
    QTest::newRow("odd") << 5 << 3;
    QTest::newRow("one row") << 7 << 1;
  }
  void flips_are_exact() {
    QFETCH(int, width);
    QFETCH(int, height);
    TBitmap original(width, height), bitmap(width, height);
    fill_pattern(original);
    fill_pattern(bitmap);
    // After the flip, row y must hold what the original had in row height − 1 − y.
    flip_vertically(bitmap);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        QCOMPARE(pixel(bitmap, x, y), pixel(original, x, height - 1 - y));
    // The pattern is refilled so that the horizontal flip starts from the unflipped picture.
    fill_pattern(bitmap);
    flip_horizontally(bitmap);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        QCOMPARE(pixel(bitmap, x, y), pixel(original, width - 1 - x, y));
  }

  // Posted from a worker, the action runs on the application thread, not sooner than asked.
  void scheduler_runs_on_the_application_thread() {
    QtScheduler scheduler;
    std::atomic<bool> ran{false};
    QThread *ran_on = nullptr;
    QElapsedTimer clock;
    clock.start();
    qint64 ran_after = -1;
    std::thread worker([&] {
      // A 120 ms delay is asked for from a thread that is not the application thread.
      scheduler.post_delayed(120, [&] {
        ran_on = QThread::currentThread();
        ran_after = clock.elapsed();
        ran = true;
      });
    });
    // Joining first makes sure the action was posted before the test starts waiting.
    worker.join();
    // QTRY_VERIFY_WITH_TIMEOUT keeps processing events until ran is set, or fails after 5000 ms.
    QTRY_VERIFY_WITH_TIMEOUT(ran.load(), 5000);
    QCOMPARE(ran_on, QApplication::instance()->thread());
    // 110 rather than 120 leaves 10 ms of slack for the timer.
    QVERIFY2(ran_after >= 110, qPrintable(QString::number(ran_after)));
  }

  void scheduler_drops_actions_when_destroyed() {
    bool ran = false;
    {
      QtScheduler scheduler;
      // Both actions are posted and the scheduler is destroyed before any event is processed, so
      // neither of them has run yet.
      scheduler.post_delayed(0, [&] { ran = true; });
      scheduler.post_delayed(30, [&] { ran = true; });
    }
    // The wait processes events for longer than the 30 ms delay. Any action that had survived the
    // scheduler would run in that time.
    QTest::qWait(100);
    QVERIFY(!ran);
  }

  void scheduler_keeps_order_of_equal_delays() {
    QtScheduler scheduler;
    QStringList order;
    for (const char *name : {"a", "b", "c"})
      scheduler.post_delayed(10, [&order, name] { order << QString::fromLatin1(name); });
    // QTRY_COMPARE processes events until the three names arrive in the order they were posted.
    QTRY_COMPARE(order, (QStringList{"a", "b", "c"}));
  }
};

// This program runs on the window program's own application object.
int main(int argc, char **argv) {
  // Uses the offscreen platform unless the environment already names one, so the tests need no
  // display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The window program's own Application class is made here, before the test object.
  tavelo::app::Application app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Tavelo"));
  PiecesTest test;
  // The test runs on that application, with the command line passed on to QTest.
  return QTest::qExec(&test, argc, argv);
}
#include "app_pieces_test.moc"
