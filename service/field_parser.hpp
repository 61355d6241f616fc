#pragma once

#include <cstdint>
#include <string_view>

namespace kestravel {

enum class FieldStatus : std::uint8_t { Ok, Format, Overflow };

struct FieldValue {
  FieldStatus status = FieldStatus::Format;
  std::int64_t value = 0;
};

/// Parses one number field: white space, at most one sign, one or more ASCII digits, white
/// space, then NUL characters to the end. White space is U+0020 and U+0009 to U+000D. The grammar
/// is judged before the range: a field that breaks it is Format, one whose exact value lies
/// outside [minimum, maximum] is Overflow, whatever the number of digits. "-0" is 0.
FieldValue ParseField(std::u16string_view field, std::int64_t minimum, std::int64_t maximum) noexcept;

}  // namespace kestravel
