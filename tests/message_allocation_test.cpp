// Message handling and command processing read the loop's buffers in place: an ignored
// command allocates nothing, and a carried-out command at most its cancellation source and
// its line. Counted on this thread with a replaced global operator new.
#include "service/program.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>
#include <string_view>

#include "service/console.hpp"

namespace {

thread_local bool counting = false;
thread_local int allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
// A new-expression whose initialisation throws frees its memory through this operator. Where
// GCC inlines it there, -Wmismatched-new-delete sees std::free given what operator new
// returned, without following the replacement above to its std::malloc; the pair does match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace kestravel {
namespace {

class MessageAllocationTest : public testing::Test {
 protected:
  // Allocations made while handling `message`.
  int Handle(std::string_view message) {
    testing::internal::CaptureStdout();
    allocations = 0;
    counting = true;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    Program::HandleMessage({bytes, message.size()}, text_, ranges_);
    counting = false;
    Console::Flush();
    printed_ = testing::internal::GetCapturedStdout();
    return allocations;
  }

  std::array<char16_t, Program::kReadSize> text_{};
  std::array<Range, Program::kMaxParts> ranges_{};
  std::string printed_;
};

TEST_F(MessageAllocationTest, IgnoredCommandsAllocateNothing) {
  const std::string_view messages[] = {
      "",
      "x,1,1,1000,0|0,1,1,1000,0,0",
      "|||||||||||",
      "0,1,1|4294967296,1,1,1000,0",
      "\xC3\x28\xE0\x80\x41|\xF0\x9F\x98",
      "STOP\r\n",
  };
  for (const std::string_view message : messages) {
    EXPECT_EQ(Handle(message), 0) << message;
    EXPECT_EQ(printed_, "") << message;
  }
}

TEST_F(MessageAllocationTest, CarriedOutCommandAllocatesOnlyItsCancellationSource) {
  Handle("7,1,1,1000,3");  // warms the console's line buffer
  // A mode that names no effect still replaces the slot's source and prints the line.
  EXPECT_LE(Handle("7,1,1,1000,3|8,2,2,-1,200"), 2);
  // The line's exact bytes depend on the console's code page; its numbers do not.
  const std::size_t first = printed_.find("7, 1, 1, 1000, 3");
  EXPECT_NE(first, std::string::npos) << printed_;
  EXPECT_NE(printed_.find("8, 2, 2, -1, 200", first), std::string::npos) << printed_;
}

}  // namespace
}  // namespace kestravel
