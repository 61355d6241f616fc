/*
 * Turns a part of five comma-separated fields into a Command and renders a Command as its task
 * line. ParseCommand returns nothing on a wrong field count or a bad userIndex, then parses the
 * other four through ParseOrRaise, which turns a failing field into a FormatError or OverflowError
 * whose text depends on the field's kind. TaskLine writes its text into its own fixed array
 * through Append and AppendNumber.
 */
#include "service/command.hpp"

#include <limits>
#include <string>

#include "service/failure.hpp"
#include "service/field_parser.hpp"
#include "service/split.hpp"

namespace kestravel {

namespace {

enum class Field : std::uint8_t { Speed, Duration, Mode };

// Parses one of the four fields after userIndex, raising its failure kind.
template <typename T>
T ParseOrRaise(std::u16string_view field, Field kind) {
  // The bounds are T's own, so for a uint16_t speed a value such as 70000 comes back as Overflow.
  const FieldValue parsed = ParseField(field, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  switch (parsed.status) {
    case FieldStatus::Ok:
      return static_cast<T>(parsed.value);
    case FieldStatus::Format:
      throw FormatError(std::u16string(u"The input string '").append(field).append(u"' was not in a correct format."));
    case FieldStatus::Overflow:
      break;
  }
  switch (kind) {
    case Field::Speed: throw OverflowError(u"Value was either too large or too small for a UInt16.");
    case Field::Duration: throw OverflowError(u"Value was either too large or too small for an Int32.");
    case Field::Mode: break;
  }
  // Reached only for Field::Mode, whose overflow message names the unsigned byte.
  throw OverflowError(u"Value was either too large or too small for an unsigned byte.");
}

}  // namespace

std::optional<Command> ParseCommand(std::u16string_view part) {
  std::array<Range, 8> fields;
  // Any count other than five, four fields for instance, returns nothing without raising.
  if (Split(part, u',', fields) != 5) return std::nullopt;

  const FieldValue userIndex = ParseField(Slice(part, fields[0]), 0, std::numeric_limits<std::uint32_t>::max());
  if (userIndex.status != FieldStatus::Ok) return std::nullopt;

  Command command;
  command.userIndex = static_cast<std::uint32_t>(userIndex.value);
  command.leftSpeed = ParseOrRaise<std::uint16_t>(Slice(part, fields[1]), Field::Speed);
  command.rightSpeed = ParseOrRaise<std::uint16_t>(Slice(part, fields[2]), Field::Speed);
  command.duration = ParseOrRaise<std::int32_t>(Slice(part, fields[3]), Field::Duration);
  command.mode = static_cast<EaseOut>(ParseOrRaise<std::uint8_t>(Slice(part, fields[4]), Field::Mode));
  return command;
}

TaskLine::TaskLine(const Command& command) noexcept {
  Append(u"执行任务：");
  AppendNumber(command.userIndex);
  Append(u", ");
  AppendNumber(command.leftSpeed);
  Append(u", ");
  AppendNumber(command.rightSpeed);
  Append(u", ");
  AppendNumber(command.duration);
  Append(u", ");
  const std::u16string_view name = MemberName(command.mode);
  // A mode value without a member name is printed as its number instead.
  if (name.empty()) {
    AppendNumber(static_cast<std::uint8_t>(command.mode));
  } else {
    Append(name);
  }
}

void TaskLine::Append(std::u16string_view text) noexcept {
  text.copy(units_.data() + length_, text.size());
  length_ += text.size();
}

void TaskLine::AppendNumber(std::int64_t value) noexcept {
  if (value < 0) units_[length_++] = u'-';
  // Negating in unsigned arithmetic keeps every int64 value in range: -305 gives magnitude 305.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  char16_t digits[20];
  std::size_t count = 0;
  // Digits come out lowest first and are copied back reversed: 305 stores 5, 0, 3 and appends
  // "305". The do-while makes 0 print as "0".
  do {
    digits[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count > 0) units_[length_++] = digits[--count];
}

}  // namespace kestravel
