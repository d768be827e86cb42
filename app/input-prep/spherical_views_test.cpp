/*
 * Pins the exact order and labels of the view set for each count, and the text form of a label.
 * Whole label lists are compared, so a missing, extra or reordered view fails. Two records are
 * then checked by angle too, since a label alone would not show a wrong yaw or pitch.
 */
#include "app/input-prep/spherical_views.h"

#include <gtest/gtest.h>

namespace nimbrel::inputprep {
namespace {

std::vector<std::string> labels(const std::vector<records::SphericalView>& views) {
  std::vector<std::string> out;
  for (const auto& view : views) out.push_back(view.label);
  return out;
}

TEST(SphericalViews, SetsForEachCount) {
  using L = std::vector<std::string>;
  const L horizon = {"yaw+000_pitch+000", "yaw+045_pitch+000", "yaw+090_pitch+000",
                     "yaw+135_pitch+000", "yaw+180_pitch+000", "yaw-135_pitch+000",
                     "yaw-090_pitch+000", "yaw-045_pitch+000"};
  L base = horizon;
  for (const char* ring : {"yaw+000_pitch+060", "yaw+090_pitch+060", "yaw+180_pitch+060",
                           "yaw-090_pitch+060", "yaw+000_pitch-060", "yaw+090_pitch-060",
                           "yaw+180_pitch-060", "yaw-090_pitch-060"}) {
    base.push_back(ring);
  }
  // Twelve views keep only yaw 0 and 45 on each tilted ring, so this set is not the first twelve
  // of the base set.
  L twelve = horizon;
  for (const char* extra : {"yaw+000_pitch+060", "yaw+045_pitch+060", "yaw+000_pitch-060",
                            "yaw+045_pitch-060"}) {
    twelve.push_back(extra);
  }
  EXPECT_EQ(labels(baseSphericalViews()), base);
  EXPECT_EQ(labels(sphericalViews(16)), base);
  EXPECT_EQ(labels(sphericalViews(12)), twelve);
  EXPECT_EQ(labels(sphericalViews(8)), horizon);
  EXPECT_EQ(labels(sphericalViews(4)),
            (L{"yaw+000_pitch+000", "yaw+090_pitch+000", "yaw+180_pitch+000", "yaw-090_pitch+000"}));
  EXPECT_EQ(labels(sphericalViews(2)), (L{"yaw+000_pitch+000", "yaw+180_pitch+000"}));
  EXPECT_EQ(labels(sphericalViews(1)), (L{"yaw+000_pitch+000"}));
  // Counts without a set of their own, zero and negatives included, give the full base set and not
  // an empty one.
  for (std::int64_t other : {0, 3, 20, -1}) EXPECT_EQ(labels(sphericalViews(other)), base);

  // Index 9 is the second view after the eight on the horizon; in the base set the same index has
  // yaw 90.
  records::SphericalView tenth = sphericalViews(12)[9];
  EXPECT_EQ(tenth.yaw, 45);
  EXPECT_EQ(tenth.pitch, 60);
  EXPECT_EQ(sphericalViews(16)[5], (records::SphericalView{"yaw-135_pitch+000", -135, 0}));
}

TEST(SphericalViews, LabelsCarryTheSignAndThreeDigits) {
  EXPECT_EQ(sphericalViewLabel(5, 0), "yaw+005_pitch+000");
  EXPECT_EQ(sphericalViewLabel(-5, 0), "yaw-005_pitch+000");
  EXPECT_EQ(sphericalViewLabel(45, -60), "yaw+045_pitch-060");
  EXPECT_EQ(sphericalViewLabel(-135, 0), "yaw-135_pitch+000");
  // Three digits are a minimum width, so larger angles are not cut.
  EXPECT_EQ(sphericalViewLabel(1234, -1234), "yaw+1234_pitch-1234");
}

}  // namespace
}  // namespace nimbrel::inputprep
