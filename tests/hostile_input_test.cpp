// Files made to mislead: names that look like URLs, special files,
// playlists in disguise, damaged clocks, truncated and empty media, and
// outputs that something else tries to claim. Whatever the input, nothing
// is written that was not asked for, no file is replaced, and every outcome
// is reported as it is.
#include "component/zorvex.h"
#include "engine/engine.h"
#include "engine/output_target.h"
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace tavelo;
namespace fs = std::filesystem;

namespace {

class HostileInputTest : public ::testing::Test {
protected:
  void SetUp() override { test::load_libraries(); }

  // A video-only MPEG-4 clip in the container the name asks for.
  std::string clip(const std::string &name, int frames = 25) {
    test::ClipSpec spec = test::avi_mpeg4(dir.file(name));
    spec.audio_codec.clear();
    spec.width = 160;
    spec.height = 120;
    spec.frames = frames;
    spec.max_b_frames = 0;
    test::write_clip(spec);
    return spec.path;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir;
};

// ---- Time ----------------------------------------------------------------------------

// A clock that jumps ahead by hours is a discontinuity, not hours of copies
// of one picture: the output stays about as long as the pictures there are.
TEST_F(HostileInputTest, ATimeStampJumpIsNotFilledWithCopies) {
  struct Case {
    const char *name;
    const char *container;
    int jump_at;
    int b_frames;
  } cases[] = {
      {"middle.mkv", "matroska", 25, 2},
      {"end.mkv", "matroska", 48, 2},
      {"plain.mkv", "matroska", 25, 0},
      {"middle.ts", "mpegts", 25, 2},
  };
  for (const Case &c : cases) {
    test::ClipSpec spec = test::avi_mpeg4(dir.file(c.name));
    spec.container = c.container;
    spec.width = 160;
    spec.height = 120;
    spec.frames = 50;
    spec.seconds = 2.0;
    spec.max_b_frames = c.b_frames;
    spec.jump_at_frame = c.jump_at;
    spec.jump_seconds = 3600;
    test::write_clip(spec);
    const std::string output = dir.file(std::string("out_") + c.name + ".avi");
    const test::Outcome outcome = test::convert(spec.path, output);
    ASSERT_TRUE(outcome.finished) << c.name << ": " << outcome.error;
    const auto marks = test::read_video_marks(output);
    EXPECT_LE(marks.size(), 60u) << c.name;
    EXPECT_GE(marks.size(), 50u) << c.name;
    EXPECT_LT(test::probe_file(output).seconds, 5.0) << c.name;
  }
}

} // namespace
