// The consensus write-ahead log. Every input the state machine acts on, every step it enters and
// the end of every height are appended as checksummed records to a rotating file group before
// they take effect, so a restarted node replays the height it stopped in and never signs a
// second, different message for it.
//
// Record on disk: 4-byte big-endian CRC-32C of the payload, 4-byte big-endian payload length (at
// most kMaxMsgSizeBytes), then the payload: the bare Amino encoding of a TimedWALMessage.
//
// Write and WriteSync are called by the consensus routine only; FlushAndSync by that routine and
// by the log's flush thread. The file group serialises writes, flushes and rotation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/consensus/messages.h"
#include "engine/consensus/types/round_state.h"
#include "engine/libs/autofile/group.h"
#include "engine/libs/log/logger.h"
#include "engine/libs/service/service.h"
#include "platform/amino/fields.h"
#include "platform/concurrency/chan.h"
#include "platform/concurrency/thread.h"
#include "platform/error.h"
#include "platform/gotext/time.h"

namespace engine::consensus {

inline constexpr uint32_t kMaxMsgSizeBytes = 1048600;
inline constexpr std::chrono::milliseconds kWALFlushInterval{2000};

struct WALMessage : platform::amino::Registered {};
using WALMessagePtr = std::shared_ptr<const WALMessage>;

// A step the state machine entered (height, round and the step's name).
struct EventDataRoundState final : WALMessage {
  int64_t Height = 0;
  int64_t Round = 0;
  std::string Step;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.EventDataRoundState", a::Field(1, "height", &EventDataRoundState::Height),
                     a::Field(2, "round", &EventDataRoundState::Round), a::Field(3, "step", &EventDataRoundState::Step));
  }
};

// A message taken from one of the state machine's queues; PeerID is empty for its own.
struct MsgInfo final : WALMessage {
  MessagePtr Msg;
  std::string PeerID;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.msgInfo", a::Field(1, "msg", &MsgInfo::Msg), a::Field(2, "peer_key", &MsgInfo::PeerID));
  }
};

// A time-out as scheduled and as fired.
struct TimeoutInfo final : WALMessage {
  int64_t Duration = 0;  // nanoseconds
  int64_t Height = 0;
  int64_t Round = 0;
  RoundStepType Step = RoundStepType{0};
  // "%v ; %d/%d %v": "3s ; 5/0 RoundStepPropose".
  std::string String() const;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.timeoutInfo", a::Field(1, "duration", &TimeoutInfo::Duration),
                     a::Field(2, "height", &TimeoutInfo::Height), a::Field(3, "round", &TimeoutInfo::Round),
                     a::Field(4, "step", &TimeoutInfo::Step));
  }
};

// The block of Height was saved; the records of the next height follow.
struct EndHeightMessage final : WALMessage {
  int64_t Height = 0;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.EndHeightMessage", a::Field(1, "height", &EndHeightMessage::Height));
  }
};

struct TimedWALMessage {
  platform::gotext::Time Time;
  WALMessagePtr Msg;
  static constexpr auto AminoFields() {
    namespace a = platform::amino;
    return a::Fields("consensus.TimedWALMessage", a::Field(1, "time", &TimedWALMessage::Time),
                     a::Field(2, "msg", &TimedWALMessage::Msg));
  }
};

void RegisterWALMessages(platform::amino::Codec& cdc);

// "DataCorruptionError[<cause>]"; every decoding failure other than a clean end of the log.
platform::Error DataCorruptionError(const platform::Error& cause);
bool IsDataCorruptionError(const platform::Error& e);

// A source of bytes with the group reader's contract: fills the buffer unless the source ends
// (then the bytes it had and an EOF error); an empty buffer is refused.
using ReadFunc = std::function<libs::autofile::GroupReader::ReadResult(std::span<char>)>;

// Encodes records into one buffer each and hands it to `write` in one call.
class WALEncoder {
 public:
  explicit WALEncoder(std::function<platform::Result<void>(std::string_view)> write) : write_(std::move(write)) {}
  // "msg is too big: %d bytes, max: %d bytes" for an oversized payload; nothing is written.
  platform::Result<void> Encode(const TimedWALMessage& msg);
  // The on-disk bytes of one record (for tests and tools).
  static platform::Result<std::string> Frame(const TimedWALMessage& msg);

 private:
  std::function<platform::Result<void>(std::string_view)> write_;
};

class WALDecoder {
 public:
  explicit WALDecoder(ReadFunc read) : read_(std::move(read)) {}
  // A record; the group reader's EOF error (no record) at a clean end of the log; otherwise a
  // DataCorruptionError. A failed decode leaves the source where its reads stopped.
  platform::Result<TimedWALMessage> Decode();

 private:
  ReadFunc read_;
};

// True when the error is the clean end of the log.
bool IsEOF(const platform::Error& e);

// What SearchForEndHeight hands back: a decoder positioned behind the end-height record.
class WALReader {
 public:
  explicit WALReader(std::unique_ptr<libs::autofile::GroupReader> r);
  ~WALReader();
  platform::Result<TimedWALMessage> Decode() { return dec_.Decode(); }
  platform::Result<void> Close();

 private:
  std::unique_ptr<libs::autofile::GroupReader> r_;
  WALDecoder dec_;
  bool closed_ = false;
};

struct WALSearchOptions {
  bool IgnoreDataCorruptionErrors = false;
};

struct WALSearchResult {
  std::unique_ptr<WALReader> reader;  // set only when found
  bool found = false;
};

class WAL {
 public:
  virtual ~WAL() = default;
  virtual platform::Result<void> Write(const WALMessagePtr& msg) = 0;
  virtual platform::Result<void> WriteSync(const WALMessagePtr& msg) = 0;
  virtual platform::Result<void> FlushAndSync() = 0;
  virtual platform::Result<WALSearchResult> SearchForEndHeight(int64_t height, WALSearchOptions options) = 0;
  virtual platform::Result<void> Start() = 0;
  virtual platform::Result<void> Stop() = 0;
  virtual void Wait() = 0;
};

// Accepts and discards everything.
class NilWAL final : public WAL {
 public:
  platform::Result<void> Write(const WALMessagePtr&) override { return {}; }
  platform::Result<void> WriteSync(const WALMessagePtr&) override { return {}; }
  platform::Result<void> FlushAndSync() override { return {}; }
  platform::Result<WALSearchResult> SearchForEndHeight(int64_t, WALSearchOptions) override {
    return WALSearchResult{};
  }
  platform::Result<void> Start() override { return {}; }
  platform::Result<void> Stop() override { return {}; }
  void Wait() override {}
};

class BaseWAL final : public WAL, public libs::service::BaseService {
 public:
  // Ensures the folder (0700) and opens the group; not started.
  static platform::Result<std::shared_ptr<BaseWAL>> New(const std::string& walFile,
                                                        std::vector<libs::autofile::GroupOption> groupOptions = {});
  ~BaseWAL() override;

  void SetFlushInterval(std::chrono::milliseconds d) { flushInterval_ = d; }
  libs::autofile::Group& Group() { return *group_; }
  void SetLogger(libs::log::LoggerPtr logger) override;

  platform::Result<void> Write(const WALMessagePtr& msg) override;
  platform::Result<void> WriteSync(const WALMessagePtr& msg) override;
  platform::Result<void> FlushAndSync() override;
  platform::Result<WALSearchResult> SearchForEndHeight(int64_t height, WALSearchOptions options) override;
  platform::Result<void> Start() override { return BaseService::Start(); }
  platform::Result<void> Stop() override { return BaseService::Stop(); }
  void Wait() override;

  platform::Result<void> OnStart() override;
  void OnStop() override;

 private:
  explicit BaseWAL(std::unique_ptr<libs::autofile::Group> group);
  void processFlushTicks();

  std::unique_ptr<libs::autofile::Group> group_;
  WALEncoder enc_;
  libs::log::LoggerPtr logger_;
  std::chrono::milliseconds flushInterval_ = kWALFlushInterval;
  platform::concurrency::Chan<platform::concurrency::Empty> flushQuit_;
  platform::concurrency::Thread flusher_;
};

}  // namespace engine::consensus
