// Time on files made by other programs: pictures at irregular times, and
// the position a conversion reports.
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavelo;

namespace {

class TimingTest : public ::testing::Test {
protected:
  void SetUp() override { test::load_libraries(); }
  test::TempDir dir;
};

// The marks a constant-rate output must show for an input whose frame n
// lies at n, except that from frame `at` on everything lies `gap` frames
// later: each output frame shows the newest input picture not later than
// its own time.
std::vector<int> expected_after_freeze(int frames, int at, int gap) {
  std::vector<int> marks;
  for (int k = 0; k < frames + gap; ++k)
    marks.push_back(k < at ? k : k < at + gap ? at - 1 : k - gap);
  return marks;
}

// A freeze in a variable-rate input is filled with the picture before it;
// the picture after it comes at its own time, and everything after stays in
// step.
TEST_F(TimingTest, AFreezeIsFilledWithThePictureBeforeIt) {
  const struct {
    const char *output;
  } cases[] = {{"out.avi"}, {"out.mp4"}, {"out.mkv"}};
  for (const auto &c : cases) {
    test::ClipSpec spec = test::avi_mpeg4(dir.file(std::string("freeze_") + c.output + ".mkv"));
    spec.container = "matroska";
    spec.audio_codec.clear();
    spec.width = 160;
    spec.height = 120;
    spec.frames = 60;
    spec.max_b_frames = 0;
    spec.jump_at_frame = 30;
    spec.jump_seconds = 62 / 25.0; // 62 frames of 25 per second
    test::write_clip(spec);
    const test::Outcome outcome = test::convert(spec.path, dir.file(c.output));
    ASSERT_TRUE(outcome.finished) << c.output << ": " << outcome.error;
    EXPECT_EQ(test::read_video_marks(dir.file(c.output)), expected_after_freeze(60, 30, 62))
        << c.output;
  }
}

} // namespace
