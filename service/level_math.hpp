#pragma once

#include <cstdint>

#include "service/xinput.hpp"

namespace kestravel {

/// The length of one step of the linear and exponential effects, in milliseconds.
inline constexpr std::int32_t kStepMilliseconds = 16;

/// Narrows a computed level: truncated toward zero to a signed 32-bit integer that saturates at
/// its limits (NaN gives 0), of which the low 16 bits are kept.
std::uint16_t ConvertLevel(double value) noexcept;

/// The levels of a linear fall, one step at a time. Each step lowers both levels by the fixed
/// step computed once from the starting level and the duration, modulo 65536.
class LinearFall {
 public:
  LinearFall(std::uint16_t leftSpeed, std::uint16_t rightSpeed, std::int32_t duration) noexcept;

  /// The levels to write now.
  Vibration Levels() const noexcept { return {left_, right_}; }

  /// Accounts for one completed 16 ms wait; returns whether another level write follows
  /// (otherwise the zero write does).
  bool Advance() noexcept;

 private:
  std::uint16_t left_;
  std::uint16_t right_;
  std::uint16_t leftStep_;
  std::uint16_t rightStep_;
  std::int64_t remaining_;  // one bit wider than the duration, so it never wraps
};

/// The levels of an exponential decay: after each wait both levels are multiplied by
/// exp(-elapsed / duration), elapsed being the nominal time waited so far.
class ExponentialDecay {
 public:
  ExponentialDecay(std::uint16_t leftSpeed, std::uint16_t rightSpeed, std::int32_t duration) noexcept;

  Vibration Levels() const noexcept { return {left_, right_}; }

  /// Accounts for one completed 16 ms wait; returns whether another level write follows.
  bool Advance() noexcept;

 private:
  std::uint16_t left_;
  std::uint16_t right_;
  std::int32_t duration_;
  std::int64_t elapsed_ = 0;  // reaches 2147483648 at most
};

}  // namespace kestravel
