/*
 * Loads an XInput library at most once per process, resolves its entry points and sends motor
 * speeds through XInputSetState. EnsureInitialized checks an atomic flag without locking. Only on
 * the first call does it take the lock and run Initialize, which loads the library and looks up
 * the addresses. A failure is wrapped, stored and thrown again on every later call, so
 * initialization is never retried.
 */
#include "service/xinput.hpp"

#include <array>
#include <string>
#include <string_view>

#include "service/failure.hpp"
#include "service/platform/platform.hpp"

namespace kestravel {

namespace {

constexpr std::uint32_t kFailCriticalErrorsNoOpenFileErrorBox = 0x8001;

struct Candidate {
  std::u16string_view fileName;
  XInputVersion version;
};

// The order matters: LoadXInputLibrary returns the first entry that loads.
constexpr std::array<Candidate, 3> kCandidates{{
    {u"xinput1_4.dll", XInputVersion::Version1_4},
    {u"xinput1_3.dll", XInputVersion::Version1_3},
    {u"xinput9_1_0.dll", XInputVersion::Version9_1_0},
}};

// Each char is widened unchanged, which is exact for the ASCII names passed here.
void* Lookup(void* library, const char* name) {
  void* address = platform::FindEntryPoint(library, name);
  if (address == nullptr) {
    std::u16string message(u"Unable to find an entry point named '");
    for (const char* c = name; *c != '\0'; ++c) message.push_back(static_cast<char16_t>(*c));
    message.append(u"' in native library.");
    throw EntryPointNotFoundError(std::move(message));
  }
  return address;
}

}  // namespace

void* XInput::LoadXInputLibrary(XInputVersion& version) noexcept {
  for (const Candidate& candidate : kCandidates) {
    std::uint32_t previousMode = 0;
    // The previous mode is restored only when setting succeeded, because only then does
    // previousMode hold a real value.
    const bool modeSet = platform::SetThreadErrorMode(kFailCriticalErrorsNoOpenFileErrorBox, &previousMode);
    void* handle = platform::LoadLibraryByName(candidate.fileName);
    if (modeSet) platform::SetThreadErrorMode(previousMode, nullptr);
    if (handle != nullptr) {
      version = candidate.version;
      return handle;
    }
  }
  version = XInputVersion::Unavailable;
  return nullptr;
}

void XInput::Initialize() {
  libraryHandle = LoadXInputLibrary(loadedVersion);
  // Unavailable means no candidate loaded and the handle is null. The throw is caught by
  // EnsureInitialized.
  if (loadedVersion == XInputVersion::Unavailable) throw PlatformNotSupportedError(u"XInput is not supported");

  // Only setState is given a callable type; the other addresses are kept as untyped pointers.
  getState = Lookup(libraryHandle, "XInputGetState");
  setState = reinterpret_cast<SetStateFunction>(Lookup(libraryHandle, "XInputSetState"));
  getCapabilities = Lookup(libraryHandle, "XInputGetCapabilities");
  // Version 9.1.0 is not asked for these names. On the other versions a missing name makes Lookup
  // throw, which fails initialization.
  if (loadedVersion != XInputVersion::Version9_1_0) {
    enable = Lookup(libraryHandle, "XInputEnable");
    getBatteryInformation = Lookup(libraryHandle, "XInputGetBatteryInformation");
    getKeystroke = Lookup(libraryHandle, "XInputGetKeystroke");
  }
  if (loadedVersion == XInputVersion::Version1_4) getAudioDeviceIds = Lookup(libraryHandle, "XInputGetAudioDeviceIds");
}

void XInput::EnsureInitialized() {
  // Acquire pairs with the release below: a thread that sees the mark sees every address.
  if (initialized.load(std::memory_order_acquire)) return;
  std::lock_guard lock(initializationLock);
  // Checked again under the lock, because another thread may have finished initializing while this
  // one waited.
  if (initialized.load(std::memory_order_relaxed)) return;
  if (initializationFailure) std::rethrow_exception(initializationFailure);
  try {
    Initialize();
  } catch (...) {
    initializationFailure = std::make_exception_ptr(TypeInitializationError(
        u"A type initializer threw an exception. To determine which type, inspect the InnerException's "
        u"StackTrace property.",
        std::current_exception()));
    std::rethrow_exception(initializationFailure);
  }
  initialized.store(true, std::memory_order_release);
}

bool XInput::SetVibration(std::uint32_t userIndex, Vibration vibration) {
  EnsureInitialized();
  // The vibration is passed by the address of this call's own copy; only a return value of 0
  // counts as success.
  return setState(userIndex, &vibration) == 0;
}

}  // namespace kestravel
