#include "service/program.hpp"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

#include "service/command.hpp"
#include "service/console.hpp"
#include "service/delay.hpp"
#include "service/extension.hpp"
#include "service/failure.hpp"
#include "service/platform/platform.hpp"
#include "service/thread_pool.hpp"
#include "service/utf8.hpp"
#include "service/xinput.hpp"

namespace kestravel {

namespace {

using asio::ip::tcp;

/// Awaits one asynchronous operation of the loop (an accept, a read, a pause) that `initiate`
/// starts with a completion handler; the flow resumes on the loop's thread.
template <typename Initiate>
auto Await(Initiate initiate) {
  struct Awaiter {
    Initiate initiate;
    asio::error_code error{};
    std::size_t bytes = 0;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> flow) {
      initiate([this, flow](const asio::error_code& e, std::size_t n = 0) {
        error = e;
        bytes = n;
        flow.resume();
      });
    }
    std::pair<asio::error_code, std::size_t> await_resume() const noexcept { return {error, bytes}; }
  };
  return Awaiter{std::move(initiate)};
}

// The pause after a failed accept: it starts short, doubles with each failure in a row up to
// its limit, and starts again after an accept that succeeds. A cause that persists (no free
// descriptor, say) then costs a line a second instead of a core.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

void ThrowIf(const asio::error_code& error) {
  if (error) throw MakeSocketError(error.value());
}

void StartListening(tcp::acceptor& listener) {
  asio::error_code error;
  listener.open(tcp::v4(), error);
  ThrowIf(error);
  if (platform::ListenerReusesAddress()) {
    listener.set_option(tcp::acceptor::reuse_address(true), error);
    ThrowIf(error);
  }
  listener.bind({asio::ip::address_v4::loopback(), Program::kPort}, error);
  ThrowIf(error);
  listener.listen(Program::kBacklog, error);
  ThrowIf(error);
}

IOError ReadFailure(const asio::error_code& error) {
  SocketError cause = MakeSocketError(error.value());
  std::u16string message = u"Unable to read data from the transport connection: " + cause.Message() + u".";
  return IOError(std::move(message), std::make_exception_ptr(std::move(cause)));
}

void Close(tcp::socket& client) {
  asio::error_code ignored;
  client.shutdown(tcp::socket::shutdown_both, ignored);
  client.close(ignored);
}

}  // namespace

Task Program::Main(std::vector<std::string>) {
  // Every thread of the service, and the timer machinery of the waits, start before the
  // start-up line: one that cannot be made fails the service here, never an effect later.
  Console::Start();
  Delay::Prepare();
  tcp::acceptor listener(LoopThread());
  StartListening(listener);
  Console::WriteLine(u"Kestravel 已启动，端口29378");

  // Allocated once; every read and every message of the run reuses them.
  const auto bytes = std::make_unique<std::uint8_t[]>(kReadSize);
  const auto text = std::make_unique<char16_t[]>(kReadSize);
  const auto ranges = std::make_unique<Range[]>(kMaxParts);

  asio::steady_timer acceptPause(LoopThread());
  std::chrono::milliseconds pause{0};
  for (;;) {
    tcp::socket client(LoopThread());
    const auto [acceptError, unused] = co_await Await([&](auto handler) { listener.async_accept(client, std::move(handler)); });
    if (acceptError) {
      // One client at a time still holds: print it, pause, and accept the next.
      PrintFailure(std::make_exception_ptr(MakeSocketError(acceptError.value())));
      pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
      acceptPause.expires_after(pause);
      co_await Await([&](auto handler) { acceptPause.async_wait(std::move(handler)); });
      continue;
    }
    pause = std::chrono::milliseconds{0};
    Console::WriteLine(u"已连接");

    bool stop = false;
    for (;;) {
      try {
        const auto [readError, received] = co_await Await([&](auto handler) {
          client.async_read_some(asio::buffer(bytes.get(), kReadSize), std::move(handler));
        });
        if (readError == asio::error::eof) break;
        if (readError) throw ReadFailure(readError);
        if (received == 0) break;
        if (HandleMessage({bytes.get(), received}, {text.get(), kReadSize}, {ranges.get(), kMaxParts})) {
          stop = true;
          break;
        }
      } catch (...) {
        PrintFailure(std::current_exception());
        break;
      }
    }
    if (stop) {
      // The listener stays open, the slots keep their sources and running effects go on
      // until the process ends.
      Close(client);
      co_return;
    }
    Console::WriteLine(u"断开连接");
    Close(client);
  }
}

bool Program::HandleMessage(std::span<const std::uint8_t> message, std::span<char16_t> text, std::span<Range> ranges) {
  const std::u16string_view decoded(text.data(), DecodeUtf8(message, text));
  if (decoded == u"STOP") {
    Console::WriteLine(u"终止进程");
    return true;
  }
  const std::size_t count = Split(decoded, u'|', ranges);
  ProcessCommand(Slice(decoded, ranges[0]), firstSlot);
  if (count >= 2 && ranges[1].end > ranges[1].start) ProcessCommand(Slice(decoded, ranges[1]), secondSlot);
  return false;
}

void Program::ProcessCommand(std::u16string_view part, CancellationSource& slot) {
  const std::optional<Command> command = ParseCommand(part);
  if (!command) return;
  if (command->duration == 0) {
    XInput::SetVibration(command->userIndex, Vibration{0, 0});
    return;
  }

  // Cancel, release and replace. The request only ends the old effect's pending wait; the old
  // effect prints its closing line here when `cancelled` goes, after the new effect's first
  // motor write and task line. An old effect between two waits writes nothing once the request
  // is made (a write of its that is in the driver lands first) and hands its closing line to
  // this thread, which prints it once this message is done.
  std::optional<Cancellation> cancelled;
  if (slot.CanBeCancelled()) cancelled.emplace(slot);
  slot = CancellationSource::Create();

  const auto [userIndex, leftSpeed, rightSpeed, duration, mode] = *command;
  switch (mode) {
    case EaseOut::Cut:
      Extension::FireAndForget(ApplyVariation(userIndex, leftSpeed, rightSpeed, duration, slot.Token()));
      break;
    case EaseOut::Linear:
      Extension::FireAndForget(ApplyVariationLinear(userIndex, leftSpeed, rightSpeed, duration, slot.Token()));
      break;
    case EaseOut::Exponential:
      Extension::FireAndForget(ApplyVariationExponential(userIndex, leftSpeed, rightSpeed, duration, slot.Token()));
      break;
  }
  Console::WriteLine(TaskLine(*command).Text());
}

}  // namespace kestravel
