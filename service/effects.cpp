// The three effects. Each body's protected region ends in EndEffect; a failure raised inside
// EndEffect (its line could not be queued) fails the effect's task, for the detached waiter.
#include "service/console.hpp"
#include "service/delay.hpp"
#include "service/failure.hpp"
#include "service/level_math.hpp"
#include "service/program.hpp"
#include "service/xinput.hpp"

namespace kestravel {

namespace {

// The cancel handler and the failure handler. After either, the effect makes no further
// write and no further wait. Their lines never wait for the console: this runs on the
// threads that keep the timers.
void EndEffect(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const OperationCanceledError&) {
    Console::PostLine(u"取消原任务");
  } catch (...) {
    PostFailure(failure);
  }
}

// The step loop of the linear and exponential effects: write the levels, wait 16 ms, take the
// next levels, until `levels` says the duration is used up; then the zero write.
template <typename Levels>
Task RunSteps(std::uint32_t userIndex, Levels levels, std::stop_token token) {
  try {
    do {
      XInput::SetVibration(userIndex, levels.Levels());
      co_await Delay(kStepMilliseconds, token);
    } while (levels.Advance());
    XInput::SetVibration(userIndex, {0, 0});
  } catch (...) {
    EndEffect(std::current_exception());
  }
}

}  // namespace

Task Program::ApplyVariation(std::uint32_t userIndex, std::uint16_t leftSpeed, std::uint16_t rightSpeed,
                             std::int32_t duration, std::stop_token token) {
  try {
    XInput::SetVibration(userIndex, {leftSpeed, rightSpeed});
    co_await Delay(duration, token);
    XInput::SetVibration(userIndex, {0, 0});
  } catch (...) {
    EndEffect(std::current_exception());
  }
}

Task Program::ApplyVariationLinear(std::uint32_t userIndex, std::uint16_t leftSpeed, std::uint16_t rightSpeed,
                                   std::int32_t duration, std::stop_token token) {
  // -1 is the hold's alone: it sees the cancellation and prints the line, and only a failure
  // that escapes it fails this task.
  if (duration == -1) return ApplyVariation(userIndex, leftSpeed, rightSpeed, -1, std::move(token));
  return RunSteps(userIndex, LinearFall(leftSpeed, rightSpeed, duration), std::move(token));
}

Task Program::ApplyVariationExponential(std::uint32_t userIndex, std::uint16_t leftSpeed, std::uint16_t rightSpeed,
                                        std::int32_t duration, std::stop_token token) {
  if (duration == -1) return ApplyVariation(userIndex, leftSpeed, rightSpeed, -1, std::move(token));
  return RunSteps(userIndex, ExponentialDecay(leftSpeed, rightSpeed, duration), std::move(token));
}

}  // namespace kestravel
