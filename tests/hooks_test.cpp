// The per-picture hooks of the video path: the plug-in gate (periods and the
// before-hook event), the custom-hook event, deinterlacing, the hook buffer,
// and the preview hand-off.
#include "engine/deinterlace.h"
#include "engine/engine.h"
#include "preview/bitmap.h"
#include "preview/previewer.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tavelo;
using namespace std::chrono_literals;

namespace {

// Path of the framelog plug-in. add_framelog passes it to the engine together with the log file it
// writes, and logged_pts reads that log back.
const std::string framelog_plugin = std::string(TAVELO_BIN_DIR) + "/libtavelo_framelog.so";

struct LogLine {
  int level;
  std::string text;
};

// Alignment 0 lets the library pick the line padding. A failed allocation throws, so a test stops
// before any helper writes through empty plane pointers.
FramePtr make_picture(int width, int height, AVPixelFormat format) {
  FramePtr frame = make_frame();
  frame->width = width;
  frame->height = height;
  frame->format = format;
  if (lav::av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("no frame buffer");
  return frame;
}

// Width and height of a plane of a picture.
std::pair<int, int> plane_size(const AVFrame *frame, int plane) {
  const AVPixFmtDescriptor *desc =
      lav::av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  // The luma plane, the alpha plane and every plane of a format with fewer than three components
  // have the picture's full size. Other planes are rounded up, because -((-w) >> s) is a ceiling
  // division by 2^s. For example, width 65 with log2_chroma_w 1 gives -(-65 >> 1) = -(-33) = 33.
  if (plane == 0 || plane == 3 || desc->nb_components < 3) return {frame->width, frame->height};
  return {-((-frame->width) >> desc->log2_chroma_w), -((-frame->height) >> desc->log2_chroma_h)};
}

int plane_count(const AVFrame *frame) {
  // The number of planes is taken as the format's component count.
  return lav::av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format))->nb_components;
}

// Only the visible width of each row is written, so padding past it is left alone. Values are cut
// to eight bits, so 200 + 63 = 263 is stored as 7.
void fill_plane(AVFrame *frame, int plane, const std::function<int(int x, int y)> &value) {
  const auto [width, height] = plane_size(frame, plane);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      frame->data[plane][y * frame->linesize[plane] + x] = static_cast<uint8_t>(value(x, y));
}

void fill_yuv(AVFrame *frame, int y, int u, int v) {
  fill_plane(frame, 0, [y](int, int) { return y; });
  fill_plane(frame, 1, [u](int, int) { return u; });
  fill_plane(frame, 2, [v](int, int) { return v; });
}

// The pixels of every plane, row by row without padding.
std::vector<uint8_t> pixels(const AVFrame *frame) {
  // Line padding is dropped, so two pictures with the same visible content compare equal even when
  // their linesizes differ.
  std::vector<uint8_t> out;
  for (int plane = 0; plane < plane_count(frame); ++plane) {
    const auto [width, height] = plane_size(frame, plane);
    for (int y = 0; y < height; ++y) {
      const uint8_t *row = frame->data[plane] + y * frame->linesize[plane];
      out.insert(out.end(), row, row + width);
    }
  }
  return out;
}

// Mean absolute difference between vertically adjacent lines of a plane.
double line_to_line_difference(const AVFrame *frame, int plane) {
  const auto [width, height] = plane_size(frame, plane);
  double sum = 0;
  // Each line from the second on is compared with the one above it, and the sum is divided by the
  // number of pairs, width * (height - 1). For the combed fill used below, neighbouring lines
  // differ by 160 wherever neither value wraps.
  for (int y = 1; y < height; ++y)
    for (int x = 0; x < width; ++x)
      sum += std::abs(frame->data[plane][y * frame->linesize[plane] + x] -
                      frame->data[plane][(y - 1) * frame->linesize[plane] + x]);
  return sum / (width * (height - 1));
}

// Mean absolute difference between two pictures of the same size and format.
double picture_difference(const AVFrame *a, const AVFrame *b) {
  // b is indexed with a's length, so both pictures must have the same size and format.
  const std::vector<uint8_t> pa = pixels(a), pb = pixels(b);
  double sum = 0;
  for (size_t i = 0; i < pa.size(); ++i)
    sum += std::abs(pa[i] - pb[i]);
  return sum / static_cast<double>(pa.size());
}

// Packed copies of a picture's planes (alignment 1), both ways.
void copy_from_buffer(AVFrame *frame, std::vector<uint8_t> &bytes) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  uint8_t *planes[4] = {};
  int linesize[4] = {};
  // With alignment 1, av_image_fill_arrays points the planes into the packed bytes, and
  // av_image_copy then moves only the visible rows. The vector must therefore hold
  // av_image_get_buffer_size(format, width, height, 1) bytes.
  lav::av_image_fill_arrays(planes, linesize, bytes.data(), format, frame->width, frame->height, 1);
  const uint8_t *source[4] = {planes[0], planes[1], planes[2], planes[3]};
  lav::av_image_copy(frame->data, frame->linesize, source, linesize, format, frame->width,
                     frame->height);
}

void copy_to_buffer(const AVFrame *frame, std::vector<uint8_t> &bytes) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  uint8_t *planes[4] = {};
  int linesize[4] = {};
  // This mirrors copy_from_buffer with source and destination swapped. The caller sizes the vector
  // the same way.
  lav::av_image_fill_arrays(planes, linesize, bytes.data(), format, frame->width, frame->height, 1);
  const uint8_t *source[4] = {frame->data[0], frame->data[1], frame->data[2], frame->data[3]};
  lav::av_image_copy(planes, linesize, source, frame->linesize, format, frame->width,
                     frame->height);
}

// The pts of every picture a framelog plug-in saw.
std::vector<int64_t> logged_pts(const std::string &file) {
  // Lines that do not match "frame N pts P" are skipped. A log file that was never written opens
  // as a failed stream and yields an empty list.
  std::vector<int64_t> pts;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    long long frame = 0, value = 0;
    if (std::sscanf(line.c_str(), "frame %lld pts %lld", &frame, &value) == 2) pts.push_back(value);
  }
  return pts;
}

class HooksTest : public ::testing::Test {
protected:
  // The engine is prepared for a task, and a bare 64x48 YUV420P video decoder context stands in
  // for a decoder. The decoded picture is what process() hands to the hooks when a test gives
  // none.
  void SetUp() override {
    test::load_libraries();
    engine.prepare_task();
    // Entries are appended under log_mutex, the lock that logged() takes to read them.
    engine.on_log = [this](RIveruzUVazud &, int level, const std::string &text) {
      std::lock_guard guard(log_mutex);
      log.push_back({level, text});
    };
    dec.reset(lav::avcodec_alloc_context3(nullptr));
    dec->codec_type = AVMEDIA_TYPE_VIDEO;
    dec->width = 64;
    dec->height = 48;
    dec->pix_fmt = AV_PIX_FMT_YUV420P;
    // ist only borrows the context. dec owns it and lives as long as the fixture.
    ist.dec = dec.get();
    decoded = make_picture(64, 48, AV_PIX_FMT_YUV420P);
    fill_yuv(decoded.get(), 81, 90, 240); // red
  }
  // The factory installed by PostHookTest captures the fixture. Clearing it here keeps a later
  // test from calling into a destroyed record.
  void TearDown() override { set_previewer_factory({}); }

  // The option value is the plug-in's path followed, after a space, by its argument, here the log
  // file.
  void add_framelog() { engine.set_option("vhook", framelog_plugin + " " + framelog_file); }

  // Runs one picture through the hooks; returns what the caller would go on with.
  AVFrame *process(int64_t pts, AVFrame *picture = nullptr) {
    // preprocess_video_frame can repoint result at another picture. The tests take a pointer that
    // no longer equals the input as the sign that a hook or the deinterlacer produced a working
    // copy.
    ist.current_pts = pts;
    AVFrame *result = picture ? picture : decoded.get();
    engine.preprocess_video_frame(ist, result);
    return result;
  }
  bool logged(int level, const std::string &text) {
    std::lock_guard guard(log_mutex);
    // A match needs both the exact level and the exact text.
    for (const LogLine &line : log)
      if (line.level == level && line.text == text) return true;
    return false;
  }

  test::TempDir dir;
  // This initialiser uses dir, which works only because dir is declared first and members are
  // initialised in declaration order.
  std::string framelog_file = dir.file("frames.log");
  RIveruzUVazud engine;
  CodecContextPtr dec;
  InputStreamRec ist;
  FramePtr decoded;
  std::mutex log_mutex;
  std::vector<LogLine> log;
};

// ---- The plug-in gate --------------------------------------------------------

TEST_F(HooksTest, PeriodsGateThePluginsAndTheLastOneEndsThem) {
  add_framelog();
  ASSERT_TRUE(engine.hooks_in_use);
  // Given out of order: they are sorted by their end.
  engine.set_hook_pts_periods({{10000000, 15000000}, {0, 5000000}});
  const std::vector<uint8_t> before = pixels(decoded.get());
  struct Step {
    int64_t pts;
    bool runs;
  };
  // End points are inclusive: 5000000 runs and 5000001 does not. Once a pts passes the end of the
  // last period, the plug-ins are stopped, so 12000000, which lies inside no period, also stays
  // unhooked.
  const std::vector<Step> steps =
      {
          {0, true},         {3000000, true},  {5000000, true},  {5000001, false},
          {7000000, false},  {10000000, true}, {15000000, true}, {15000001, false},
          {12000000, false}, // after the last period nothing runs again
      };
  std::vector<int64_t> expected;
  for (const Step &step : steps) {
    AVFrame *result = process(step.pts);
    if (step.runs) expected.push_back(step.pts);
    // A new picture comes back exactly when the plug-ins ran, and the decoded one comes back
    // otherwise.
    EXPECT_EQ(result != decoded.get(), step.runs) << step.pts;
  }
  EXPECT_EQ(logged_pts(framelog_file), expected);
  EXPECT_FALSE(engine.hooks_in_use);
  EXPECT_EQ(engine.hook_state.hook_action, haStop);
  // The frame number counts every picture offered to the hooks, nine here, including the ones the
  // gate skipped.
  EXPECT_EQ(engine.hook_state.hook_frame_number, static_cast<int32_t>(steps.size()));
  EXPECT_EQ(pixels(decoded.get()), before) << "the decoded picture was written";
}

TEST_F(HooksTest, BeforeHookHandlerDecidesPerFrameAndStops) {
  add_framelog();
  engine.set_hook_pts_periods({{0, 1}}); // the handler takes precedence over periods
  // What the handler sets on each call; -1 leaves the action as it came in.
  const std::vector<int> answers = {-1, haIgnore, -1, -1, haContinue, -1, haStop};
  std::vector<THookAction> seen;
  engine.on_before_hook = [&](RIveruzUVazud &sender, int64_t pts, THookAction &action) {
    EXPECT_EQ(&sender, &engine);
    EXPECT_EQ(pts, static_cast<int64_t>(seen.size()) * 1000);
    const int answer = answers.at(seen.size());
    seen.push_back(action);
    if (answer >= 0) action = static_cast<THookAction>(answer);
  };
  for (int frame = 0; frame < 9; ++frame)
    process(frame * 1000);
  // Each call receives the action the previous call left behind: haContinue at first, then
  // haIgnore from the second call on, then haContinue again after the fifth call sets it. The
  // period {0, 1} would have stopped everything after pts 1, so these entries show that the
  // handler overrides it.
  const std::vector<THookAction> entry = {haContinue, haContinue, haIgnore,  haIgnore,
                                          haIgnore,   haContinue, haContinue};
  EXPECT_EQ(seen, entry) << "handler called after the stop, or with the wrong action";
  EXPECT_EQ(logged_pts(framelog_file), (std::vector<int64_t>{0, 4000, 5000}));
  EXPECT_FALSE(engine.hooks_in_use);
}

TEST_F(HooksTest, BeforeHookExceptionIsLoggedAndStopsThePlugins) {
  add_framelog();
  int calls = 0;
  engine.on_before_hook = [&](RIveruzUVazud &, int64_t, THookAction &) {
    // The second call throws, so only pts 0 reaches the plug-ins. After the exception the action
    // is haStop and the handler is not called again.
    if (++calls == 2) throw std::runtime_error("no decision");
  };
  for (int frame = 0; frame < 4; ++frame)
    process(frame);
  // The exception's text is logged at level 0 behind the event's name.
  EXPECT_TRUE(logged(0, "Error occurs OnBeforeHook: no decision"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(logged_pts(framelog_file), (std::vector<int64_t>{0}));
  EXPECT_EQ(engine.hook_state.hook_action, haStop);
}

// ---- The custom hook -----------------------------------------------------------

TEST_F(HooksTest, CustomHookSeesTheBitmapAndItsPaintingComesBack) {
  const std::vector<uint8_t> before = pixels(decoded.get());
  std::vector<std::array<int, 3>> first_pixels; // B, G, R
  bool canvas_was_free = true;
  engine.on_custom_hook = [&](RIveruzUVazud &, TBitmap &bitmap, int32_t frame_number, int64_t pts,
                              bool &update, bool &stop) {
    // The bitmap holds three bytes per pixel in B, G, R order, matching the decoded picture's
    // 64x48.
    EXPECT_EQ(bitmap.width(), 64);
    EXPECT_EQ(bitmap.height(), 48);
    EXPECT_EQ(frame_number, engine.hook_state.hook_frame_number);
    EXPECT_EQ(pts, 40000);
    EXPECT_TRUE(update);
    EXPECT_FALSE(stop);
    // Another thread must not get the canvas while the handler runs.
    std::thread other([&bitmap, &canvas_was_free] {
      canvas_was_free = bitmap.canvas_lock().try_lock();
      if (canvas_was_free) bitmap.canvas_lock().unlock();
    });
    other.join();
    // Pixel (63, 47), the last one, checks that the bitmap was filled to its end.
    const uint8_t *pixel = bitmap.ScanLine(47) + 63 * 3;
    first_pixels.push_back({pixel[0], pixel[1], pixel[2]});
    for (int y = 0; y < bitmap.height(); ++y)
      for (int x = 0; x < bitmap.width(); ++x) {
        uint8_t *p = bitmap.ScanLine(y) + x * 3;
        p[0] = 255, p[1] = 0, p[2] = 0; // blue
      }
  };
  AVFrame *result = process(40000);
  ASSERT_EQ(first_pixels.size(), 1u);
  EXPECT_FALSE(canvas_was_free) << "the canvas was not locked during the event";
  // A red picture arrives as roughly B 0, G 0, R 255. The tolerance of 8 allows for rounding in
  // the colour conversion.
  EXPECT_NEAR(first_pixels[0][0], 0, 8);
  EXPECT_NEAR(first_pixels[0][1], 0, 8);
  EXPECT_NEAR(first_pixels[0][2], 255, 8);
  // The painting comes back as a new picture. The first 16 bytes of each plane are compared with
  // the expected values.
  ASSERT_NE(result, decoded.get());
  // Blue in limited-range BT.601.
  for (auto [plane, value] : {std::pair{0, 41}, {1, 240}, {2, 110}})
    for (uint8_t v : std::vector<uint8_t>(result->data[plane], result->data[plane] + 16))
      EXPECT_NEAR(v, value, 6) << "plane " << plane;
  EXPECT_EQ(pixels(decoded.get()), before) << "the decoded picture was written";
}

TEST_F(HooksTest, CustomHookWithoutUpdateOrWithAnErrorLeavesThePictureAsDecoded) {
  struct Case {
    const char *name;
    bool throws;
  };
  // update = false and a thrown exception both discard the painting, so the picture that goes on
  // matches the decoded one pixel for pixel. It is still a separate copy.
  for (const Case c : {Case{"update false", false}, Case{"exception", true}}) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    engine.on_custom_hook = [&](RIveruzUVazud &, TBitmap &bitmap, int32_t, int64_t, bool &update,
                                bool &) {
      ++calls;
      std::fill(bitmap.ScanLine(0), bitmap.ScanLine(0) + bitmap.bytes_per_line(), 255);
      if (c.throws) throw std::runtime_error("handler failed");
      update = false;
    };
    for (int frame = 0; frame < 2; ++frame) {
      AVFrame *result = process(frame);
      ASSERT_NE(result, decoded.get());
      EXPECT_EQ(pixels(result), pixels(decoded.get()));
    }
    // A failing handler is neither removed nor skipped: the second frame calls it again.
    EXPECT_EQ(calls, 2) << "the hook did not go on with the next frame";
    EXPECT_EQ(logged(0, "Error occurs OnCustomHook: handler failed"), c.throws);
    EXPECT_TRUE(engine.on_custom_hook);
  }
}

TEST_F(HooksTest, OnlyTheCustomHookRunsAndItsStopEndsEveryHook) {
  add_framelog();
  int before_calls = 0, custom_calls = 0;
  engine.on_before_hook = [&](RIveruzUVazud &, int64_t, THookAction &) { ++before_calls; };
  engine.on_custom_hook = [&](RIveruzUVazud &, TBitmap &, int32_t frame_number, int64_t, bool &,
                              bool &stop) {
    ++custom_calls;
    // The run stops after exactly two calls with the stop set at frame number 2, which shows the
    // frame numbers passed to this handler start at 1.
    stop = frame_number == 2;
  };
  for (int frame = 0; frame < 5; ++frame)
    process(frame);
  EXPECT_EQ(custom_calls, 2);
  EXPECT_EQ(before_calls, 0) << "the before-hook event is raised with a custom hook";
  EXPECT_FALSE(engine.on_custom_hook) << "the custom-hook slot was not cleared";
  EXPECT_FALSE(engine.hooks_in_use);
  EXPECT_EQ(engine.hook_state.hook_action, haStop);
  EXPECT_TRUE(logged_pts(framelog_file).empty()) << "the plug-ins ran beside the custom hook";
}

// ---- Deinterlacing -----------------------------------------------------------

TEST_F(HooksTest, DeinterlacingRemovesCombingAndKeepsProgressivePictures) {
  // Five planar 8-bit formats are checked. GRAY8 has a single plane, and YUVJ420P is the
  // full-range variant.
  engine.settings.video.deinterlace = 1;
  for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P,
                               AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUVJ420P}) {
    SCOPED_TRACE(lav::av_get_pix_fmt_name(format));
    FramePtr combed = make_picture(64, 48, format);
    FramePtr progressive = make_picture(64, 48, format);
    for (int plane = 0; plane < plane_count(combed.get()); ++plane) {
      // Rows alternate between 200 + x and 40 + x, which is strong combing. The values wrap past
      // 255 for x above 55.
      fill_plane(combed.get(), plane, [](int x, int y) { return (y % 2 ? 40 : 200) + x; });
      // This smooth ramp never wraps: its largest value is 16 + 3 * 47 + 63 = 220.
      fill_plane(progressive.get(), plane, [](int x, int y) { return 16 + 3 * y + x; });
    }
    // The pts and the interlaced flag are set so the test can check that the pts is carried over
    // and the flag is cleared in the output.
    combed->pts = 1234;
    combed->interlaced_frame = 1;
    const std::vector<uint8_t> source = pixels(combed.get());
    AVFrame *result = process(0, combed.get());
    ASSERT_NE(result, combed.get());
    EXPECT_EQ(result->pts, 1234);
    EXPECT_EQ(result->interlaced_frame, 0);
    for (int plane = 0; plane < plane_count(combed.get()); ++plane)
      EXPECT_LT(line_to_line_difference(result, plane),
                0.05 * line_to_line_difference(combed.get(), plane))
          << "plane " << plane;
    EXPECT_EQ(pixels(combed.get()), source) << "the decoded picture was written";
    result = process(1, progressive.get());
    // A progressive picture must come through nearly unchanged: a mean difference under one level
    // per byte.
    EXPECT_LT(picture_difference(result, progressive.get()), 1.0);
  }
}

TEST_F(HooksTest, PicturesTheDeinterlacerCannotHandleGoOnUnchanged) {
  engine.settings.video.deinterlace = 1;
  // These are a semi-planar, a packed and a 10-bit format. pixels() and fill_plane assume one
  // 8-bit component per plane, so the pictures are filled and read through packed buffers in the
  // library's own layout instead.
  for (AVPixelFormat format : {AV_PIX_FMT_NV12, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P10LE}) {
    SCOPED_TRACE(lav::av_get_pix_fmt_name(format));
    EXPECT_FALSE(can_deinterlace(format));
    // The log is emptied for each format, so the check below sees only this format's message.
    log.clear();
    std::vector<uint8_t> bytes(lav::av_image_get_buffer_size(format, 64, 48, 1));
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(i % 2 ? 3 : 200 + i % 7);
    FramePtr picture = make_picture(64, 48, format);
    copy_from_buffer(picture.get(), bytes);
    AVFrame *result = process(0, picture.get());
    EXPECT_TRUE(logged(0, "Deinterlacing failed."));
    // Although the deinterlacer failed, the picture still comes back as a copy, and its bytes are
    // checked to match the input exactly.
    ASSERT_NE(result, picture.get());
    std::vector<uint8_t> out(bytes.size());
    copy_to_buffer(result, out);
    EXPECT_EQ(out, bytes);
  }
}

// ---- The plug-in contract ------------------------------------------------------

// A plug-in written from the contract alone (in C, without the public
// header) gets the working picture as one record of planes and line sizes,
// then its pixel format, size and pts; what it writes comes out of the hook.
TEST_F(HooksTest, PluginsGetThePictureAsOneRecord) {
  const std::string contract = std::string(TAVELO_BIN_DIR) + "/libtavelo_test_hook_contract.so";
  // The contract plug-in is given no argument.
  engine.set_option("vhook", contract);
  AVFrame *result = process(40000);
  ASSERT_NE(result, decoded.get());
  // RTLD_NOLOAD returns a handle only if the module is already loaded, which confirms the engine
  // loaded this very file. The handle adds a reference, which dlclose gives back.
  void *module = ::dlopen(contract.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  const auto calls = reinterpret_cast<int32_t (*)()>(::dlsym(module, "contract_calls"));
  // Index 0 is the pixel format, 1 and 2 are the width and height, 3 is the pts, and 4 to 7 are
  // the four line sizes.
  const auto received =
      reinterpret_cast<int64_t (*)(int32_t)>(::dlsym(module, "contract_received"));
  const auto plane = reinterpret_cast<uint8_t *(*)(int32_t)>(::dlsym(module, "contract_plane"));
  ASSERT_TRUE(calls && received && plane);
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(received(0), AV_PIX_FMT_YUV420P);
  EXPECT_EQ(received(1), 64);
  EXPECT_EQ(received(2), 48);
  EXPECT_EQ(received(3), 40000);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(received(4 + i), result->linesize[i]) << i;
    EXPECT_EQ(plane(i), result->data[i]) << i;
  }
  // This is the byte the contract plug-in writes into the first luma sample of the picture it was
  // given.
  EXPECT_EQ(result->data[0][0], 0xA5);
  EXPECT_EQ(decoded->data[0][0], 81); // the decoded picture is left alone
  ::dlclose(module);
}

// ---- The hook buffer -----------------------------------------------------------

TEST_F(HooksTest, HookBufferFollowsThePictureAndSparesBuffersStillInUse) {
  // With update = false, the hook's output is a plain copy of the input, which lets each case
  // compare contents exactly.
  engine.on_custom_hook = [](RIveruzUVazud &, TBitmap &, int32_t, int64_t, bool &update, bool &) {
    update = false;
  };
  struct Case {
    int width, height;
    AVPixelFormat format;
  };
  FramePtr kept = make_frame();
  std::vector<uint8_t> kept_pixels;
  int mark = 0;
  // The cases cover the same geometry twice, a larger size, a different format at that size, and a
  // smaller size. Each one can either reuse the hook buffer or need a new one.
  for (const Case c : {Case{64, 48, AV_PIX_FMT_YUV420P}, Case{64, 48, AV_PIX_FMT_YUV420P},
                       Case{128, 96, AV_PIX_FMT_YUV420P}, Case{128, 96, AV_PIX_FMT_YUV422P},
                       Case{32, 16, AV_PIX_FMT_YUV422P}}) {
    FramePtr picture = make_picture(c.width, c.height, c.format);
    ++mark;
    for (int plane = 0; plane < 3; ++plane)
      fill_plane(picture.get(), plane, [mark](int x, int y) { return mark * 40 + x + y; });
    AVFrame *result = process(mark, picture.get());
    ASSERT_NE(result, picture.get());
    EXPECT_EQ(result->width, c.width);
    EXPECT_EQ(result->height, c.height);
    EXPECT_EQ(result->format, c.format);
    EXPECT_EQ(pixels(result), pixels(picture.get()));
    // Somebody downstream (an encoder, a filter) may keep the picture.
    if (!kept_pixels.empty()) {
      EXPECT_EQ(pixels(kept.get()), kept_pixels) << "a picture still in use was overwritten";
    }
    // av_frame_ref needs an empty destination, so the previous reference is dropped first. That
    // leaves kept holding only the newest result.
    lav::av_frame_unref(kept.get());
    ASSERT_GE(lav::av_frame_ref(kept.get(), result), 0);
    kept_pixels = pixels(kept.get());
  }
}

// ---- The preview -----------------------------------------------------------------

struct PreviewRecord {
  // This lock guards the counters. The previewer writes them, and the test reads and resets them.
  std::mutex mutex;
  int created = 0, destroyed = 0, updates = 0;
  // With the default of 1000, no test reaches the limit by accident.
  int open_updates = 1000; // updates that answer "still open"
  int32_t last_frame = 0;
  int64_t last_pts = 0;
  int bitmap_width = 0, bitmap_height = 0;
  std::array<int, 3> first_pixel{};
  std::vector<std::chrono::steady_clock::time_point> times;
  std::function<void()> during_update;

  void reset() {
    std::lock_guard guard(mutex);
    created = destroyed = updates = 0;
    times.clear();
  }
};

class RecordingPreviewer : public TPreviewer {
public:
  explicit RecordingPreviewer(PreviewRecord &record) : record_(record) {
    std::lock_guard guard(record_.mutex);
    ++record_.created;
  }
  ~RecordingPreviewer() override {
    std::lock_guard guard(record_.mutex);
    ++record_.destroyed;
  }
  bool update_preview(TBitmap &bitmap, int32_t frame_number, int64_t pts) override {
    // The callback runs before the record's lock is taken. This lets it wait on another thread
    // that calls into the engine without holding that lock.
    if (record_.during_update) record_.during_update();
    std::lock_guard guard(record_.mutex);
    record_.times.push_back(std::chrono::steady_clock::now());
    record_.last_frame = frame_number;
    record_.last_pts = pts;
    record_.bitmap_width = bitmap.width();
    record_.bitmap_height = bitmap.height();
    record_.first_pixel = {bitmap.ScanLine(0)[0], bitmap.ScanLine(0)[1], bitmap.ScanLine(0)[2]};
    // The window stays open while the count is below open_updates. With open_updates 2, the first
    // update returns 1 < 2, true, and the second returns 2 < 2, false, which reads as the user
    // closing the window.
    return ++record_.updates < record_.open_updates;
  }

private:
  PreviewRecord &record_;
};

class PostHookTest : public HooksTest {
protected:
  void SetUp() override {
    HooksTest::SetUp();
    // Each previewer the engine asks for records its creation and destruction in the fixture's
    // record.
    set_previewer_factory([this] { return std::make_unique<RecordingPreviewer>(record); });
  }
  PreviewRecord record;
};

TEST_F(PostHookTest, HandsTheBitmapFrameNumberAndPtsToThePreviewer) {
  engine.post_hook_interval = 3600000000LL; // one picture an hour
  engine.set_post_hook_flags(1);
  engine.hook_state.hook_frame_number = 7;
  // Only the first call falls outside the interval, so the one update carries frame 0's pts,
  // 2500000, and the frame number set above.
  for (int frame = 0; frame < 20; ++frame)
    engine.post_hook_frame(decoded.get(), 2500000 + frame);
  EXPECT_EQ(record.updates, 1);
  EXPECT_EQ(record.last_frame, 7);
  EXPECT_EQ(record.last_pts, 2500000);
  EXPECT_EQ(record.bitmap_width, 64);
  EXPECT_EQ(record.bitmap_height, 48);
  EXPECT_NEAR(record.first_pixel[0], 0, 8); // red as B, G, R
  EXPECT_NEAR(record.first_pixel[2], 255, 8);
  EXPECT_EQ(engine.post_hook_flags & 1, 1);
}

TEST_F(PostHookTest, AtMostOnePicturePerInterval) {
  // The interval is in microseconds, so this is 0.1 s.
  engine.post_hook_interval = 100000;
  engine.set_post_hook_flags(1);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 550ms) {
    engine.post_hook_frame(decoded.get(), 0);
    std::this_thread::sleep_for(2ms);
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(record.updates, 3);
  // The upper bound is one picture per full interval plus the first one. For example, 0.552 s
  // elapsed allows at most 6 updates.
  EXPECT_LE(record.updates, static_cast<int>(elapsed / 0.1) + 1);
  for (size_t i = 1; i < record.times.size(); ++i)
    EXPECT_GE(record.times[i] - record.times[i - 1], 80ms);
  // One previewer is kept across all its updates.
  EXPECT_EQ(record.created, 1);
}

TEST_F(PostHookTest, ClosingTheWindowSwitchesPreviewOffAndFreesThePreviewer) {
  engine.post_hook_interval = 0;
  record.open_updates = 2; // closed by the user on the second picture
  engine.set_post_hook_flags(1);
  for (int frame = 0; frame < 5; ++frame) {
    engine.post_hook_frame(decoded.get(), frame);
    std::this_thread::sleep_for(1ms);
  }
  // The update that answered "closed" is the last one. After it, bit 0 is cleared and the
  // previewer is freed.
  EXPECT_EQ(record.updates, 2);
  EXPECT_EQ(engine.post_hook_flags & 1, 0);
  EXPECT_EQ(record.destroyed, 1);
  // Switched on again: a new previewer.
  record.open_updates = 1000;
  engine.set_post_hook_flags(1);
  engine.post_hook_frame(decoded.get(), 9);
  // Turning bit 0 on again after a close makes a fresh previewer through the factory.
  EXPECT_EQ(record.created, 2);
  EXPECT_EQ(record.updates, 3);
  // Switched off between pictures: freed at once.
  engine.set_post_hook_flags(0);
  EXPECT_EQ(record.destroyed, 2);
}

TEST_F(PostHookTest, WithoutAFactoryPreviewSwitchesOff) {
  // With no factory, no previewer can be made, so the first picture turns the preview bit off
  // instead.
  set_previewer_factory({});
  engine.set_post_hook_flags(1);
  engine.post_hook_frame(decoded.get(), 0);
  EXPECT_EQ(engine.post_hook_flags & 1, 0);
}

// The previewer may wait for the main thread, which may be waiting in the
// flag setter: the engine must not hold the preview lock while it paints.
TEST_F(PostHookTest, TheFlagSetterIsNotBlockedWhileThePreviewerPaints) {
  struct Case {
    uint8_t flags_set_meanwhile;
    int updates_after;
  };
  // In the first case, the flags are set to 1 while the first update paints, so nothing changes
  // and all three updates happen. In the second case they are set to 0, which leaves the painting
  // update as the only one and frees the previewer.
  for (const Case c : {Case{1, 3}, Case{0, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.flags_set_meanwhile));
    record.reset();
    // updates is counted only after this callback returns, so the flag setter runs once, during
    // the first update.
    record.during_update = [&] {
      if (record.updates > 0) return;
      // A separate thread stands in for the main thread. Joining it blocks forever if the engine
      // holds a lock the setter needs while it paints.
      std::thread main_thread([&] { engine.set_post_hook_flags(c.flags_set_meanwhile); });
      main_thread.join();
    };
    engine.post_hook_interval = 0;
    engine.set_post_hook_flags(1);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
      for (int frame = 0; frame < 3; ++frame) {
        engine.post_hook_frame(decoded.get(), frame);
        std::this_thread::sleep_for(1ms);
      }
      done.set_value();
    });
    // A deadlocked worker cannot be joined, so the process exits at once with _Exit instead of
    // hanging the test run.
    if (finished.wait_for(20s) != std::future_status::ready) {
      std::fprintf(stderr, "post_hook_frame deadlocked with the flag setter\n");
      std::_Exit(1);
    }
    worker.join();
    EXPECT_EQ(record.updates, c.updates_after);
    EXPECT_EQ(engine.post_hook_flags, c.flags_set_meanwhile);
    EXPECT_EQ(record.destroyed, c.flags_set_meanwhile ? 0 : 1);
    // Turning the preview off frees the remaining previewer before the next case resets the
    // counts.
    engine.set_post_hook_flags(0);
  }
}

} // namespace
