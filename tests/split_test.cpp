#include "service/split.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestravel {
namespace {

// Splits into `capacity` ranges and returns the pieces they mark.
std::vector<std::u16string> Pieces(std::u16string_view text, char16_t separator, std::size_t capacity = 8) {
  std::vector<Range> ranges(capacity);
  const std::size_t count = Split(text, separator, ranges);
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, capacity);
  std::vector<std::u16string> pieces;
  for (std::size_t i = 0; i < count && i < capacity; ++i) {
    EXPECT_LE(ranges[i].start, ranges[i].end);
    EXPECT_LE(ranges[i].end, text.size());
    pieces.emplace_back(Slice(text, ranges[i]));
  }
  return pieces;
}

struct SplitCase {
  std::u16string text;
  std::vector<std::u16string> expected;
};

TEST(SplitTest, PartsOnBarKeepEmptyPiecesAndTrimNothing) {
  const SplitCase cases[] = {
      {u"", {u""}},
      {u"0,1,1,1000,0", {u"0,1,1,1000,0"}},
      {u"STOP\r\n", {u"STOP\r\n"}},
      {u" a | b ", {u" a ", u" b "}},
      {u"a|b|c", {u"a", u"b", u"c"}},
      {u"|0,1,1,1000,0", {u"", u"0,1,1,1000,0"}},
      {u"0,1,1,1000,0|", {u"0,1,1,1000,0", u""}},
      {u"|", {u"", u""}},
      {u"|||", {u"", u"", u"", u""}},
      {u"STOP|x", {u"STOP", u"x"}},
      {u"1|2|3|4|5|6|7|8", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8"}},
      // More than eight pieces: the eighth range runs to the end, bars included.
      {u"1|2|3|4|5|6|7|8|9", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8|9"}},
      {u"1|2|3|4|5|6|7||||", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"|||"}},
      {u"||||||||||", {u"", u"", u"", u"", u"", u"", u"", u"|||"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pieces(c.text, u'|'), c.expected) << "case " << (&c - cases);
  }
}

TEST(SplitTest, FieldsOnComma) {
  const SplitCase cases[] = {
      {u"0,40000,20000,1000,1", {u"0", u"40000", u"20000", u"1000", u"1"}},
      {u" 1 , +2 ,003, -1 ,2\r\n", {u" 1 ", u" +2 ", u"003", u" -1 ", u"2\r\n"}},
      {u"0,,1,1000,0", {u"0", u"", u"1", u"1000", u"0"}},
      {u",,,,", {u"", u"", u"", u"", u""}},
      {u"0,1,1,1000", {u"0", u"1", u"1", u"1000"}},
      {u"0,1,1,1000,0,0,0,0,0", {u"0", u"1", u"1", u"1000", u"0", u"0", u"0", u"0,0"}},
      // The other separator is ordinary text.
      {u"0,1|2,3", {u"0", u"1|2", u"3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pieces(c.text, u','), c.expected) << "case " << (&c - cases);
  }
}

TEST(SplitTest, CountIsOneMoreThanSeparatorsCappedAtCapacity) {
  struct CountCase {
    std::u16string text;
    std::size_t capacity;
    std::vector<std::u16string> expected;
  };
  const CountCase cases[] = {
      {u"a|b|c", 1, {u"a|b|c"}},
      {u"a|b|c", 2, {u"a", u"b|c"}},
      {u"a|b|c", 3, {u"a", u"b", u"c"}},
      {u"a|b|c", 4, {u"a", u"b", u"c"}},
      {u"|", 1, {u"|"}},
      {u"", 1, {u""}},
      {u"1|2|3|4|5|6|7|8|9|10", 9, {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9|10"}},
      {u"1|2|3|4|5|6|7|8|9|10", 16, {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pieces(c.text, u'|', c.capacity), c.expected) << "case " << (&c - cases);
  }
}

TEST(SplitTest, RangesCountCodeUnits) {
  // U+1F600 takes two units, so the bar is at position 2.
  const std::u16string_view text = u"\U0001F600|\u4E2D,x";
  std::array<Range, 8> ranges;
  ASSERT_EQ(Split(text, u'|', ranges), 2u);
  EXPECT_EQ(ranges[0].start, 0u);
  EXPECT_EQ(ranges[0].end, 2u);
  EXPECT_EQ(ranges[1].start, 3u);
  EXPECT_EQ(ranges[1].end, 6u);
  EXPECT_EQ(std::u16string(Slice(text, ranges[0])), u"\U0001F600");
  EXPECT_EQ(std::u16string(Slice(text, ranges[1])), u"\u4E2D,x");
}

TEST(SplitTest, SliceIsAViewIntoTheText) {
  const std::u16string text = u"0,1|2";
  const std::u16string_view part = Slice(text, {2, 3});
  EXPECT_EQ(part.data(), text.data() + 2);
  EXPECT_EQ(std::u16string(part), u"1");
  // An empty piece at the end of the text.
  const std::u16string_view empty = Slice(text, {5, 5});
  EXPECT_TRUE(empty.empty());
}

TEST(SplitTest, TextWithNulIsSplitWhole) {
  const std::u16string text(u"100\0\0,2\0", 8);
  EXPECT_EQ(Pieces(text, u','), (std::vector<std::u16string>{std::u16string(u"100\0\0", 5), std::u16string(u"2\0", 2)}));
}

}  // namespace
}  // namespace kestravel
