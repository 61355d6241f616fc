/*
 * Parses a signed decimal field by hand over UTF-16 units. It takes the magnitude with saturation,
 * checks the trailing grammar, and only then checks the range.
 */
#include "service/field_parser.hpp"

namespace kestravel {

namespace {

bool IsWhiteSpace(char16_t unit) noexcept { return unit == u' ' || (unit >= u'\t' && unit <= u'\r'); }
bool IsDigit(char16_t unit) noexcept { return unit >= u'0' && unit <= u'9'; }

}  // namespace

FieldValue ParseField(std::u16string_view field, std::int64_t minimum, std::int64_t maximum) noexcept {
  std::size_t i = 0;
  const std::size_t n = field.size();
  while (i < n && IsWhiteSpace(field[i])) ++i;
  bool negative = false;
  if (i < n && (field[i] == u'+' || field[i] == u'-')) {
    negative = field[i] == u'-';
    ++i;
  }
  const std::size_t digitsStart = i;
  // Any magnitude above this is out of range for every field type; saturating there keeps the
  // exact comparison without overflowing.
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 40;
  std::uint64_t magnitude = 0;
  while (i < n && IsDigit(field[i])) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(field[i] - u'0');
    // Saturating keeps magnitude * 10 + 9 far inside 64 bits; a 30-digit field stays at 2^40 and
    // then fails a smaller range as Overflow.
    if (magnitude > kCeiling) magnitude = kCeiling;
    ++i;
  }
  // A sign with no digit after it, as in " -", is a format error.
  if (i == digitsStart) return {FieldStatus::Format, 0};
  while (i < n && IsWhiteSpace(field[i])) ++i;
  while (i < n && field[i] == u'\0') ++i;
  // Anything else left over, such as a letter or a second number, is Format even when the value
  // would also be out of range.
  if (i != n) return {FieldStatus::Format, 0};

  const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < minimum || value > maximum) return {FieldStatus::Overflow, 0};
  return {FieldStatus::Ok, value};
}

}  // namespace kestravel
