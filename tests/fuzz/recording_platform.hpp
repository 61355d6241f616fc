#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/xinput.hpp"

namespace kestravel::fuzz {

struct MotorWrite {
  std::uint32_t userIndex;
  Vibration vibration;
  friend bool operator==(const MotorWrite&, const MotorWrite&) = default;
};

/// What the service did on one thread: console lines (UTF-8, without line end) and motor writes.
struct Recording {
  std::vector<std::string> lines;
  std::vector<MotorWrite> writes;
};

/// Where the recording platform layer records; null records nothing.
extern thread_local Recording* recording;

}  // namespace kestravel::fuzz
