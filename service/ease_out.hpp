#pragma once

#include <cstdint>
#include <string_view>

namespace kestravel {

/// The effect a command asks for. Values 3 to 255 are valid and name no effect.
enum class EaseOut : std::uint8_t { Cut = 0, Linear = 1, Exponential = 2 };

/// The member's name, or an empty view for a value that names no member.
constexpr std::u16string_view MemberName(EaseOut mode) noexcept {
  switch (mode) {
    case EaseOut::Cut: return u"Cut";
    case EaseOut::Linear: return u"Linear";
    case EaseOut::Exponential: return u"Exponential";
  }
  return {};
}

}  // namespace kestravel
