// The Windows layer of the product build.
#include "service/platform/platform.hpp"

#include <windows.h>
#include <mmsystem.h>

#include "service/failure.hpp"
#include "service/platform/windows/conversion_flags.hpp"
#include "service/platform/windows/write_pieces.hpp"
#include "service/utf8.hpp"

namespace kestravel::platform {

namespace {

static_assert(kNoBestFitChars == WC_NO_BEST_FIT_CHARS);

const wchar_t* Wide(const char16_t* text) noexcept { return reinterpret_cast<const wchar_t*>(text); }

// The output code page, read at the first console write and kept for the run.
UINT ConsoleCodePage() noexcept {
  static const UINT codePage = [] {
    const UINT console = ::GetConsoleOutputCP();
    return console != 0 ? console : ::GetACP();
  }();
  return codePage;
}

}  // namespace

void PrepareProcess() {
  // The default 15.6 ms tick would stretch every 16 ms step to about 31 ms.
  ::timeBeginPeriod(1);
}

bool ListenerReusesAddress() noexcept { return false; }

std::u16string SystemErrorMessage(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string message;
  if (length != 0 && buffer != nullptr) message.assign(reinterpret_cast<const char16_t*>(buffer), length);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == u'\r' || message.back() == u'\n' || message.back() == u' ')) {
    message.pop_back();
  }
  if (message.empty()) message = u"Unknown error " + WidenUtf8(std::to_string(code));
  return message;
}

void EncodeConsoleText(std::u16string_view text, std::string& out) {
  const UINT codePage = ConsoleCodePage();
  if (codePage == CP_UTF8 || text.empty()) {
    AppendUtf8(text, out);
    return;
  }
  const int units = static_cast<int>(text.size());
  DWORD flags = ConversionFlags(codePage);
  int size = ::WideCharToMultiByte(codePage, flags, Wide(text.data()), units, nullptr, 0, nullptr, nullptr);
  if (size <= 0 && flags != 0) {
    // A code page that refuses the flag beyond those known to: converted as it allows.
    flags = 0;
    size = ::WideCharToMultiByte(codePage, flags, Wide(text.data()), units, nullptr, 0, nullptr, nullptr);
  }
  // A line is never printed empty in silence: a code page that converts nothing fails the
  // line as a console that takes nothing does.
  if (size <= 0) throw IOError(SystemErrorMessage(static_cast<int>(::GetLastError())));
  const std::size_t offset = out.size();
  out.resize(offset + static_cast<std::size_t>(size));
  ::WideCharToMultiByte(codePage, flags, Wide(text.data()), units, out.data() + offset, size, nullptr, nullptr);
}

WriteResult WriteStandardStream(StandardStream stream, std::string_view bytes) noexcept {
  const HANDLE handle = ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {WriteOutcome::Dropped, 0};
  WriteResult result;
  const auto write = [&](std::string_view piece, std::size_t& taken) {
    DWORD written = 0;
    if (::WriteFile(handle, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr)) {
      taken = written;
      return true;
    }
    const DWORD error = ::GetLastError();
    // A pipe whose reader has gone reports one of the first three; a handle that is no stream
    // at all the last.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED ||
        error == ERROR_INVALID_HANDLE) {
      result = {WriteOutcome::Dropped, 0};
    } else {
      result = {WriteOutcome::Failed, static_cast<int>(error)};
    }
    return false;
  };
  // A full non-blocking pipe: wait a moment before trying again.
  WritePieces(bytes, write, [] { ::Sleep(1); });
  return result;
}

bool SetThreadErrorMode(std::uint32_t mode, std::uint32_t* previous) noexcept {
  DWORD old = 0;
  const bool set = ::SetThreadErrorMode(mode, &old) != FALSE;
  if (previous != nullptr) *previous = old;
  return set;
}

void* LoadLibraryByName(std::u16string_view fileName) noexcept {
  wchar_t name[MAX_PATH] = {};
  if (fileName.size() >= MAX_PATH) return nullptr;
  fileName.copy(reinterpret_cast<char16_t*>(name), fileName.size());
  return ::LoadLibraryExW(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* FindEntryPoint(void* library, const char* name) noexcept {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace kestravel::platform
