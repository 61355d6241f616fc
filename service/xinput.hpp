#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>

namespace kestravel {

/// The motor speeds handed to XInputSetState, laid out as the record it takes.
struct Vibration {
  std::uint16_t leftMotorSpeed = 0;
  std::uint16_t rightMotorSpeed = 0;

  friend bool operator==(const Vibration&, const Vibration&) = default;
};

/// Which XInput library was loaded.
enum class XInputVersion : std::uint32_t { Version1_4 = 0, Version9_1_0 = 1, Version1_3 = 2, Unavailable = 3 };

/// The service's only way to the controllers. Loads an XInput library at the first motor
/// write, once per process, and sends each pair of speeds with one XInputSetState call.
class XInput {
 public:
  XInput() = delete;

  /// Sets both motors of the controller at `userIndex`; true when XInputSetState returned 0.
  /// The first call loads the library; when that failed, this and every later call, from any
  /// thread, raises the same TypeInitializationError. Otherwise it takes no lock.
  static bool SetVibration(std::uint32_t userIndex, Vibration vibration);

  /// Tries xinput1_4.dll, xinput1_3.dll and xinput9_1_0.dll by file name, in this order, and
  /// returns the first handle that loads (null when none does) with its version.
  static void* LoadXInputLibrary(XInputVersion& version) noexcept;

 private:
  using SetStateFunction = std::uint32_t (*)(std::uint32_t userIndex, Vibration* vibration);

  static void EnsureInitialized();
  static void Initialize();

  static inline void* libraryHandle = nullptr;
  static inline XInputVersion loadedVersion = XInputVersion::Unavailable;
  static inline void* getState = nullptr;
  static inline SetStateFunction setState = nullptr;
  static inline void* getCapabilities = nullptr;
  static inline void* enable = nullptr;
  static inline void* getBatteryInformation = nullptr;
  static inline void* getKeystroke = nullptr;
  static inline void* getAudioDeviceIds = nullptr;

  // Set with release order only after every address above is stored.
  static inline std::atomic<bool> initialized{false};
  static inline std::mutex initializationLock;
  static inline std::exception_ptr initializationFailure;  // written under the lock
};

}  // namespace kestravel
