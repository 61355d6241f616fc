// Fuzzes message handling and command processing as the connection loop runs them, and checks
// every input against a second, independent reading of the protocol: the stop decision, the
// motor writes and console lines made on the loop's thread (a replaced effect's closing line
// among them), the slots, and the failure raised.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/failure.hpp"
#include "service/program.hpp"
#include "service/utf8.hpp"
#include "tests/fuzz/recording_platform.hpp"

namespace {

using namespace kestravel;

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "violated: %s\n", what);
  std::abort();
}

void Check(bool holds, const char* what) {
  if (!holds) Violation(what);
}

std::string Utf8(std::u16string_view text) {
  std::string out;
  AppendUtf8(text, out);
  return out;
}

enum class Verdict { Ok, Format, Overflow };

struct Number {
  Verdict verdict = Verdict::Format;
  long long value = 0;
};

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Trailing NULs off, white space off both ends, then a sign and nothing but digits.
Number ReadNumber(std::u16string_view field, long long minimum, long long maximum) {
  std::size_t end = field.size();
  while (end > 0 && field[end - 1] == u'\0') --end;
  std::size_t begin = 0;
  while (begin < end && IsSpace(field[begin])) ++begin;
  while (end > begin && IsSpace(field[end - 1])) --end;
  bool negative = false;
  if (begin < end && (field[begin] == u'+' || field[begin] == u'-')) negative = field[begin++] == u'-';
  if (begin == end) return {};
  std::string digits;
  for (std::size_t i = begin; i < end; ++i) {
    if (field[i] < u'0' || field[i] > u'9') return {};
    if (!(digits.empty() && field[i] == u'0')) digits.push_back(static_cast<char>(field[i]));
  }
  if (digits.size() > 12) return {Verdict::Overflow};
  long long value = digits.empty() ? 0 : std::stoll(digits);
  if (negative) value = -value;
  if (value < minimum || value > maximum) return {Verdict::Overflow};
  return {Verdict::Ok, value};
}

std::vector<std::u16string_view> SplitAll(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::string TaskLineOf(long long u, long long l, long long r, long long d, long long m) {
  static const char* const names[] = {"Cut", "Linear", "Exponential"};
  std::string line = "执行任务：" + std::to_string(u) + ", " + std::to_string(l) + ", " + std::to_string(r) + ", " +
                     std::to_string(d) + ", ";
  return line + (m <= 2 ? std::string(names[m]) : std::to_string(m));
}

// Whether the last command carried out in each slot (first, second) started a hold that ends
// only when it is cancelled: the process-wide slots outlive one input.
bool holding[2] = {false, false};

// A replaced effect that still waits prints its closing line on the replacing thread, right
// after the new task line: always for a hold; maybe for an effect whose timer may have ended it
// meanwhile; never for an empty slot.
enum class Closing { None, Maybe, Always };

struct Expectation {
  fuzz::Recording done;
  std::optional<std::string> failure;  // the text of the failure that ends the message
  bool replacesFirst = false;
  bool replacesSecond = false;
  std::vector<Closing> closing;  // for each of done.lines: the closing line that may follow it
  bool holds[2] = {holding[0], holding[1]};
};

void ExpectLine(Expectation& expected, std::string line, Closing closing = Closing::None) {
  expected.done.lines.push_back(std::move(line));
  expected.closing.push_back(closing);
}

// The recorded lines are the expected ones, each followed by its closing line as it allows.
bool LinesMatch(const std::vector<std::string>& lines, const Expectation& expected) {
  static const std::string kClosing = "取消原任务";
  std::size_t at = 0;
  for (std::size_t i = 0; i < expected.done.lines.size(); ++i) {
    if (at == lines.size() || lines[at++] != expected.done.lines[i]) return false;
    const Closing closing = expected.closing[i];
    const bool follows = at < lines.size() && lines[at] == kClosing;
    if (closing == Closing::Always && !follows) return false;
    if (closing != Closing::None && follows) ++at;
  }
  return at == lines.size();
}

// What one part must do, appended to `expected`; false when it raises.
bool ExpectPart(std::u16string_view part, bool second, Expectation& expected) {
  const std::vector<std::u16string_view> fields = SplitAll(part, u',');
  if (fields.size() != 5) return true;
  const Number user = ReadNumber(fields[0], 0, 4294967295LL);
  if (user.verdict != Verdict::Ok) return true;

  struct Spec {
    long long minimum, maximum;
    const char* overflow;
  };
  const Spec specs[] = {
      {0, 65535, "Value was either too large or too small for a UInt16."},
      {0, 65535, "Value was either too large or too small for a UInt16."},
      {-2147483648LL, 2147483647LL, "Value was either too large or too small for an Int32."},
      {0, 255, "Value was either too large or too small for an unsigned byte."},
  };
  long long values[4];
  for (int i = 0; i < 4; ++i) {
    const Number number = ReadNumber(fields[i + 1], specs[i].minimum, specs[i].maximum);
    if (number.verdict == Verdict::Format) {
      expected.failure = "kestravel::FormatError: The input string '" + Utf8(fields[i + 1]) +
                         "' was not in a correct format.";
      return false;
    }
    if (number.verdict == Verdict::Overflow) {
      expected.failure = std::string("kestravel::OverflowError: ") + specs[i].overflow;
      return false;
    }
    values[i] = number.value;
  }
  const auto [left, right, duration, mode] = values;
  const auto userIndex = static_cast<std::uint32_t>(user.value);
  if (duration == 0) {
    expected.done.writes.push_back({userIndex, {0, 0}});
    return true;
  }
  (second ? expected.replacesSecond : expected.replacesFirst) = true;
  // The slot as the message finds it: each part replaces its own slot at most once.
  const CancellationSource& slot = second ? Program::secondSlot : Program::firstSlot;
  bool& holds = expected.holds[second ? 1 : 0];
  Closing closing = Closing::None;
  if (holds) {
    closing = Closing::Always;
  } else if (slot.CanBeCancelled()) {
    closing = Closing::Maybe;
  }
  holds = mode <= 2 && duration == -1;
  if (mode <= 2) {
    expected.done.writes.push_back(
        {userIndex, {static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(right)}});
    if (mode == 0 && duration < -1) {
      ExpectLine(expected,
                 "kestravel::ArgumentOutOfRangeError: The value needs to be either -1 (signifying an infinite "
                 "timeout), 0 or a positive integer. (Parameter 'millisecondsDelay')");
    }
  }
  ExpectLine(expected, TaskLineOf(user.value, left, right, duration, mode), closing);
  return true;
}

void CheckSlot(const CancellationSource& before, const CancellationSource& after, bool replaced) {
  if (!replaced) {
    Check(after == before, "a slot changed without a carried-out command");
    return;
  }
  Check(after != before && after.CanBeCancelled() && !after.IsCancellationRequested(), "a slot did not get a new source");
  Check(!before.CanBeCancelled() || before.IsCancellationRequested(), "the replaced source was not cancelled");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The loop hands over only reads that returned 1 to 1024 bytes.
  if (size == 0 || size > Program::kReadSize) return -1;

  // Exactly as many units as the message has bytes: a write past the decoded text shows.
  std::vector<char16_t> text(size);
  const std::size_t length = DecodeUtf8({data, size}, text);
  Check(length >= 1 && length <= size, "decoded length outside 1 to n");
  const std::u16string_view decoded(text.data(), length);

  Expectation expected;
  const bool isStop = decoded == u"STOP";
  Check(isStop == (size == 4 && std::string_view(reinterpret_cast<const char*>(data), 4) == "STOP"),
        "only the four bytes STOP are the stop message");
  if (isStop) {
    ExpectLine(expected, "终止进程");
  } else {
    const std::vector<std::u16string_view> parts = SplitAll(decoded, u'|');
    if (ExpectPart(parts[0], false, expected) && parts.size() >= 2 && !parts[1].empty()) {
      ExpectPart(parts[1], true, expected);
    }
  }

  const CancellationSource firstBefore = Program::firstSlot;
  const CancellationSource secondBefore = Program::secondSlot;
  fuzz::Recording done;
  std::optional<std::string> failure;
  bool stop = false;
  Range ranges[Program::kMaxParts];
  fuzz::recording = &done;
  try {
    stop = Program::HandleMessage({data, size}, text, ranges);
  } catch (const Failure&) {
    failure = Utf8(FailureText(std::current_exception()));
  }
  fuzz::recording = nullptr;

  Check(stop == isStop, "stop decision");
  Check(failure == expected.failure, "raised failure");
  Check(done.writes == expected.done.writes, "motor writes");
  Check(LinesMatch(done.lines, expected), "console lines");
  holding[0] = expected.holds[0];
  holding[1] = expected.holds[1];
  CheckSlot(firstBefore, Program::firstSlot, expected.replacesFirst);
  CheckSlot(secondBefore, Program::secondSlot, expected.replacesSecond);
  return 0;
}
