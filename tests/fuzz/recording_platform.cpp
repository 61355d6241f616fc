// A platform layer for the fuzzer. Console lines printed and motor writes made on the fuzzing
// thread are recorded in the process; the XInput library is a set of functions of this file, so
// every write succeeds without loading anything. Writes and lines from pool threads (effect
// steps after their first wait) are dropped.
#include "service/platform/platform.hpp"

#include <cstring>

#include "service/utf8.hpp"
#include "tests/fuzz/recording_platform.hpp"

namespace kestravel::fuzz {

thread_local Recording* recording = nullptr;

namespace {

std::uint32_t SetState(std::uint32_t userIndex, Vibration* vibration) {
  if (recording != nullptr) recording->writes.push_back({userIndex, *vibration});
  return 0;
}

std::uint32_t Unused() { return 1167; }

int libraryHandle;

}  // namespace

}  // namespace kestravel::fuzz

namespace kestravel::platform {

void PrepareProcess() {}

bool ListenerReusesAddress() noexcept { return true; }

std::u16string SystemErrorMessage(int code) { return u"error " + WidenUtf8(std::to_string(code)); }

// Lines are encoded on the thread that prints them and written later by the console's own
// thread, so they are recorded here.
void EncodeConsoleText(std::u16string_view text, std::string& out) {
  if (fuzz::recording != nullptr) {
    fuzz::recording->lines.emplace_back();
    AppendUtf8(text, fuzz::recording->lines.back());
  }
  AppendUtf8(text, out);
}

WriteResult WriteStandardStream(StandardStream, std::string_view) noexcept { return {WriteOutcome::Written, 0}; }

bool SetThreadErrorMode(std::uint32_t, std::uint32_t* previous) noexcept {
  if (previous != nullptr) *previous = 0;
  return true;
}

void* LoadLibraryByName(std::u16string_view fileName) noexcept {
  return fileName == u"xinput1_4.dll" ? &fuzz::libraryHandle : nullptr;
}

void* FindEntryPoint(void*, const char* name) noexcept {
  if (std::strcmp(name, "XInputSetState") == 0) return reinterpret_cast<void*>(&fuzz::SetState);
  return reinterpret_cast<void*>(&fuzz::Unused);
}

}  // namespace kestravel::platform
