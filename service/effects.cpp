// The three effects. Each body's protected region ends in EndEffect; a failure raised inside
// EndEffect (its printing failed) or outside the region fails the effect's task, for the
// detached waiter to print.
#include "service/console.hpp"
#include "service/delay.hpp"
#include "service/failure.hpp"
#include "service/level_math.hpp"
#include "service/program.hpp"
#include "service/xinput.hpp"

namespace kestravel {

namespace {

// The cancel handler and the failure handler. After either, the effect makes no further
// write and no further wait.
void EndEffect(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const OperationCanceledError&) {
    Console::WriteLine(u"取消原任务");
  } catch (...) {
    PrintFailure(failure);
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
  if (duration == -1) {
    // The hold sees the cancellation and prints its line; only its escaping failure passes on.
    co_await ApplyVariation(userIndex, leftSpeed, rightSpeed, -1, std::move(token));
    co_return;
  }
  LinearFall fall(leftSpeed, rightSpeed, duration);
  try {
    do {
      XInput::SetVibration(userIndex, fall.Levels());
      co_await Delay(kStepMilliseconds, token);
    } while (fall.Advance());
    XInput::SetVibration(userIndex, {0, 0});
  } catch (...) {
    EndEffect(std::current_exception());
  }
}

Task Program::ApplyVariationExponential(std::uint32_t userIndex, std::uint16_t leftSpeed, std::uint16_t rightSpeed,
                                        std::int32_t duration, std::stop_token token) {
  if (duration == -1) {
    co_await ApplyVariation(userIndex, leftSpeed, rightSpeed, -1, std::move(token));
    co_return;
  }
  ExponentialDecay decay(leftSpeed, rightSpeed, duration);
  try {
    do {
      XInput::SetVibration(userIndex, decay.Levels());
      co_await Delay(kStepMilliseconds, token);
    } while (decay.Advance());
    XInput::SetVibration(userIndex, {0, 0});
  } catch (...) {
    EndEffect(std::current_exception());
  }
}

}  // namespace kestravel
