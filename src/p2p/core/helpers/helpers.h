// Orderly closing of a stream: close our side, then wait (up to EOFTimeout) for the peer to close
// its side without sending more. In every outcome but a clean end of data the stream is reset,
// so it is never left half-open. Both calls block the calling thread while they wait.
#pragma once

#include <chrono>

#include "p2p/core/network/network.h"

namespace p2p::core::helpers {

inline constexpr std::chrono::seconds EOFTimeout{60};

const platform::Error& ErrExpectedEOF();  // "read data when expecting EOF"

// Close; on failure Reset and return the closing error; otherwise AwaitEOF.
platform::Result<void> FullClose(network::Stream& s);
// Sets the deadline to now + EOFTimeout and reads one byte: the end of data is success (no
// reset); data gives ErrExpectedEOF, any other error that error, both after a reset.
platform::Result<void> AwaitEOF(network::Stream& s);

}  // namespace p2p::core::helpers
