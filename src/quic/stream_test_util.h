// Test helpers shared by the stream, streams-map and benchmark code: a recording sender and
// flow controllers with the session's default windows.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "quic/internal/flowcontrol/flow_controller.h"
#include "quic/stream_sender.h"

namespace quic::testing {

// Polls `pred` for up to 20 s.
template <class P>
bool eventually(P pred) {
  using namespace std::chrono_literals;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class RecordingSender : public streamSender {
 public:
  void queueControlFrame(wire::FramePtr f) override {
    std::lock_guard l(mu_);
    frames_.push_back(std::move(f));
  }
  void onHasStreamData(StreamID id) override {
    std::lock_guard l(mu_);
    hasData_.push_back(id);
  }
  void onStreamCompleted(StreamID id) override {
    std::lock_guard l(mu_);
    completed_.push_back(id);
  }
  std::vector<wire::FramePtr> frames() {
    std::lock_guard l(mu_);
    return frames_;
  }
  template <class F>
  std::vector<std::shared_ptr<F>> framesOf() {
    std::vector<std::shared_ptr<F>> out;
    for (auto& f : frames()) {
      if (auto t = std::dynamic_pointer_cast<F>(f)) out.push_back(t);
    }
    return out;
  }
  std::vector<StreamID> completed() {
    std::lock_guard l(mu_);
    return completed_;
  }
  size_t hasDataCalls() {
    std::lock_guard l(mu_);
    return hasData_.size();
  }

 private:
  std::mutex mu_;
  std::vector<wire::FramePtr> frames_;
  std::vector<StreamID> hasData_;
  std::vector<StreamID> completed_;
};

// A connection controller and a factory of stream controllers with the session's windows.
struct FlowControllers {
  congestion::RTTStats rtt;
  std::unique_ptr<flowcontrol::connectionFlowController> conn =
      flowcontrol::NewConnectionFlowController(786432, 15 << 20, nullptr, &rtt, nullptr);
  protocol::ByteCount initialSendWindow = 1 << 20;

  FlowControllers() { conn->UpdateSendWindow(1 << 30); }
  std::shared_ptr<flowcontrol::streamFlowController> forStream(StreamID id) {
    return flowcontrol::NewStreamFlowController(id, conn.get(), 524288, 6 << 20,
                                                initialSendWindow, nullptr, &rtt, nullptr);
  }
};

}  // namespace quic::testing
