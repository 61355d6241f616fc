// The POSIX layer of the native build.
#include "service/platform/platform.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "service/utf8.hpp"

namespace kestravel::platform {

void PrepareProcess() {
  // A standard stream that the process was started without would otherwise be taken by the
  // next descriptor opened (a socket, the reactor's eventfd), and console lines would go
  // there. /dev/null in its place drops them, as for a stream without a usable handle.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

bool ListenerReusesAddress() noexcept { return true; }

std::u16string SystemErrorMessage(int code) { return WidenUtf8(std::system_category().message(code)); }

void EncodeConsoleText(std::u16string_view text, std::string& out) { AppendUtf8(text, out); }

WriteResult WriteStandardStream(StandardStream stream, std::string_view bytes) noexcept {
  const int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking stream, inherited so, that is full for now: wait until it takes text
      // again. A reader that goes meanwhile shows in the next write.
      pollfd ready{fd, POLLOUT, 0};
      int polled = 0;
      do {
        polled = ::poll(&ready, 1, -1);
      } while (polled == -1 && errno == EINTR);
      if (polled == -1) return {WriteOutcome::Failed, errno};
      continue;
    }
    if (errno == EPIPE || errno == EBADF) return {WriteOutcome::Dropped, 0};
    return {WriteOutcome::Failed, errno};
  }
  return {WriteOutcome::Written, 0};
}

bool SetThreadErrorMode(std::uint32_t, std::uint32_t* previous) noexcept {
  if (previous != nullptr) *previous = 0;
  return true;
}

void* LoadLibraryByName(std::u16string_view fileName) noexcept {
  try {
    std::string name;
    AppendUtf8(fileName, name);
    return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  } catch (...) {
    return nullptr;
  }
}

void* FindEntryPoint(void* library, const char* name) noexcept { return ::dlsym(library, name); }

}  // namespace kestravel::platform
