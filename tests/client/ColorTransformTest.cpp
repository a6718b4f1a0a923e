/*
 * Runs two in-place colour operations on float RGB triples through tables of inputs and expected
 * results. One reorders the components by a sequence number; the other applies gains and limits to
 * value and saturation while keeping the hue. Each case works on a fresh array, because the call
 * overwrites its input.
 */
#include <gtest/gtest.h>

#include "client/ColorTransform.h"

TEST(SwapRGB, ReordersByTheSequenceWithoutLosingAComponent)
{
  // The input's three components differ, so a lost or doubled one shows. Sequence 0 and numbers
  // outside 0 to 5 leave the order as it was.
  struct Case
  {
      int   sequence;
      float want[3];
  } cases[] = {
    {0, {1.0f, 0.5f, 0.0f}}, {1, {0.0f, 0.5f, 1.0f}}, {2, {0.5f, 0.0f, 1.0f}},
    {3, {0.5f, 1.0f, 0.0f}}, {4, {0.0f, 1.0f, 0.5f}}, {5, {1.0f, 0.0f, 0.5f}},
    {6, {1.0f, 0.5f, 0.0f}}, {7, {1.0f, 0.5f, 0.0f}}, {-1, {1.0f, 0.5f, 0.0f}},
  };
  for (const Case& c : cases)
  {
    float rgb[3] = {1.0f, 0.5f, 0.0f};
    SwapRGB(c.sequence, rgb);
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(rgb[k], c.want[k]) << "sequence " << c.sequence << " component " << k;
  }
}

TEST(SwapRGB, TheTwoRotationsFollowTheirNames)
{
  // GBR: the output's red is the input's green; BRG: the output's red is blue.
  float gbr[3] = {0.1f, 0.2f, 0.3f};
  SwapRGB(2, gbr);
  EXPECT_EQ(gbr[0], 0.2f);
  EXPECT_EQ(gbr[1], 0.3f);
  EXPECT_EQ(gbr[2], 0.1f);
  float brg[3] = {0.1f, 0.2f, 0.3f};
  SwapRGB(4, brg);
  EXPECT_EQ(brg[0], 0.3f);
  EXPECT_EQ(brg[1], 0.1f);
  EXPECT_EQ(brg[2], 0.2f);
}

TEST(ApplyHsvLimits, GainsAndLimitsOfValueAndSaturation)
{
  // The order of the fields is gain, minimum and maximum for value, then the same three for
  // saturation.
  const HsvLimits plain = {1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
  // Example, hue 15: (0.8, 0.35, 0.2) has v = 0.8 and s = 0.6 / 0.8 = 0.75. Half saturation is
  // 0.375, so the lowest component becomes 0.8 * 0.625 = 0.5. The middle one keeps its place a
  // quarter of the way up: 0.5 + 0.25 * 0.3 = 0.575.
  struct Case
  {
      const char* what;
      HsvLimits   limits;
      float       in[3];
      float       want[3];
  } cases[] = {
    {"value 0.5 on red", {0.5f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f}, {1, 0, 0}, {0.5f, 0, 0}},
    {"saturation 0 turns orange white", {1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f}, {1, 0.5f, 0}, {1, 1, 1}},
    {"valuemin lifts black", {1.0f, 0.2f, 1.0f, 1.0f, 0.0f, 1.0f}, {0, 0, 0}, {0.2f, 0.2f, 0.2f}},
    {"saturationmax 0.9 on pure red", {1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.9f}, {1, 0, 0}, {1, 0.1f, 0.1f}},
    {"valuemax caps", {1.0f, 0.0f, 0.5f, 1.0f, 0.0f, 1.0f}, {1, 1, 1}, {0.5f, 0.5f, 0.5f}},
    {"value gain clamps to 1", {4.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f}, {0.5f, 0.25f, 0}, {1, 0.5f, 0}},
    {"saturationmin on grey stays grey", {1.0f, 0.0f, 1.0f, 1.0f, 0.5f, 1.0f}, {0.4f, 0.4f, 0.4f}, {0.4f, 0.4f, 0.4f}},
    {"saturationmin on a pale green", {1.0f, 0.0f, 1.0f, 1.0f, 0.5f, 1.0f}, {0.8f, 1, 0.8f}, {0.5f, 1, 0.5f}},
    {"defaults keep green", plain, {0, 1, 0}, {0, 1, 0}},
    {"defaults keep blue", plain, {0, 0, 1}, {0, 0, 1}},
    {"defaults keep magenta", plain, {1, 0, 1}, {1, 0, 1}},
    {"defaults keep a mix", plain, {0.2f, 0.6f, 0.4f}, {0.2f, 0.6f, 0.4f}},
    // Hues a quarter into each sector, where all three terms differ; s = 0.75.
    {"hue 15 at half saturation", {1.0f, 0.0f, 1.0f, 0.5f, 0.0f, 1.0f}, {0.8f, 0.35f, 0.2f}, {0.8f, 0.575f, 0.5f}},
    {"hue 75 capped", {1.0f, 0.0f, 0.6f, 1.0f, 0.0f, 0.5f}, {0.65f, 0.8f, 0.2f}, {0.525f, 0.6f, 0.3f}},
    {"hue 135 at half saturation", {1.0f, 0.0f, 1.0f, 0.5f, 0.0f, 1.0f}, {0.2f, 0.8f, 0.35f}, {0.5f, 0.8f, 0.575f}},
    {"hue 195 capped", {1.0f, 0.0f, 0.6f, 1.0f, 0.0f, 0.5f}, {0.2f, 0.65f, 0.8f}, {0.3f, 0.525f, 0.6f}},
    {"hue 255 at half saturation", {1.0f, 0.0f, 1.0f, 0.5f, 0.0f, 1.0f}, {0.35f, 0.2f, 0.8f}, {0.575f, 0.5f, 0.8f}},
    {"hue 315 capped", {1.0f, 0.0f, 0.6f, 1.0f, 0.0f, 0.5f}, {0.8f, 0.2f, 0.65f}, {0.6f, 0.3f, 0.525f}},
  };
  for (const Case& c : cases)
  {
    float rgb[3] = {c.in[0], c.in[1], c.in[2]};
    ApplyHsvLimits(c.limits, rgb);
    // The way through value and saturation is float arithmetic, hence a tolerance here where the
    // reordering tests compare exactly.
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(rgb[k], c.want[k], 1e-6f) << c.what << " component " << k;
  }
}
