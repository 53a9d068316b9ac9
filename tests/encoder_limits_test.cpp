// Limits of encoders and containers met on large pictures: every picture
// must reach the output.
#include "support/convert.h"
#include "support/media_generator.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <string>

using namespace tavelo;

namespace {

// RealMedia takes no packet over 64 kB and Theora drops pictures it cannot
// fit into a bit rate: at 1366x768 both kept every picture only by chance.
TEST(EncoderLimitsTest, LargePicturesAllArrive) {
  test::load_libraries();
  test::TempDir dir;
  test::ClipSpec spec = test::avi_mpeg4(dir.file("wide.avi"));
  spec.audio_codec.clear();
  spec.width = 1366;
  spec.height = 768;
  spec.frames = 20;
  spec.max_b_frames = 0;
  spec.gop_size = 1; // every picture a key picture: the largest packets
  test::write_clip(spec);
  const struct {
    const char *output;
    test::OptionList options;
  } cases[] = {
      {"out.rm", {{"vcodec", "rv10"}}},
      {"out20.rm", {{"vcodec", "rv20"}}},
      {"fine.rm", {{"vcodec", "rv20"}, {"qscale", "2"}}},
      {"out.ogg", {{"vcodec", "libtheora"}}},
  };
  for (const auto &c : cases) {
    const test::Outcome outcome = test::convert(spec.path, dir.file(c.output), c.options);
    ASSERT_TRUE(outcome.finished) << c.output << ": " << outcome.error;
    EXPECT_EQ(test::read_video_marks(dir.file(c.output)), test::sequence(spec.frames)) << c.output;
  }
}

} // namespace
