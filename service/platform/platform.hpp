#pragma once

// The few operating-system calls that differ between Windows and POSIX. Each build links one
// implementation: platform/windows/ or platform/posix/.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestravel::platform {

/// Makes the process ready to serve: on Windows a 1 ms system timer period, so 16 ms waits
/// keep their length; on POSIX SIGPIPE is ignored, so a write to a gone reader fails instead
/// of ending the process.
void PrepareProcess();

/// Whether the listener sets address reuse. Windows lets a restarted service bind while old
/// connections of the port linger in TIME_WAIT, and there address reuse would let another
/// program take the port; POSIX needs it for the restart and never shares an active port.
bool ListenerReusesAddress() noexcept;

/// The operating system's text for a system or socket error code, without a line end.
std::u16string SystemErrorMessage(int code);

enum class StandardStream : std::uint8_t { Output, Error };

/// Appends `text` to `out` in the encoding of the standard streams: the code page that the
/// console reports at the first call, kept for the run (the ANSI code page without a console),
/// on Windows; UTF-8 on POSIX. Raises IOError, appending nothing, when the code page converts
/// nothing.
void EncodeConsoleText(std::u16string_view text, std::string& out);

enum class WriteOutcome : std::uint8_t { Written, Dropped, Failed };

struct WriteResult {
  WriteOutcome outcome = WriteOutcome::Written;
  int errorCode = 0;  // for Failed
};

/// Hands all of `bytes` to the operating system before it returns, waiting while a
/// non-blocking stream is full. Dropped: the stream has no usable handle, or it is a pipe whose
/// reader has gone.
WriteResult WriteStandardStream(StandardStream stream, std::string_view bytes) noexcept;

/// Sets the calling thread's error mode (Windows' SetThreadErrorMode; POSIX: nothing) and
/// reports success and the previous mode.
bool SetThreadErrorMode(std::uint32_t mode, std::uint32_t* previous) noexcept;

/// Loads a shared library by its file name alone, through the platform's usual search; null
/// when it cannot be loaded.
void* LoadLibraryByName(std::u16string_view fileName) noexcept;

/// The address of a named export of a loaded library, or null.
void* FindEntryPoint(void* library, const char* name) noexcept;

}  // namespace kestravel::platform
