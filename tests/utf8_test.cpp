#include "service/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestravel {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char16_t kGuard = 0xAAAA;
constexpr std::size_t kGuardUnits = 8;

// Decodes into a buffer of exactly one unit per byte, followed by guard units that must stay
// untouched.
std::u16string Decode(const Bytes& bytes) {
  std::vector<char16_t> buffer(bytes.size() + kGuardUnits, kGuard);
  const std::size_t written = DecodeUtf8(bytes, std::span<char16_t>(buffer.data(), bytes.size()));
  EXPECT_LE(written, bytes.size());
  for (std::size_t i = bytes.size(); i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuard) << "unit " << i << " behind the output was written";
  }
  return std::u16string(buffer.data(), std::min(written, bytes.size()));
}

struct DecodeCase {
  Bytes bytes;
  std::u16string expected;
};

TEST(DecodeUtf8Test, WellFormedSequencesBecomeTheirCodePoints) {
  const DecodeCase cases[] = {
      {{0x53, 0x54, 0x4F, 0x50}, u"STOP"},
      {{0x00, 0x7F}, std::u16string{u'\0', u'\x7F'}},
      {{0xC2, 0x80}, u"\u0080"},
      {{0xC2, 0xA9}, u"\u00A9"},
      {{0xDF, 0xBF}, u"\u07FF"},
      {{0xE0, 0xA0, 0x80}, u"\u0800"},
      {{0xE4, 0xB8, 0xAD}, u"\u4E2D"},
      {{0xED, 0x9F, 0xBF}, u"\uD7FF"},
      {{0xEE, 0x80, 0x80}, u"\uE000"},
      {{0xEF, 0xBF, 0xBF}, u"\uFFFF"},
      // A byte-order mark is an ordinary character and stays in the text.
      {{0xEF, 0xBB, 0xBF, 0x53, 0x54, 0x4F, 0x50}, u"\uFEFFSTOP"},
      {{0xF0, 0x90, 0x80, 0x80}, u"\U00010000"},
      {{0xF0, 0x9F, 0x98, 0x80}, u"\U0001F600"},
      {{0xF4, 0x8F, 0xBF, 0xBF}, u"\U0010FFFF"},
      {{0x30, 0x2C, 0xE4, 0xB8, 0xAD, 0x7C, 0xF0, 0x9F, 0x98, 0x80, 0x31}, u"0,\u4E2D|\U0001F600" u"1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.expected) << "case " << (&c - cases);
  }
}

TEST(DecodeUtf8Test, SupplementaryCharacterIsASurrogatePair) {
  const std::u16string text = Decode({0xF0, 0x9F, 0x98, 0x80});
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0], 0xD83D);
  EXPECT_EQ(text[1], 0xDE00);
}

TEST(DecodeUtf8Test, EachMaximalSubpartBecomesOneReplacement) {
  const DecodeCase cases[] = {
      {{0xC3, 0x28}, u"\uFFFD("},
      {{0xC2, 0x41}, u"\uFFFDA"},
      // A lead byte whose next byte does not fit is a subpart of one byte.
      {{0xE0, 0x80, 0x41}, u"\uFFFD\uFFFDA"},
      {{0xE0, 0x9F, 0xBF}, u"\uFFFD\uFFFD\uFFFD"},
      // Surrogate code points encoded in UTF-8.
      {{0xED, 0xA0, 0x80}, u"\uFFFD\uFFFD\uFFFD"},
      {{0xED, 0xBF, 0xBF}, u"\uFFFD\uFFFD\uFFFD"},
      // Overlong forms.
      {{0xC0, 0xAF}, u"\uFFFD\uFFFD"},
      {{0xC1, 0xBF}, u"\uFFFD\uFFFD"},
      {{0xF0, 0x80, 0x80, 0x80}, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {{0xF0, 0x8F, 0xBF, 0xBF}, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      // Above U+10FFFF.
      {{0xF4, 0x90, 0x80, 0x80}, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {{0xF5, 0x80, 0x80, 0x80}, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {{0xFF}, u"\uFFFD"},
      {{0xFE, 0xFF}, u"\uFFFD\uFFFD"},
      // Continuation bytes without a lead, one replacement each.
      {{0x80}, u"\uFFFD"},
      {{0x80, 0xBF, 0x41}, u"\uFFFD\uFFFDA"},
      // Cut sequences: the run up to the byte that breaks it is one replacement, and that
      // byte is decoded afresh.
      {{0xE4, 0xB8, 0x41}, u"\uFFFDA"},
      {{0xE4, 0xB8, 0xE4, 0xB8, 0xAD}, u"\uFFFD\u4E2D"},
      {{0xF0, 0x9F, 0x98, 0x41}, u"\uFFFDA"},
      {{0xF1, 0x80, 0x80, 0xF0, 0x9F, 0x98, 0x80}, u"\uFFFD\U0001F600"},
      {{0xE1, 0x80, 0xE1, 0x80, 0x80}, u"\uFFFD\u1000"},
      {{0xC2, 0xC2, 0xA9}, u"\uFFFD\u00A9"},
      // An incomplete sequence at the end of the input is one replacement.
      {{0xF0, 0x9F, 0x98}, u"\uFFFD"},
      {{0xE4, 0xB8}, u"\uFFFD"},
      {{0xE4}, u"\uFFFD"},
      {{0xF4, 0x8F}, u"\uFFFD"},
      {{0x31, 0xC2}, u"1\uFFFD"},
      // The tail of a cut character starting the next input.
      {{0xAD}, u"\uFFFD"},
      {{0xB8, 0xAD}, u"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.bytes), c.expected) << "case " << (&c - cases);
  }
}

TEST(DecodeUtf8Test, EachInputStandsAlone) {
  // A character cut between two inputs leaves no state behind: both halves are replaced.
  EXPECT_EQ(Decode({0x30, 0xE4, 0xB8}), u"0\uFFFD");
  EXPECT_EQ(Decode({0xAD, 0x30}), u"\uFFFD0");
  EXPECT_EQ(Decode({0xE4, 0xB8, 0xAD}), u"\u4E2D");
}

TEST(DecodeUtf8Test, FullInputFitsInOneUnitPerByte) {
  {
    const Bytes ascii(1024, 0x41);
    const std::u16string text = Decode(ascii);
    EXPECT_EQ(text, std::u16string(1024, u'A'));
  }
  {
    // 341 three-byte characters and a lone lead byte at the end.
    Bytes bytes;
    for (int i = 0; i < 341; ++i) bytes.insert(bytes.end(), {0xE4, 0xB8, 0xAD});
    bytes.push_back(0xE4);
    ASSERT_EQ(bytes.size(), 1024u);
    EXPECT_EQ(Decode(bytes), std::u16string(341, u'\u4E2D') + u"\uFFFD");
  }
  {
    Bytes bytes;
    for (int i = 0; i < 256; ++i) bytes.insert(bytes.end(), {0xF0, 0x9F, 0x98, 0x80});
    std::u16string expected;
    for (int i = 0; i < 256; ++i) expected += u"\U0001F600";
    EXPECT_EQ(Decode(bytes), expected);
  }
  {
    // Invalid bytes never yield more than one unit each.
    const Bytes invalid(1024, 0xFF);
    EXPECT_EQ(Decode(invalid), std::u16string(1024, u'\uFFFD'));
  }
}

TEST(DecodeUtf8Test, EmptyInputWritesNothing) { EXPECT_EQ(Decode({}), u""); }

struct EncodeCase {
  std::u16string text;
  std::string expected;
};

TEST(AppendUtf8Test, EncodesEachCharacter) {
  const EncodeCase cases[] = {
      {u"", ""},
      {u"STOP", "STOP"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"\x7F", "\x7F"},
      {u"\u0080", "\xC2\x80"},
      {u"\u07FF", "\xDF\xBF"},
      {u"\u0800", "\xE0\xA0\x80"},
      {u"\uFFFD", "\xEF\xBF\xBD"},
      {u"\uFFFF", "\xEF\xBF\xBF"},
      {u"\u6267\u884C\u4EFB\u52A1\uFF1A", "\xE6\x89\xA7\xE8\xA1\x8C\xE4\xBB\xBB\xE5\x8A\xA1\xEF\xBC\x9A"},
      {u"\U00010000", "\xF0\x90\x80\x80"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendUtf8(c.text, out);
    EXPECT_EQ(out, c.expected) << "case " << (&c - cases);
  }
}

TEST(AppendUtf8Test, LoneSurrogateBecomesReplacement) {
  const std::u16string high(1, char16_t{0xD83D});
  const std::u16string low(1, char16_t{0xDE00});
  const EncodeCase cases[] = {
      {high, "\xEF\xBF\xBD"},
      {low, "\xEF\xBF\xBD"},
      {high + u"A", "\xEF\xBF\xBD" "A"},
      {u"A" + high, "A\xEF\xBF\xBD"},
      // A low surrogate before a high one is no pair.
      {low + high, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Only the second high surrogate has its low partner.
      {high + high + low, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {high + low + low, "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendUtf8(c.text, out);
    EXPECT_EQ(out, c.expected) << "case " << (&c - cases);
  }
}

TEST(AppendUtf8Test, AppendsBehindExistingText) {
  std::string out = "line: ";
  AppendUtf8(u"\u8FDE\u63A5", out);
  AppendUtf8(u"\r\n", out);
  EXPECT_EQ(out, "line: \xE8\xBF\x9E\xE6\x8E\xA5\r\n");
}

TEST(AppendUtf8Test, DecodingGivesBackEveryCharacter) {
  std::u16string text;
  for (char32_t code = 0; code <= 0xFFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    text.push_back(static_cast<char16_t>(code));
  }
  for (char32_t code = 0x10000; code <= 0x10FFFF; code += 0x101) {
    text.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
    text.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
  }
  text += u"\U0010FFFF";
  std::string bytes;
  AppendUtf8(text, bytes);
  EXPECT_EQ(WidenUtf8(bytes), text);
}

TEST(WidenUtf8Test, WidensAsciiAndUtf8) {
  EXPECT_EQ(WidenUtf8(""), u"");
  EXPECT_EQ(WidenUtf8("kestravel::SocketError"), u"kestravel::SocketError");
  EXPECT_EQ(WidenUtf8("Connection reset by peer"), u"Connection reset by peer");
  EXPECT_EQ(WidenUtf8("\xE5\x8F\x96\xE6\xB6\x88"), u"\u53D6\u6D88");
  EXPECT_EQ(WidenUtf8("\xF0\x9F\x98\x80!"), u"\U0001F600!");
  EXPECT_EQ(WidenUtf8(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(WidenUtf8Test, InvalidBytesBecomeReplacements) {
  EXPECT_EQ(WidenUtf8("\xC3("), u"\uFFFD(");
  EXPECT_EQ(WidenUtf8("ok\xE4\xB8"), u"ok\uFFFD");
  EXPECT_EQ(WidenUtf8("\xFF\xFE"), u"\uFFFD\uFFFD");
}

}  // namespace
}  // namespace kestravel
