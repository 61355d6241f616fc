/*
 * Computes the motor levels of the stepped effects in doubles, narrowing each result through
 * ConvertLevel. LinearFall fixes a per-step decrement once and subtracts it with 16-bit wrap until
 * the remaining time runs out. ExponentialDecay applies a factor drawn from the elapsed time to
 * the current levels, so the decay compounds.
 */
#include "service/level_math.hpp"

#include <cmath>
#include <limits>

namespace kestravel {

std::uint16_t ConvertLevel(double value) noexcept {
  std::int32_t whole = 0;
  if (std::isnan(value)) {
    whole = 0;
  } else if (value >= 2147483647.0) {
    whole = std::numeric_limits<std::int32_t>::max();
  } else if (value <= -2147483648.0) {
    whole = std::numeric_limits<std::int32_t>::min();
  } else {
    whole = static_cast<std::int32_t>(value);  // truncates toward zero
  }
  // Only the low 16 bits are kept, so 70000.0 gives 70000 & 0xFFFF = 4464.
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(whole) & 0xFFFFu);
}

namespace {

std::uint16_t LinearStep(std::uint16_t level, std::int32_t duration) noexcept {
  // Level 65535 over 1000 ms gives 65535 / 1000 * 16 = 1048.56, truncated to 1048 per step.
  return ConvertLevel(static_cast<double>(level) / static_cast<double>(duration) * 16.0);
}

}  // namespace

LinearFall::LinearFall(std::uint16_t leftSpeed, std::uint16_t rightSpeed, std::int32_t duration) noexcept
    : left_(leftSpeed),
      right_(rightSpeed),
      leftStep_(LinearStep(leftSpeed, duration)),
      rightStep_(LinearStep(rightSpeed, duration)),
      remaining_(duration) {}

bool LinearFall::Advance() noexcept {
  remaining_ -= kStepMilliseconds;
  left_ = static_cast<std::uint16_t>(left_ - leftStep_);
  right_ = static_cast<std::uint16_t>(right_ - rightStep_);
  // Duration 40 leaves 24, then 8, then -8, so three level writes come before the zero write.
  return remaining_ > 0;
}

ExponentialDecay::ExponentialDecay(std::uint16_t leftSpeed, std::uint16_t rightSpeed, std::int32_t duration) noexcept
    : left_(leftSpeed), right_(rightSpeed), duration_(duration) {}

bool ExponentialDecay::Advance() noexcept {
  elapsed_ += kStepMilliseconds;
  // With duration 16, the first Advance ends the loop, so only the starting levels are written.
  if (elapsed_ >= duration_) return false;
  const double factor = std::exp(-static_cast<double>(elapsed_) / static_cast<double>(duration_));
  left_ = ConvertLevel(factor * static_cast<double>(left_));
  right_ = ConvertLevel(factor * static_cast<double>(right_));
  return true;
}

}  // namespace kestravel
