// The push channel's packets from outside bytes: a long-polling body ("<length>:<packet>"
// repeated, lengths in UTF-16 units), each engine.io packet, the socket.io packet inside a
// message (type, attachments, namespace, ack id) and an event's JSON arguments. A payload that
// decodes must encode back to one that decodes to the same packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/api/socketio/packet.h"

namespace sio = client::api::socketio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto packets = sio::DecodePayload(in);
  // The same bytes as one websocket message.
  (void)sio::DecodeEio(in);
  if (!packets) return 0;
  std::vector<std::string> again;
  for (const auto& p : *packets) {
    again.push_back(sio::EncodeEio(p.type, p.data));
    if (p.type != sio::EioType::kMessage) continue;
    auto s = sio::DecodeSio(p.data);
    if (!s || s->type != sio::SioType::kEvent) continue;
    auto ev = sio::DecodeEventData(s->data);
    if (!ev) continue;
    for (const auto& a : ev->args) (void)sio::JsonStringValue(a);
    if (s->id) (void)sio::AckPacket(*s->id);
  }
  auto round = sio::DecodePayload(sio::EncodePayload(again));
  if (!round || round->size() != packets->size()) std::abort();
  for (size_t i = 0; i < round->size(); ++i) {
    if ((*round)[i].type != (*packets)[i].type || (*round)[i].data != (*packets)[i].data) std::abort();
  }
  return 0;
}
