#pragma once

// What the program's start-up found of the session bus. The platform probes
// it once with a bounded handshake before anything connects (on Linux,
// SessionBusProbe.h); a bus that took the connection and never answered, and
// every other address it did not hear answer, is then treated as no bus at
// all.

namespace nuv {

// Whether the session bus took the connection and did not answer in time.
bool sessionBusDidNotAnswer();

// The address the bus libraries are handed in place of every address the
// probe did not hear answer: a transport no library knows, which fails at
// once.
inline constexpr const char* kNoSessionBusAddress = "disabled:";

// What a program says where the cause of a failure is that.
inline constexpr const char* kSessionBusDidNotAnswerText = "the session bus did not answer";

}  // namespace nuv
