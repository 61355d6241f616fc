#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/cancellation_token.hpp"
#include "service/split.hpp"
#include "service/task.hpp"

namespace kestravel {

/// The service: the main flow and its connection loop, message handling, command processing,
/// the effects and the two slots.
class Program {
 public:
  Program() = delete;

  static constexpr std::uint16_t kPort = 29378;
  static constexpr int kBacklog = 2147483647;
  static constexpr std::size_t kReadSize = 1024;
  static constexpr std::size_t kMaxParts = 8;

  /// Starts the main flow, which runs on the calling thread up to its first accept, and
  /// returns its task: it ends after "STOP", or with the failure that kept the listener from
  /// starting. The arguments are ignored.
  static Task Main(std::vector<std::string> arguments);

  /// Handles what one read returned: decodes it into `text`, recognises "STOP" (true) and
  /// otherwise hands part 1, and part 2 when not empty, to ProcessCommand. `text` must hold
  /// at least `message.size()` units. Failures of ProcessCommand pass through.
  static bool HandleMessage(std::span<const std::uint8_t> message, std::span<char16_t> text, std::span<Range> ranges);

  /// Carries out one command: stops the controller for a duration of 0, otherwise cancels
  /// the slot's previous effect, stores a new cancellation source, starts the effect of
  /// `mode` and prints the task line. Raises FormatError or OverflowError for a bad speed,
  /// duration or mode; ignores a part that is no command.
  static void ProcessCommand(std::u16string_view part, CancellationSource& slot);

  /// The effects. Each runs on the caller's thread up to its first wait, so its first motor
  /// write is made when it returns, and never raises into the caller: cancellation and
  /// failures are printed and end the task normally.
  static Task ApplyVariation(std::uint32_t userIndex, std::uint16_t leftSpeed, std::uint16_t rightSpeed,
                             std::int32_t duration, CancellationToken token);
  static Task ApplyVariationLinear(std::uint32_t userIndex, std::uint16_t leftSpeed, std::uint16_t rightSpeed,
                                   std::int32_t duration, CancellationToken token);
  static Task ApplyVariationExponential(std::uint32_t userIndex, std::uint16_t leftSpeed, std::uint16_t rightSpeed,
                                        std::int32_t duration, CancellationToken token);

  /// The cancellation sources of the last command with a non-zero duration from each
  /// position of a message; empty at start. Read and replaced only by the main flow.
  static inline CancellationSource firstSlot;
  static inline CancellationSource secondSlot;
};

}  // namespace kestravel
