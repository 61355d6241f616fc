#include "service/field_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace kestravel {
namespace {

struct Limits {
  std::int64_t minimum;
  std::int64_t maximum;
};

template <typename T>
constexpr Limits LimitsOf() {
  return {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
}

constexpr Limits kUInt32 = LimitsOf<std::uint32_t>();
constexpr Limits kUInt16 = LimitsOf<std::uint16_t>();
constexpr Limits kInt32 = LimitsOf<std::int32_t>();
constexpr Limits kUInt8 = LimitsOf<std::uint8_t>();

const char* StatusName(FieldStatus status) {
  switch (status) {
    case FieldStatus::Ok: return "Ok";
    case FieldStatus::Format: return "Format";
    case FieldStatus::Overflow: return "Overflow";
  }
  return "?";
}

// Shows the field's units in a failure message, control characters and NUL included.
std::string Show(const std::u16string& field) {
  std::string shown = "'";
  for (const char16_t unit : field) {
    if (unit >= 0x20 && unit < 0x7F) {
      shown.push_back(static_cast<char>(unit));
    } else {
      char escaped[10];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
      shown += escaped;
    }
  }
  return shown + "'";
}

struct ValidCase {
  std::u16string field;
  Limits limits;
  std::int64_t value;
};

TEST(ParseFieldTest, AcceptsTheGrammarAndGivesTheValue) {
  const ValidCase cases[] = {
      {u"0", kUInt16, 0},
      {u"7", kUInt16, 7},
      {u"65535", kUInt16, 65535},
      {u"0000065535", kUInt16, 65535},
      {u"00000000000000000000000000000000000001", kUInt8, 1},
      {u"+5", kUInt16, 5},
      {u"+007", kUInt16, 7},
      // A minus before zero is zero, also for unsigned fields.
      {u"-0", kUInt16, 0},
      {u"-000", kUInt32, 0},
      {u"-0", kUInt8, 0},
      {u"4294967295", kUInt32, 4294967295},
      {u"255", kUInt8, 255},
      {u"2147483647", kInt32, 2147483647},
      {u"-2147483648", kInt32, -2147483648LL},
      {u"-1", kInt32, -1},
      {u"-0000000000002147483648", kInt32, -2147483648LL},
      // White space is space and tab to carriage return, before and after.
      {u" 1 ", kUInt32, 1},
      {u"\t\n\v\f\r 42\t\n\v\f\r ", kUInt16, 42},
      {u"  -1  ", kInt32, -1},
      {u"2\r\n", kUInt8, 2},
      // NUL characters may end the field, after the trailing white space.
      {std::u16string(u"100\0\0", 5), kUInt16, 100},
      {std::u16string(u" 100 \0", 6), kUInt16, 100},
      {std::u16string(u"-5\t\0\0\0", 6), kInt32, -5},
  };
  for (const auto& c : cases) {
    const FieldValue parsed = ParseField(c.field, c.limits.minimum, c.limits.maximum);
    EXPECT_EQ(parsed.status, FieldStatus::Ok) << Show(c.field) << " gave " << StatusName(parsed.status);
    EXPECT_EQ(parsed.value, c.value) << Show(c.field);
  }
}

struct FailingCase {
  std::u16string field;
  Limits limits;
  FieldStatus status;
};

TEST(ParseFieldTest, RejectsWhatBreaksTheGrammarAsFormat) {
  const std::u16string fields[] = {
      u"",
      u" ",
      u"\t\r\n",
      u"+",
      u"-",
      u"+-5",
      u"--5",
      u"++5",
      u"- 5",
      u"+\t5",
      u"5-",
      u"1 2",
      u"1.0",
      u"1,000",
      u"1e3",
      u"0x10",
      u"x",
      u"abc",
      u"12a",
      u"/",
      u":",
      u"\uFF11",        // full-width digit one
      u"\u0661",        // Arabic-Indic digit one
      u"\u0967",        // Devanagari digit one
      u"1\uFFFD",
      u"\u00A01",       // no-break space is not white space
      u"1\u0085",       // next line is not white space
      u"\u20031",       // em space is not white space
      u"\u00081",       // backspace, just below tab
      u"1\u000E",       // shift out, just above carriage return
      std::u16string(u"\0" u"1", 2),      // NUL before the digits
      std::u16string(u"1\0" u"2", 3),     // NUL between digits
      std::u16string(u"100\0 ", 5),       // white space behind a NUL
      std::u16string(u"-\0" u"5", 3),     // NUL between sign and digits
      std::u16string(u"\0", 1),
      std::u16string(u"5\0x", 3),
  };
  for (const auto& field : fields) {
    for (const Limits limits : {kUInt32, kUInt16, kInt32, kUInt8}) {
      const FieldValue parsed = ParseField(field, limits.minimum, limits.maximum);
      EXPECT_EQ(parsed.status, FieldStatus::Format)
          << Show(field) << " in [" << limits.minimum << ", " << limits.maximum << "] gave "
          << StatusName(parsed.status);
    }
  }
}

TEST(ParseFieldTest, ValueOutsideTheTypeIsOverflow) {
  const FailingCase cases[] = {
      {u"65536", kUInt16, FieldStatus::Overflow},
      {u"70000", kUInt16, FieldStatus::Overflow},
      {u"0000065536", kUInt16, FieldStatus::Overflow},
      {u"-1", kUInt16, FieldStatus::Overflow},
      {u"-65535", kUInt16, FieldStatus::Overflow},
      {u"-1", kUInt32, FieldStatus::Overflow},
      {u"-1", kUInt8, FieldStatus::Overflow},
      {u"4294967296", kUInt32, FieldStatus::Overflow},
      {u"256", kUInt8, FieldStatus::Overflow},
      {u"300", kUInt8, FieldStatus::Overflow},
      {u"2147483648", kInt32, FieldStatus::Overflow},
      {u"-2147483649", kInt32, FieldStatus::Overflow},
      {u"+2147483648", kInt32, FieldStatus::Overflow},
      // The comparison is exact however many digits there are: no wrap-around to a small value.
      {u"4294967297", kUInt32, FieldStatus::Overflow},
      {u"4294967296", kInt32, FieldStatus::Overflow},
      {u"18446744073709551616", kUInt16, FieldStatus::Overflow},
      {u"18446744073709551621", kUInt8, FieldStatus::Overflow},
      {u"-18446744073709551615", kInt32, FieldStatus::Overflow},
      {u"99999999999999999999999999999999999999999999999999", kUInt32, FieldStatus::Overflow},
      {u"-99999999999999999999999999999999999999999999999999", kInt32, FieldStatus::Overflow},
      // Out of range and well-formed is overflow, with white space or NUL behind it.
      {u"99999 ", kUInt16, FieldStatus::Overflow},
      {std::u16string(u"99999\0", 6), kUInt16, FieldStatus::Overflow},
      {u" -7 ", kUInt16, FieldStatus::Overflow},
      // The grammar is judged first.
      {u"99999x", kUInt16, FieldStatus::Format},
      {u"-99999 1", kInt32, FieldStatus::Format},
      {std::u16string(u"70000\0 ", 7), kUInt16, FieldStatus::Format},
      {u"--1", kUInt16, FieldStatus::Format},
  };
  for (const auto& c : cases) {
    const FieldValue parsed = ParseField(c.field, c.limits.minimum, c.limits.maximum);
    EXPECT_EQ(parsed.status, c.status) << Show(c.field) << " gave " << StatusName(parsed.status);
  }
}

TEST(ParseFieldTest, EveryValueOfASmallTypeRoundTrips) {
  for (std::int64_t value = 0; value <= 65536; ++value) {
    const std::string digits = std::to_string(value);
    const std::u16string field(digits.begin(), digits.end());
    const FieldValue parsed = ParseField(field, kUInt16.minimum, kUInt16.maximum);
    if (value <= 65535) {
      ASSERT_EQ(parsed.status, FieldStatus::Ok) << value;
      ASSERT_EQ(parsed.value, value);
    } else {
      ASSERT_EQ(parsed.status, FieldStatus::Overflow) << value;
    }
  }
}

}  // namespace
}  // namespace kestravel
