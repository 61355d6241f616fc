/*
 * Checks ParseCommand, which turns one comma-separated part into an optional Command or throws,
 * and TaskLine, which renders a Command as text. Parse calls ParseCommand once and folds its three
 * endings (a command, no command, or a thrown failure) into an Outcome. The tables below can then
 * compare kinds and messages without try blocks of their own. The tables cover parts that yield
 * nothing, parts whose five fields parse, and parts that throw the failure of their first bad
 * field.
 */
#include "service/command.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "service/failure.hpp"

namespace kestravel {
namespace {

// Parsed and Ignored mirror a filled and an empty optional; Format and Overflow are the two
// failures the tables expect by type, and OtherFailure stands for any other exception.
enum class Kind { Parsed, Ignored, Format, Overflow, OtherFailure };

// Lets gtest print a Kind by name when an EXPECT_EQ on kinds fails.
std::ostream& operator<<(std::ostream& os, Kind kind) {
  switch (kind) {
    case Kind::Parsed: return os << "parsed";
    case Kind::Ignored: return os << "ignored";
    case Kind::Format: return os << "FormatError";
    case Kind::Overflow: return os << "OverflowError";
    case Kind::OtherFailure: return os << "another failure";
  }
  return os;
}

// kind starts as OtherFailure, so an exception Parse does not name keeps that value; message is
// filled only for Format and Overflow, command only for Parsed.
struct Outcome {
  Kind kind = Kind::OtherFailure;
  std::u16string message;
  Command command;
};

Outcome Parse(std::u16string_view part) {
  Outcome outcome;
  try {
    const std::optional<Command> command = ParseCommand(part);
    outcome.kind = command ? Kind::Parsed : Kind::Ignored;
    if (command) outcome.command = *command;
  } catch (const FormatError& failure) {
    outcome.kind = Kind::Format;
    outcome.message = failure.Message();
  } catch (const OverflowError& failure) {
    outcome.kind = Kind::Overflow;
    outcome.message = failure.Message();
  } catch (...) {
    // Catching everything else keeps one bad case to its own failed expectation instead of ending
    // the whole test.
    outcome.kind = Kind::OtherFailure;
  }
  return outcome;
}

// Overflow messages differ by target width: UInt16 for both speeds, Int32 for the duration,
// unsigned byte for the mode.
constexpr std::u16string_view kUInt16Overflow = u"Value was either too large or too small for a UInt16.";
constexpr std::u16string_view kInt32Overflow = u"Value was either too large or too small for an Int32.";
constexpr std::u16string_view kByteOverflow = u"Value was either too large or too small for an unsigned byte.";

// Builds the format failure's text around the field as received, e.g. FormatMessage(u"abc") gives
// The input string 'abc' was not in a correct format.
std::u16string FormatMessage(std::u16string_view field) {
  return std::u16string(u"The input string '").append(field).append(u"' was not in a correct format.");
}

// A part is ignored, with no exception, when it does not split into exactly five fields or when
// its first field is no valid userIndex. The trailing comma in 0,1,1,1000,0, makes six fields, and
// the embedded newline case has nine.
TEST(ParseCommandTest, IgnoresPartsThatAreNotOneCommandWithAValidIndex) {
  const std::u16string parts[] = {
      u"",
      u"STOP\r\n",
      u"0,1,1,1000",
      u"0,1,1,1000,0,0",
      u"0,1,1,1000,0,0,0,0,0",
      u"0,1,1,1000,0,",
      u"0,1,1,1000,0\n0,1,1,1000,0",
      // Too many fields is judged before the speeds are parsed.
      u"0,70000,1,1000,0,0,0,0,0",
      // A userIndex that does not parse is no failure, whatever follows it.
      u"x,1,1,1000,0",
      u"4294967296,1,1,1000,0",
      u"-1,1,1,1000,0",
      u",1,1,1000,0",
      u" ,1,1,1000,0",
      u"1.0,1,1,1000,0",
      u"x,y,z,w,v",
      u"x,70000,1,1000,0",
      u"99999999999999999999,1,1,abc,300",
  };
  for (const auto& part : parts) {
    const Outcome outcome = Parse(part);
    // &part - parts is the element's index in the array, which identifies the failing part.
    EXPECT_EQ(outcome.kind, Kind::Ignored) << "part " << (&part - parts);
  }
}

struct ParsedCase {
  std::u16string part;
  std::uint32_t userIndex;
  std::uint16_t leftSpeed;
  std::uint16_t rightSpeed;
  std::int32_t duration;
  std::uint8_t mode;
};

// Fields may carry surrounding spaces, a trailing CR LF, a leading + or -0 and leading zeros; the
// duration may be negative and the mode any byte.
TEST(ParseCommandTest, ParsesTheFiveFields) {
  // Parts with embedded NULs pass an explicit length, since constructing from a bare pointer would
  // stop at the first NUL; NULs after a number still parse, as in 100 followed by two NULs.
  const ParsedCase cases[] = {
      {u"0,40000,20000,1000,1", 0, 40000, 20000, 1000, 1},
      {u" 1 , +2 ,003, -1 ,2\r\n", 1, 2, 3, -1, 2},
      {u"3,65535,0,250,0", 3, 65535, 0, 250, 0},
      {u"0,100,100,500,9", 0, 100, 100, 500, 9},
      {u"-0,1,1,1000,0", 0, 1, 1, 1000, 0},
      {u"000,1,1,1000,0", 0, 1, 1, 1000, 0},
      {u"0,-0,1,1000,0", 0, 0, 1, 1000, 0},
      {u"0,65535,1,1000,0", 0, 65535, 1, 1000, 0},
      {u"0,0000065535,1,1000,0", 0, 65535, 1, 1000, 0},
      {u"0,1,1,-2147483648,0", 0, 1, 1, -2147483647 - 1, 0},
      {u"4294967295,65535,65535,2147483647,255", 4294967295u, 65535, 65535, 2147483647, 255},
      {u"0,1,1,0,9", 0, 1, 1, 0, 9},
      {u"0,100,100,-5,0", 0, 100, 100, -5, 0},
      {u"0,100,100,500,3", 0, 100, 100, 500, 3},
      {std::u16string(u"100\0\0,1,1,1000,0", 16), 100, 1, 1, 1000, 0},
      {std::u16string(u"0, 100 \0,1,1000,0", 17), 0, 100, 1, 1000, 0},
      {std::u16string(u"0,1,1,1000,2\0", 13), 0, 1, 1, 1000, 2},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Parse(c.part);
    // ASSERT_EQ stops the test at the first part that does not parse, as its command fields would
    // be meaningless; the message is narrowed one code unit at a time.
    ASSERT_EQ(outcome.kind, Kind::Parsed) << "case " << (&c - cases) << ": " << std::string(outcome.message.begin(), outcome.message.end());
    EXPECT_EQ(outcome.command.userIndex, c.userIndex) << "case " << (&c - cases);
    EXPECT_EQ(outcome.command.leftSpeed, c.leftSpeed) << "case " << (&c - cases);
    EXPECT_EQ(outcome.command.rightSpeed, c.rightSpeed) << "case " << (&c - cases);
    EXPECT_EQ(outcome.command.duration, c.duration) << "case " << (&c - cases);
    // mode is widened to int so a mismatch prints as a number, not as a character.
    EXPECT_EQ(static_cast<int>(outcome.command.mode), c.mode) << "case " << (&c - cases);
  }
}

struct FailingCase {
  std::u16string part;
  Kind kind;
  std::u16string message;
};

// Speeds outside 0..65535, -1 included, overflow instead of being ignored. 99999 followed by a
// space still overflows, while 99999x, a fullwidth digit or 1e3 is a format error. Only the first
// bad field counts: in 0,70000,x,abc,300 the left speed overflows and x is never reached.
TEST(ParseCommandTest, RaisesTheFailureOfTheFirstFieldThatDoesNotParse) {
  const FailingCase cases[] = {
      {u"0,70000,1,1000,0", Kind::Overflow, std::u16string(kUInt16Overflow)},
      {u"0,-1,1,1000,0", Kind::Overflow, std::u16string(kUInt16Overflow)},
      {u"0,65536,1,1000,0", Kind::Overflow, std::u16string(kUInt16Overflow)},
      {u"0,1,65536,1000,0", Kind::Overflow, std::u16string(kUInt16Overflow)},
      {u"0,1,-7,1000,0", Kind::Overflow, std::u16string(kUInt16Overflow)},
      {u"0,1,1,2147483648,0", Kind::Overflow, std::u16string(kInt32Overflow)},
      {u"0,1,1,-2147483649,0", Kind::Overflow, std::u16string(kInt32Overflow)},
      {u"0,1,1,1000,256", Kind::Overflow, std::u16string(kByteOverflow)},
      {u"0,1,1,1000,-1", Kind::Overflow, std::u16string(kByteOverflow)},
      // The mode is parsed, and can fail, also for a zero duration.
      {u"0,1,1,0,300", Kind::Overflow, std::u16string(kByteOverflow)},
      {u"0,1,1,0,x", Kind::Format, FormatMessage(u"x")},
      {u"0,1,1,1000,x", Kind::Format, FormatMessage(u"x")},
      {u"0,,1,1000,0", Kind::Format, FormatMessage(u"")},
      {u"0,1, ,1000,0", Kind::Format, FormatMessage(u" ")},
      {u"0,1,1,abc,300", Kind::Format, FormatMessage(u"abc")},
      {u"0,+-5,1,1000,0", Kind::Format, FormatMessage(u"+-5")},
      {u"0,--5,1,1000,0", Kind::Format, FormatMessage(u"--5")},
      {u"0,- 5,1,1000,0", Kind::Format, FormatMessage(u"- 5")},
      {u"0,\uFF11,1,1000,0", Kind::Format, FormatMessage(u"\uFF11")},
      {u"0,1\uFFFD,1,1000,0", Kind::Format, FormatMessage(u"1\uFFFD")},
      {u"0,99999x,1,1000,0", Kind::Format, FormatMessage(u"99999x")},
      {u"0,99999 ,1,1000,0", Kind::Overflow, std::u16string(kUInt16Overflow)},
      // The message quotes the field exactly as received: white space, signs and NUL included.
      {u"0,1,1, +1000x\t,0", Kind::Format, FormatMessage(u" +1000x\t")},
      {u"0,1,1,1000,2\r\n0", Kind::Format, FormatMessage(u"2\r\n0")},
      {std::u16string(u"0,1,1,1000,1\0 ", 14), Kind::Format, FormatMessage(std::u16string(u"1\0 ", 3))},
      // Fields are parsed in order; the first failure decides.
      {u"0,x,70000,abc,300", Kind::Format, FormatMessage(u"x")},
      {u"0,70000,x,abc,300", Kind::Overflow, std::u16string(kUInt16Overflow)},
      {u"0,1,x,2147483648,300", Kind::Format, FormatMessage(u"x")},
      {u"0,1,1,2147483648,x", Kind::Overflow, std::u16string(kInt32Overflow)},
      {u"0,1,1,1e3,256", Kind::Format, FormatMessage(u"1e3")},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Parse(c.part);
    EXPECT_EQ(outcome.kind, c.kind) << "case " << (&c - cases);
    EXPECT_EQ(outcome.message, c.message) << "case " << (&c - cases);
  }
}

struct LineCase {
  std::u16string part;
  std::u16string line;
};

// Modes 0, 1 and 2 print as Cut, Linear and Exponential, any other byte as its number. The other
// fields print as parsed values, so signs and leading zeros from the part vanish: -0,-0,+007 gives
// 0, 0, 7.
TEST(TaskLineTest, ShowsTheParsedValues) {
  const LineCase cases[] = {
      {u"0,40000,20000,1000,1", u"执行任务：0, 40000, 20000, 1000, Linear"},
      {u" 1 , +2 ,003, -1 ,2\r\n", u"执行任务：1, 2, 3, -1, Exponential"},
      {u"3,65535,0,250,0", u"执行任务：3, 65535, 0, 250, Cut"},
      {u"0,100,100,500,9", u"执行任务：0, 100, 100, 500, 9"},
      {u"0,100,100,500,3", u"执行任务：0, 100, 100, 500, 3"},
      {u"0,100,100,-5,0", u"执行任务：0, 100, 100, -5, Cut"},
      {u"-0,-0,+007,-0,+000", u"执行任务：0, 0, 7, 0, Cut"},
      {u"10,10,10,10,10", u"执行任务：10, 10, 10, 10, 10"},
      {u"4294967295,65535,65535,-2147483648,2", u"执行任务：4294967295, 65535, 65535, -2147483648, Exponential"},
      {u"4294967295,65535,65535,2147483647,255", u"执行任务：4294967295, 65535, 65535, 2147483647, 255"},
  };
  for (const auto& c : cases) {
    const std::optional<Command> command = ParseCommand(c.part);
    ASSERT_TRUE(command.has_value()) << "case " << (&c - cases);
    EXPECT_EQ(std::u16string(TaskLine(*command).Text()), c.line) << "case " << (&c - cases);
  }
}

TEST(TaskLineTest, FitsTheLongestLine) {
  // Every field at its widest text; INT32_MIN is written as -2147483647 - 1 because the literal
  // 2147483648 has no int type.
  const TaskLine longest(Command{4294967295u, 65535, 65535, -2147483647 - 1, EaseOut::Exponential});
  const TaskLine shortest(Command{0, 0, 0, 1, EaseOut::Cut});
  EXPECT_EQ(std::u16string(longest.Text()), u"执行任务：4294967295, 65535, 65535, -2147483648, Exponential");
  EXPECT_EQ(std::u16string(shortest.Text()), u"执行任务：0, 0, 0, 1, Cut");
}

}  // namespace
}  // namespace kestravel
