#pragma once
// One chunk of the microphone's audio on its whole way, from the capture
// through the session to the gateway: 16 kHz mono signed 16-bit
// little-endian PCM, never empty. It is held in the gateway message's own
// bytes type, so that a chunk is moved, never copied, on its way.
#include <string>

namespace quorl::core {

using PcmChunk = std::string;

}  // namespace quorl::core
