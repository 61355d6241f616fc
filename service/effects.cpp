// The three effects. Each body's protected region ends in EndEffect; a failure raised inside
// EndEffect (its line could not be queued) fails the effect's task, for the detached waiter.
#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <mutex>

#include "service/console.hpp"
#include "service/delay.hpp"
#include "service/failure.hpp"
#include "service/level_math.hpp"
#include "service/program.hpp"
#include "service/thread_pool.hpp"
#include "service/xinput.hpp"

namespace kestravel {

namespace {

constexpr std::u16string_view kClosingLine = u"取消原任务";

// One gate for each controller that XInput serves (user indexes 0 to 3); it refuses every
// other index at once, and those share the last gate.
std::array<std::mutex, 5> gates;

// One motor write of an effect. It passes its controller's gate, held across the driver call,
// and is made only while the effect's token is not cancelled; a cancelled effect ends here as
// at a wait. So once the loop has requested a slot's cancellation, each write of the replaced
// effect has either reached the driver before the new effect's first write, which waits at the
// gate while a write to that controller is in the driver, or is never made.
void Write(std::uint32_t userIndex, Vibration vibration, const CancellationToken& token) {
  std::lock_guard gate(gates[std::min<std::size_t>(userIndex, gates.size() - 1)]);
  if (token.IsCancellationRequested()) throw Canceled();
  XInput::SetVibration(userIndex, vibration);
}

// The closing line comes after the task line of the command that replaced the effect. The
// effect that its replacement's Cancellation resumes runs after that line, on the replacing
// thread, and prints it at once. One that finds the cancellation anywhere else (at its next
// wait, or at the gate) hands it to the loop's thread, whose current command finishes first.
void PrintClosingLine() {
  if (Cancellation::Finishing()) {
    Console::PostLine(kClosingLine);
    return;
  }
  try {
    asio::post(LoopThread(), [] {
      try {
        Console::PostLine(kClosingLine);
      } catch (...) {
        ReportEscapedFailure(std::current_exception());
      }
    });
  } catch (...) {
    // No room to hand it over (memory): printed here, in no fixed order with that task line.
    Console::PostLine(kClosingLine);
  }
}

// The cancel handler and the failure handler. After either, the effect makes no further
// write and no further wait. Their lines never wait for the console: this runs on the
// threads that keep the timers.
void EndEffect(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const OperationCanceledError&) {
    PrintClosingLine();
  } catch (...) {
    PostFailure(failure);
  }
}

// The step loop of the linear and exponential effects: write the levels, wait 16 ms, take the
// next levels, until `levels` says the duration is used up; then the zero write.
template <typename Levels>
Task RunSteps(std::uint32_t userIndex, Levels levels, CancellationToken token) {
  try {
    do {
      Write(userIndex, levels.Levels(), token);
      co_await Delay(kStepMilliseconds, token);
    } while (levels.Advance());
    Write(userIndex, {0, 0}, token);
  } catch (...) {
    EndEffect(std::current_exception());
  }
}

}  // namespace

Task Program::ApplyVariation(std::uint32_t userIndex, std::uint16_t leftSpeed, std::uint16_t rightSpeed,
                             std::int32_t duration, CancellationToken token) {
  try {
    Write(userIndex, {leftSpeed, rightSpeed}, token);
    co_await Delay(duration, token);
    Write(userIndex, {0, 0}, token);
  } catch (...) {
    EndEffect(std::current_exception());
  }
}

Task Program::ApplyVariationLinear(std::uint32_t userIndex, std::uint16_t leftSpeed, std::uint16_t rightSpeed,
                                   std::int32_t duration, CancellationToken token) {
  // -1 is the hold's alone: it sees the cancellation and prints the line, and only a failure
  // that escapes it fails this task.
  if (duration == -1) return ApplyVariation(userIndex, leftSpeed, rightSpeed, -1, std::move(token));
  return RunSteps(userIndex, LinearFall(leftSpeed, rightSpeed, duration), std::move(token));
}

Task Program::ApplyVariationExponential(std::uint32_t userIndex, std::uint16_t leftSpeed, std::uint16_t rightSpeed,
                                        std::int32_t duration, CancellationToken token) {
  if (duration == -1) return ApplyVariation(userIndex, leftSpeed, rightSpeed, -1, std::move(token));
  return RunSteps(userIndex, ExponentialDecay(leftSpeed, rightSpeed, duration), std::move(token));
}

}  // namespace kestravel
