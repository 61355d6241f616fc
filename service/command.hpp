#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "service/ease_out.hpp"

namespace kestravel {

/// The five values of one command, in field order.
struct Command {
  std::uint32_t userIndex = 0;
  std::uint16_t leftSpeed = 0;
  std::uint16_t rightSpeed = 0;
  std::int32_t duration = 0;
  EaseOut mode = EaseOut::Cut;
};

/// Parses `userIndex,leftSpeed,rightSpeed,duration,mode`. Returns nothing for a part that is
/// not exactly five fields or whose userIndex does not parse; raises FormatError or
/// OverflowError for the first of the other four fields that does not parse.
std::optional<Command> ParseCommand(std::u16string_view part);

/// The task line of a command, built in place: "执行任务：" and the five values joined by ", ".
class TaskLine {
 public:
  explicit TaskLine(const Command& command) noexcept;
  std::u16string_view Text() const noexcept { return {units_.data(), length_}; }

 private:
  void Append(std::u16string_view text) noexcept;
  void AppendNumber(std::int64_t value) noexcept;

  // The longest line: the prefix, 4294967295, 65535, 65535, -2147483648, Exponential.
  std::array<char16_t, 64> units_{};
  std::size_t length_ = 0;
};

}  // namespace kestravel
