#include <gtest/gtest.h>

#include "quic/quictrace/pb/enum_name.h"
#include "quic/quictrace/pb/quic-trace.pb.h"

namespace {

TEST(TraceRecords, DefaultsNamesAndRoundTrip) {
  pb::Event e;
  EXPECT_EQ(e.transmission_reason(), pb::NORMAL_TRANSMISSION);
  EXPECT_EQ(e.event_type(), pb::UNKNOWN_EVENT);
  EXPECT_EQ(pb::FrameType_Name(pb::CRYPTO), "CRYPTO");
  EXPECT_EQ(pb::ENCRYPTION_HANDSHAKE, 4);
  EXPECT_EQ(pb::Event::descriptor()->index(), 10);
  EXPECT_EQ(pb::Trace::descriptor()->full_name(), "pb.Trace");
  // The schema file is known to the runtime by its own name, not by where it sits in the tree.
  EXPECT_EQ(pb::Trace::descriptor()->file()->name(), "quic-trace.proto");
  EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName("quic-trace.proto"), nullptr);
  EXPECT_EQ(pb::EnumValueName(pb::ENCRYPTION_HANDSHAKE), "ENCRYPTION_HANDSHAKE");
  EXPECT_EQ(pb::EnumValueName(static_cast<pb::FrameType>(12)), "12");
  EXPECT_EQ(pb::EnumValueName(static_cast<pb::TransmissionReason>(-3)), "-3");

  pb::Trace t;
  t.set_destination_connection_id("\x01\x02");
  auto* ev = t.add_events();
  ev->set_event_type(pb::PACKET_LOST);
  ev->set_packet_number(42);
  auto* f = ev->add_frames();
  f->set_frame_type(pb::ACK);
  f->mutable_ack_info()->add_acked_packets()->set_last_packet(7);
  std::string wire;
  ASSERT_TRUE(t.SerializeToString(&wire));
  pb::Trace back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.events(0).packet_number(), 42u);
  EXPECT_EQ(back.events(0).frames(0).ack_info().acked_packets(0).last_packet(), 7u);
  EXPECT_FALSE(back.ParseFromString(std::string("\x0a\xff", 2)));
}

}  // namespace
