/*
 * Checks the preview helpers: the text made from a pts, the previewer factory registry, and the
 * TBitmap pixel buffer. The factory tests use a fake previewer that stays open for a set number of
 * pictures. They install a factory through set_previewer_factory and reset it to empty before
 * returning, because the installed factory persists from one create_previewer call to the next.
 * The bitmap tests cover row layout, clearing on resize, bounds checks and the canvas lock.
 */
#include "preview/bitmap.h"
#include "preview/previewer.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
}

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavelo {
namespace {

// The cases read pts as microseconds. 3723456789 splits into 3723 s (1 h 2 min 3 s) plus 456789
// µs, whose 45 hundredths print as .045. 999999 shows that hundredths are truncated, not rounded.
// 360000000000 (100 h) shows that the hours field grows past two digits.
TEST(FormatPreviewTime, PrintsHoursMinutesSecondsAndHundredths) {
  struct Case {
    int64_t pts;
    const char *text;
  };
  const std::vector<Case> cases = {
      {AV_NOPTS_VALUE, "N/A"},         {0, "00:00:00.000"},
      {1500000, "00:00:01.050"}, // hundredths, printed with three digits
      {999999, "00:00:00.099"},        {59999999, "00:00:59.099"},
      {60000000, "00:01:00.000"},      {3723456789, "01:02:03.045"},
      {360000000000, "100:00:00.000"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(format_preview_time(c.pts), c.text) << c.pts;
}

// Stays open for a given number of pictures and remembers the last one.
class FakePreviewer : public TPreviewer {
public:
  explicit FakePreviewer(int pictures_until_closed) : remaining_(pictures_until_closed) {}
  // Reports the previewer as still open while pictures remain. With 2, the first call leaves 1 and
  // returns true, and the second leaves 0 and returns false.
  bool update_preview(TBitmap &bitmap, int32_t frame_number, int64_t pts) override {
    last_width = bitmap.width();
    last_frame = frame_number;
    last_pts = pts;
    return --remaining_ > 0;
  }
  int last_width = 0, last_frame = 0;
  int64_t last_pts = 0;

private:
  int remaining_;
};

TEST(PreviewerFactory, CreatesThroughTheInstalledFactoryOnly) {
  // With an empty factory, create_previewer yields null instead of calling anything.
  set_previewer_factory({});
  EXPECT_EQ(create_previewer(), nullptr);

  int created = 0;
  set_previewer_factory([&created] {
    ++created;
    return std::make_unique<FakePreviewer>(2);
  });
  auto first = create_previewer();
  auto second = create_previewer();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(created, 2);

  TBitmap bitmap(8, 4);
  EXPECT_TRUE(first->update_preview(bitmap, 1, 40000));
  EXPECT_FALSE(first->update_preview(bitmap, 2, 80000));
  // The cast holds because the installed factory only makes FakePreviewer.
  const auto &fake = static_cast<FakePreviewer &>(*first);
  EXPECT_EQ(fake.last_width, 8);
  EXPECT_EQ(fake.last_frame, 2);
  EXPECT_EQ(fake.last_pts, 80000);

  set_previewer_factory({});
  EXPECT_EQ(create_previewer(), nullptr);
}

// The factory runs outside the registry's lock, so it may itself wait for
// another thread that creates a previewer (a window factory waits for the
// main thread, which may be creating one too).
TEST(PreviewerFactory, FactoryMayWaitForAnotherThreadCreatingAPreviewer) {
  std::atomic<int> calls{0};
  std::unique_ptr<TPreviewer> from_other_thread;
  set_previewer_factory([&] {
    // Only the first call starts the thread and waits for it. That thread's create_previewer runs
    // the factory a second time while the first call is still inside it, which could not finish if
    // the registry kept its lock around the call.
    if (calls++ == 0) std::thread([&] { from_other_thread = create_previewer(); }).join();
    return std::make_unique<FakePreviewer>(1);
  });
  EXPECT_NE(create_previewer(), nullptr);
  EXPECT_NE(from_other_thread, nullptr);
  EXPECT_EQ(calls, 2);
  set_previewer_factory({});
}

// The expected strides fit three bytes per pixel, rounded up to a multiple of four: 5 pixels take
// 15 bytes, padded to 16, and 640 take exactly 1920.
TEST(Bitmap, RowsAreContiguousWithFourByteAlignedLines) {
  struct Case {
    int width, height, bytes_per_line;
  };
  const std::vector<Case> cases = {{1, 1, 4}, {2, 3, 8}, {4, 2, 12}, {5, 2, 16}, {640, 2, 1920}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    TBitmap bitmap(c.width, c.height);
    EXPECT_EQ(bitmap.bytes_per_line(), c.bytes_per_line);
    EXPECT_EQ(bitmap.size_in_bytes(), static_cast<std::size_t>(c.bytes_per_line) * c.height);
    EXPECT_EQ(bitmap.ScanLine(0), bitmap.bits());
    for (int row = 1; row < c.height; ++row)
      EXPECT_EQ(bitmap.ScanLine(row) - bitmap.ScanLine(row - 1), c.bytes_per_line);
  }
}

TEST(Bitmap, ResizingClearsThePixelsAndRowsOutsideThrow) {
  TBitmap bitmap(4, 2);
  // Fills the 12 bytes of row 1 (four pixels of three bytes), so index 11 is the last byte
  // written.
  std::memset(bitmap.ScanLine(1), 0xAB, 4 * 3);
  EXPECT_EQ(bitmap.ScanLine(1)[11], 0xAB);
  bitmap.set_size(3, 3);
  EXPECT_EQ(bitmap.width(), 3);
  EXPECT_EQ(bitmap.height(), 3);
  for (int row = 0; row < 3; ++row)
    for (int i = 0; i < bitmap.bytes_per_line(); ++i)
      ASSERT_EQ(bitmap.ScanLine(row)[i], 0);
  EXPECT_THROW(bitmap.ScanLine(3), std::out_of_range);
  EXPECT_THROW(bitmap.ScanLine(-1), std::out_of_range);

  TBitmap empty;
  EXPECT_EQ(empty.bits(), nullptr);
  EXPECT_THROW(empty.ScanLine(0), std::out_of_range);
}

TEST(Bitmap, CanvasLockExcludesOtherThreads) {
  TBitmap bitmap(2, 2);
  std::lock_guard guard(bitmap.canvas_lock());
  bool other_got_it = true;
  std::thread([&] {
    // The attempt runs on another thread, so the result shows exclusion between threads whether or
    // not the owner could relock. The unlock keeps the lock balanced if it was taken.
    other_got_it = bitmap.canvas_lock().try_lock();
    if (other_got_it) bitmap.canvas_lock().unlock();
  }).join();
  EXPECT_FALSE(other_got_it);
}

} // namespace
} // namespace tavelo
