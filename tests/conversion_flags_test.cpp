// The console conversion's flags for each code page: the code pages that refuse the flag get
// none (otherwise WideCharToMultiByte fails and the line would be lost), every other one the
// flag that turns a missing character into the default character.
#include "service/platform/windows/conversion_flags.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestravel::platform {
namespace {

TEST(ConversionFlagsTest, EachCodePageGetsTheFlagsItAllows) {
  constexpr struct {
    std::uint32_t codePage;
    std::uint32_t flags;
  } kCases[] = {
      {936, kNoBestFitChars},    {950, kNoBestFitChars},   {932, kNoBestFitChars},   {437, kNoBestFitChars},
      {1252, kNoBestFitChars},   {37, kNoBestFitChars},    {20936, kNoBestFitChars},
      {54936, 0},                {65001, 0},               {65000, 0},               {42, 0},
      {50220, 0},                {50221, 0},               {50222, 0},               {50225, 0},
      {50227, 0},                {50229, 0},               {50228, kNoBestFitChars}, {57001, kNoBestFitChars},
      {57002, 0},                {57006, 0},               {57011, 0},               {57012, kNoBestFitChars},
  };
  for (const auto& [codePage, flags] : kCases) EXPECT_EQ(ConversionFlags(codePage), flags) << codePage;
}

}  // namespace
}  // namespace kestravel::platform
