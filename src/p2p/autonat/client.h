// The asking side of AutoNAT ("/libp2p/autonat/1.0.0"): a node asks a peer to dial it back on
// the addresses it lists and learns from the answer whether, and where, the peer reached it.
// One stream per exchange: one DIAL request, one DIAL_RESPONSE answer, each a varint-length
// frame (answers above 4 MiB are refused with "short buffer" before their body is read).
//
// A client holds no state between calls; DialBack may run on several tasks at once. The
// exchange is bounded by the caller's context (its deadline is set on the stream); the final
// orderly close waits at most `eofTimeout` for the peer's end of stream and never changes the
// result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "multiaddr/multiaddr.h"
#include "p2p/autonat/pb/autonat.h"
#include "p2p/core/host/host.h"
#include "platform/concurrency/awaitable.h"

namespace p2p::autonat {

inline constexpr char AutoNATProto[] = "/libp2p/autonat/1.0.0";
inline constexpr size_t maxMsgSize = size_t{4} << 20;
inline constexpr std::chrono::seconds EOFTimeout{60};

// "short buffer": an answer frame longer than maxMsgSize.
const platform::Error& ErrShortBuffer();

// A refusing answer: its status and its statusText.
struct AutoNATError {
  int32_t Status = 0;
  std::string Text;

  // "AutoNAT error: %s (%s)" with Text and the status name (its number outside the table).
  std::string Error() const;
  bool IsDialError() const { return Status == pb::Message_E_DIAL_ERROR; }
  bool IsDialRefused() const { return Status == pb::Message_E_DIAL_REFUSED; }
  // As an error value (codespace "autonat", the status as its code).
  platform::Error ToError() const;
  // The refusal an error carries, if it is one.
  static std::optional<AutoNATError> From(const platform::Error& e);
};

// True when `e` is an AutoNATError whose status is E_DIAL_ERROR.
bool IsDialError(const platform::Error& e);

using GetAddrs = std::function<std::vector<multiaddr::Multiaddr>()>;

class AutoNATClient {
 public:
  virtual ~AutoNATClient() = default;
  // One dial-back exchange with `p`: the address at which it reached this node, or the error
  // (the stream's, the frame's, "Unexpected response: %s", an AutoNATError, or the address
  // parser's: "empty multiaddr" for an OK without one).
  virtual platform::concurrency::Task<platform::Result<multiaddr::Multiaddr>> DialBack(
      platform::concurrency::Context ctx, core::peer::ID p) = 0;
};

// With no address function the host's advertised addresses are sent. No network work.
std::shared_ptr<AutoNATClient> NewAutoNATClient(core::host::Host& h, GetAddrs addrs = nullptr,
                                                std::chrono::steady_clock::duration eofTimeout = EOFTimeout);

// The request: type DIAL, and a dial naming the peer with its addresses in order.
pb::Message newDialMessage(const core::peer::AddrInfo& pi);

// Frames of the protocol: the varint length and the message in one write; the reader refuses
// more than maxMsgSize bytes, and its buffer grows only with the bytes that arrive.
platform::concurrency::Task<platform::Result<void>> WriteMessage(core::network::NetStream& s, const pb::Message& m);
platform::concurrency::Task<platform::Result<void>> ReadMessage(core::network::NetStream& s, pb::Message& m,
                                                                core::network::Deadline deadline);

}  // namespace p2p::autonat
