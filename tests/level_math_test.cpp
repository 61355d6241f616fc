/*
 * Tests the level arithmetic of level_math: ConvertLevel's mapping of a double to a 16-bit motor
 * level, and the two falling effects, LinearFall and ExponentialDecay. Drive shows how an effect
 * is meant to be run: it is built from both levels and a duration, Levels() gives the current
 * pair, and Advance() moves one 16 ms step and reports whether another level write follows. The
 * tests compare whole write sequences against worked numbers, check general formulas over ranges
 * of levels and durations, and run the int32 extremes to show that step counters and elapsed time
 * do not wrap.
 */
#include "service/level_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

namespace kestravel {

// Google Test finds this overload through argument-dependent lookup, so it has to sit in the
// namespace of Vibration rather than the anonymous one; failure messages then show both motor
// speeds.
void PrintTo(const Vibration& vibration, std::ostream* os) {
  *os << "(" << vibration.leftMotorSpeed << ", " << vibration.rightMotorSpeed << ")";
}

namespace {

using Writes = std::vector<Vibration>;

// The int32 extremes for the duration: kLongest checks that counting 16 ms steps does not wrap,
// kShortest that the most negative duration still writes once.
constexpr std::int32_t kLongest = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kShortest = std::numeric_limits<std::int32_t>::min();

// Every write of an effect, in order, as the effect makes them: the levels, one write after
// each wait for as long as Advance says so, then the zero write. No case here needs more than a
// few hundred writes; the bound turns a runaway effect into a failure.
template <typename Effect>
Writes Drive(std::uint16_t left, std::uint16_t right, std::int32_t duration) {
  constexpr std::size_t kMostWrites = 100000;
  Effect effect(left, right, duration);
  Writes writes{effect.Levels()};
  while (writes.size() < kMostWrites && effect.Advance()) writes.push_back(effect.Levels());
  // The zero write is appended even when the bound stopped the loop, so a runaway effect shows as
  // a size mismatch rather than a hang.
  writes.push_back({0, 0});
  return writes;
}

// The number of level writes of a positive duration: one per 16 ms begun.
std::int64_t LevelWrites(std::int64_t duration) { return (duration + 15) / 16; }

struct ConvertCase {
  double value;
  std::uint16_t expected;
};

TEST(ConvertLevelTest, TruncatesTowardZeroSaturatesAndKeepsTheLow16Bits) {
  const double infinity = std::numeric_limits<double>::infinity();
  // Worked numbers: 70000 keeps its low 16 bits, 70000 − 65536 = 4464; −1.5 truncates to −1, whose
  // low bits are 65535; −8000 gives 65536 − 8000 = 57536; 2147483646.9 truncates to 2147483646,
  // low bits 65534. NaN of either sign gives 0.
  const ConvertCase cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.999999, 0},
      {1.0, 1},
      {6400.0, 6400},
      {941.1764705882353, 941},
      {65535.0, 65535},
      {65535.99, 65535},
      {65536.0, 0},
      {65537.5, 1},
      {70000.0, 4464},
      {-0.5, 0},
      {-0.999, 0},
      {-1.0, 65535},
      {-1.5, 65535},
      {-8000.0, 57536},
      {-65536.0, 0},
      {2147483646.9, 65534},
      {-2147483647.9, 1},
      // Saturation at the signed 32-bit limits, before the low bits are taken.
      {2147483647.0, 65535},
      {2147483648.0, 65535},
      {3000000000.0, 65535},
      {4294967301.0, 65535},
      {1e300, 65535},
      {infinity, 65535},
      {-2147483648.0, 0},
      {-2147483648.9, 0},
      {-3000000000.0, 0},
      {-4294967301.0, 0},
      {-1e300, 0},
      {-infinity, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertLevel(c.value), c.expected) << "value " << c.value;
  }
}

// The expected sequence in full: the first levels, one pair per later step, and the closing zero
// write.
struct EffectCase {
  std::uint16_t left;
  std::uint16_t right;
  std::int32_t duration;
  Writes writes;
};

// For 40000 over 100 ms the step is 16 × 40000 ÷ 100 = 6400 (right 3200), so the seven level
// writes of (100 + 15) ÷ 16 run 40000 down to 1600. For 33 ms the step truncates to 484: 1000,
// 516, 32. For 48 ms it truncates to 333: 1000, 667, 334.
TEST(LinearFallTest, WorkedExamples) {
  const EffectCase cases[] = {
      {40000, 20000, 100,
       {{40000, 20000}, {33600, 16800}, {27200, 13600}, {20800, 10400}, {14400, 7200}, {8000, 4000}, {1600, 800},
        {0, 0}}},
      {1000, 500, 33, {{1000, 500}, {516, 258}, {32, 16}, {0, 0}}},
      {1000, 500, 32, {{1000, 500}, {500, 250}, {0, 0}}},
      {1000, 500, 17, {{1000, 500}, {59, 30}, {0, 0}}},
      // The division comes before the product with 16: 1000 ÷ 48 × 16 is 333.33.
      {1000, 0, 48, {{1000, 0}, {667, 0}, {334, 0}, {0, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Drive<LinearFall>(c.left, c.right, c.duration), c.writes)
        << c.left << ", " << c.right << " over " << c.duration;
  }
}

TEST(LinearFallTest, DurationsOfOneStepOrBelowMinusOneWriteOnce) {
  // Up to 16 ms is a single begun step, and zero or negative durations other than −1 write once
  // too; −1 is left out of this list.
  for (const std::int32_t duration : {1, 2, 15, 16, 0, -2, -16, -17, -1000, kShortest}) {
    EXPECT_EQ(Drive<LinearFall>(1000, 500, duration), (Writes{{1000, 500}, {0, 0}})) << duration;
  }
}

// 320 ms makes 20 level writes with a step of 16 × 960 ÷ 320 = 48, so write 19 is 960 − 19 × 48 =
// 48, plus the zero write for 21 in all.
TEST(LinearFallTest, TwentyStepsFromNineHundredSixty) {
  const Writes writes = Drive<LinearFall>(960, 480, 320);
  ASSERT_EQ(writes.size(), 21u);
  EXPECT_EQ(writes[0], (Vibration{960, 480}));
  EXPECT_EQ(writes[1], (Vibration{912, 456}));
  EXPECT_EQ(writes[2], (Vibration{864, 432}));
  EXPECT_EQ(writes[18], (Vibration{96, 48}));
  EXPECT_EQ(writes[19], (Vibration{48, 24}));
  EXPECT_EQ(writes[20], (Vibration{0, 0}));
}

TEST(LinearFallTest, MotorsFallIndependently) {
  // 1000 ms gives (1000 + 15) ÷ 16 = 63 level writes; the left step is 16, the right step 16 × 10
  // ÷ 1000 truncates to 0, so the right motor holds 10 and write 62 is 1000 − 62 × 16 = 8.
  const Writes writes = Drive<LinearFall>(1000, 10, 1000);
  ASSERT_EQ(writes.size(), 64u);
  EXPECT_EQ(writes[0], (Vibration{1000, 10}));
  EXPECT_EQ(writes[1], (Vibration{984, 10}));
  EXPECT_EQ(writes[61], (Vibration{24, 10}));
  // The last level is not 0.
  EXPECT_EQ(writes[62], (Vibration{8, 10}));
  EXPECT_EQ(writes[63], (Vibration{0, 0}));
  for (std::size_t k = 0; k < 63; ++k) EXPECT_EQ(writes[k].rightMotorSpeed, 10) << k;
}

TEST(LinearFallTest, StepOfZeroHoldsTheLevel) {
  // 16 × 100 ÷ 2000 is 0.8, which truncates to a step of 0, so all 125 level writes hold 100 until
  // the zero write.
  const Writes writes = Drive<LinearFall>(100, 0, 2000);
  ASSERT_EQ(writes.size(), 126u);
  for (std::size_t k = 0; k < 125; ++k) EXPECT_EQ(writes[k], (Vibration{100, 0})) << k;
  EXPECT_EQ(writes[125], (Vibration{0, 0}));
}

TEST(LinearFallTest, EveryLevelIsTheStartLessWholeSteps) {
  // The step is 16 × level ÷ duration, truncated; the k-th write is level − k × step, never
  // below 1, and there is one level write for every 16 ms begun.
  const std::uint16_t levels[] = {1, 15, 16, 17, 999, 1000, 32768, 65534, 65535};
  // Starts at 17 because shorter durations write once; the right motor gets 65535 − level so both
  // motors are checked with different steps. ASSERT stops at the first mismatch across these
  // thousands of drives.
  for (std::int32_t duration = 17; duration <= 4000; ++duration) {
    for (const std::uint16_t level : levels) {
      const std::uint16_t other = static_cast<std::uint16_t>(65535 - level);
      const Writes writes = Drive<LinearFall>(level, other, duration);
      ASSERT_EQ(static_cast<std::int64_t>(writes.size()), LevelWrites(duration) + 1) << level << " over " << duration;
      const std::int64_t leftStep = 16 * std::int64_t{level} / duration;
      const std::int64_t rightStep = 16 * std::int64_t{other} / duration;
      for (std::size_t k = 0; k + 1 < writes.size(); ++k) {
        const std::int64_t left = level - static_cast<std::int64_t>(k) * leftStep;
        const std::int64_t right = other - static_cast<std::int64_t>(k) * rightStep;
        ASSERT_EQ(writes[k].leftMotorSpeed, left) << level << " over " << duration << ", write " << k;
        ASSERT_EQ(writes[k].rightMotorSpeed, right) << other << " over " << duration << ", write " << k;
        ASSERT_GE(writes[k].leftMotorSpeed, 1) << level << " over " << duration << ", write " << k;
      }
      ASSERT_EQ(writes.back(), (Vibration{0, 0}));
    }
  }
}

TEST(LinearFallTest, LongestDurationHoldsTheLevelsForEveryStep) {
  // (2147483647 + 15) ÷ 16 is 134217728 level writes, and 16 × 65535 ÷ kLongest truncates to a
  // step of 0, so every write must keep 65535 and 1.
  LinearFall fall(65535, 1, kLongest);
  std::int64_t levelWrites = 1;
  bool held = fall.Levels() == Vibration{65535, 1};
  // Bounded one past the expected count, so that a counter that wraps fails instead of hanging.
  while (levelWrites <= 134217728 && fall.Advance()) {
    ++levelWrites;
    held = held && fall.Levels() == Vibration{65535, 1};
  }
  EXPECT_EQ(levelWrites, 134217728);
  EXPECT_TRUE(held);
}

TEST(ExponentialDecayTest, WorkedExamples) {
  const EffectCase cases[] = {
      {40000, 20000, 100,
       {{40000, 20000}, {34085, 17042}, {24750, 12375}, {15314, 7657}, {8074, 4037}, {3627, 1813}, {1388, 694},
        {0, 0}}},
      {960, 480, 320,
       {{960, 480}, {913, 456}, {826, 412}, {710, 354}, {581, 289}, {452, 225}, {334, 166}, {235, 116}, {157, 77},
        {100, 49}, {60, 29}, {34, 16}, {18, 8}, {9, 4}, {4, 1}, {1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {40000, 20000, 32, {{40000, 20000}, {24261, 12130}, {0, 0}}},
      {40000, 20000, 17, {{40000, 20000}, {15606, 7803}, {0, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Drive<ExponentialDecay>(c.left, c.right, c.duration), c.writes)
        << c.left << ", " << c.right << " over " << c.duration;
  }
}

TEST(ExponentialDecayTest, DurationsOfOneStepOrBelowMinusOneWriteOnce) {
  for (const std::int32_t duration : {1, 2, 15, 16, 0, -2, -16, -17, -1000, kShortest}) {
    EXPECT_EQ(Drive<ExponentialDecay>(40000, 20000, duration), (Writes{{40000, 20000}, {0, 0}})) << duration;
  }
  // 17 to 32 ms begin two steps, so two level writes and the zero write.
  for (std::int32_t duration = 17; duration <= 32; ++duration) {
    EXPECT_EQ(Drive<ExponentialDecay>(40000, 20000, duration).size(), 3u) << duration;
  }
}

TEST(ExponentialDecayTest, LevelsFollowTheUntruncatedCurveFromBelow) {
  // Each step multiplies the current level by exp(−16·k ÷ D), so without truncation level k is
  // L·exp(−8·k·(k+1) ÷ D); each truncation loses less than 1, and a level above 0 drops by at
  // least 1 per step. One level write for every 16 ms begun.
  const std::uint16_t levels[] = {1, 2, 100, 960, 40000, 65535};
  for (std::int32_t duration = 17; duration <= 3000; duration += 7) {
    for (const std::uint16_t level : levels) {
      const Writes writes = Drive<ExponentialDecay>(level, level, duration);
      ASSERT_EQ(static_cast<std::int64_t>(writes.size()), LevelWrites(duration) + 1) << level << " over " << duration;
      for (std::size_t k = 0; k + 1 < writes.size(); ++k) {
        const double kk = static_cast<double>(k);
        const double curve = level * std::exp(-8.0 * kk * (kk + 1.0) / duration);
        const std::uint16_t written = writes[k].leftMotorSpeed;
        ASSERT_EQ(writes[k].rightMotorSpeed, written);
        // The 1e-12 factor absorbs rounding in the double curve; the lower bound allows the loss
        // of less than 1 per truncation, so less than k after k steps.
        ASSERT_LE(written, curve * (1.0 + 1e-12)) << level << " over " << duration << ", write " << k;
        ASSERT_GT(written, curve - static_cast<double>(k) - 1e-6) << level << " over " << duration << ", write " << k;
        if (k > 0) {
          const std::uint16_t before = writes[k - 1].leftMotorSpeed;
          if (before > 0) {
            ASSERT_LT(written, before) << level << " over " << duration << ", write " << k;
          } else {
            ASSERT_EQ(written, 0) << level << " over " << duration << ", write " << k;
          }
        }
      }
      // A level of 1 is gone at the first step.
      if (level == 1) {
        ASSERT_EQ(writes[1].leftMotorSpeed, 0) << duration;
      }
      ASSERT_EQ(writes.back(), (Vibration{0, 0}));
    }
  }
}

TEST(ExponentialDecayTest, FullScaleOverTheLongestDurationFallsByOnePerStepAtFirst) {
  // Over kLongest the factor at step k is about 1 − 7.45e-9 × k, so the product lies just below
  // the whole level and truncation takes exactly 1 per step for the first thousand steps; by step
  // 28580 the level is gone.
  ExponentialDecay decay(65535, 0, kLongest);
  std::vector<std::uint16_t> levels{decay.Levels().leftMotorSpeed};
  for (int step = 1; step <= 40000; ++step) {
    ASSERT_TRUE(decay.Advance()) << step;
    ASSERT_EQ(decay.Levels().rightMotorSpeed, 0) << step;
    levels.push_back(decay.Levels().leftMotorSpeed);
  }
  for (int k = 0; k <= 1000; ++k) ASSERT_EQ(levels[k], 65535 - k) << k;
  EXPECT_EQ(levels[1000], 64535);
  EXPECT_EQ(levels[10000], 41002);
  EXPECT_GT(levels[28579], 0);
  EXPECT_EQ(levels[28580], 0);
  for (std::size_t k = 28580; k < levels.size(); ++k) ASSERT_EQ(levels[k], 0) << k;
}

TEST(ExponentialDecayTest, LongestDurationEndsAfterItsLastStep) {
  // The elapsed time reaches 2147483648, one past the longest duration, without wrapping.
  ExponentialDecay decay(65535, 65535, kLongest);
  std::int64_t levelWrites = 1;
  while (levelWrites <= 134217728 && decay.Advance()) ++levelWrites;
  EXPECT_EQ(levelWrites, 134217728);
  EXPECT_EQ(decay.Levels(), (Vibration{0, 0}));
}

}  // namespace
}  // namespace kestravel
