#include "engine/consensus/wal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/types/time/time.h"
#include "platform/amino/amino.h"
#include "platform/concurrency/select.h"
#include "platform/concurrency/timer.h"
#include "platform/encoding/crc32c.h"
#include "platform/gotext/duration.h"

namespace engine::consensus {

using platform::Err;
using platform::Error;
using platform::Result;

namespace {
constexpr const char* kCorruptionSpace = "consensus/wal";
constexpr uint32_t kCorruptionCode = 1;

void PutBE32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}
uint32_t GetBE32(const char* p) {
  auto u = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}
}  // namespace

std::string TimeoutInfo::String() const {
  return fmt::format("{} ; {}/{} {}", platform::gotext::FormatDuration(Duration), Height, Round, types::StepString(Step));
}

void RegisterWALMessages(platform::amino::Codec& cdc) {
  cdc.RegisterInterface<WALMessage>("consensus.WALMessage");
  cdc.RegisterConcrete<EventDataRoundState>("zidudodaro/wal/EventDataRoundState");
  cdc.RegisterConcrete<MsgInfo>("zidudodaro/wal/MsgInfo");
  cdc.RegisterConcrete<TimeoutInfo>("zidudodaro/wal/TimeoutInfo");
  cdc.RegisterConcrete<EndHeightMessage>("zidudodaro/wal/EndHeightMessage");
}

Error DataCorruptionError(const Error& cause) {
  return Error(kCorruptionSpace, kCorruptionCode, fmt::format("DataCorruptionError[{}]", cause.Text()));
}

bool IsDataCorruptionError(const Error& e) {
  return e.Codespace() == kCorruptionSpace && e.Code() == kCorruptionCode;
}

bool IsEOF(const Error& e) { return e.Is(libs::autofile::ErrEOF()); }

Result<std::string> WALEncoder::Frame(const TimedWALMessage& msg) {
  platform::Bytes payload = Cdc().MustMarshalBinaryBare(msg);
  if (payload.size() > kMaxMsgSizeBytes) {
    return Err(fmt::format("msg is too big: {} bytes, max: {} bytes", payload.size(), kMaxMsgSizeBytes));
  }
  uint32_t crc = platform::encoding::Crc32c(payload);
  std::string buf;
  buf.reserve(8 + payload.size());
  PutBE32(buf, crc);
  PutBE32(buf, static_cast<uint32_t>(payload.size()));
  buf.append(payload.begin(), payload.end());
  return buf;
}

Result<void> WALEncoder::Encode(const TimedWALMessage& msg) {
  auto frame = Frame(msg);
  if (!frame) return std::unexpected(frame.error());
  return write_(*frame);
}

Result<TimedWALMessage> WALDecoder::Decode() {
  char head[4];
  auto r = read_(std::span<char>(head, 4));
  if (r.err) {
    if (IsEOF(*r.err)) return std::unexpected(*r.err);
    return Err(DataCorruptionError(Error(fmt::format("failed to read checksum: {}", r.err->Text()))));
  }
  uint32_t crc = GetBE32(head);
  r = read_(std::span<char>(head, 4));
  if (r.err) return Err(DataCorruptionError(Error(fmt::format("failed to read length: {}", r.err->Text()))));
  uint32_t length = GetBE32(head);
  if (length > kMaxMsgSizeBytes) {
    return Err(DataCorruptionError(
        Error(fmt::format("length {} exceeded maximum possible value of {} bytes", length, kMaxMsgSizeBytes))));
  }
  std::string data(length, '\0');
  r = read_(std::span<char>(data.data(), data.size()));
  if (r.err) {
    return Err(DataCorruptionError(
        Error(fmt::format("failed to read data: {} (read: {}, wanted: {})", r.err->Text(), r.n, length))));
  }
  auto bytes = platform::AsBytes(data);
  uint32_t actual = platform::encoding::Crc32c(bytes);
  if (actual != crc) {
    return Err(DataCorruptionError(Error(fmt::format("checksums do not match: read: {}, actual: {}", crc, actual))));
  }
  TimedWALMessage msg;
  if (auto d = Cdc().UnmarshalBinaryBare(bytes, msg); !d) {
    return Err(DataCorruptionError(Error(fmt::format("failed to decode data: {}", d.error().Text()))));
  }
  if (!msg.Msg) return Err(DataCorruptionError(Error("failed to decode data: empty message")));
  return msg;
}

WALReader::WALReader(std::unique_ptr<libs::autofile::GroupReader> r)
    : r_(std::move(r)), dec_([g = r_.get()](std::span<char> b) { return g->Read(b); }) {}

WALReader::~WALReader() { (void)Close(); }

Result<void> WALReader::Close() {
  if (closed_) return {};
  closed_ = true;
  return r_->Close();
}

BaseWAL::BaseWAL(std::unique_ptr<libs::autofile::Group> group)
    : libs::service::BaseService(nullptr, "baseWAL"),
      group_(std::move(group)),
      enc_([g = group_.get()](std::string_view b) -> Result<void> {
        auto r = g->Write(b);
        if (!r) return std::unexpected(r.error());
        return {};
      }),
      logger_(libs::log::NewNopLogger()) {}

BaseWAL::~BaseWAL() {
  if (IsRunning()) (void)Stop();
  flusher_.Join();
}

Result<std::shared_ptr<BaseWAL>> BaseWAL::New(const std::string& walFile,
                                              std::vector<libs::autofile::GroupOption> groupOptions) {
  auto dir = std::filesystem::path(walFile).parent_path();
  std::error_code ec;
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);
    if (ec) return Err(Error::Wrap(Error(ec.message()), "failed to ensure WAL directory is in place"));
  }
  auto group = libs::autofile::Group::Open(walFile, groupOptions);
  if (!group) return std::unexpected(group.error());
  return std::shared_ptr<BaseWAL>(new BaseWAL(std::move(*group)));
}

void BaseWAL::SetLogger(libs::log::LoggerPtr logger) {
  logger_ = logger ? logger : libs::log::NewNopLogger();
  BaseService::SetLogger(logger_);
  group_->SetLogger(logger_);
}

Result<void> BaseWAL::OnStart() {
  auto size = group_->Head().Size();
  if (!size) return std::unexpected(size.error());
  if (*size == 0) {
    auto m = std::make_shared<EndHeightMessage>();
    m->Height = 0;
    (void)WriteSync(m);
  }
  if (auto r = group_->Start(); !r) return r;
  flushQuit_ = platform::concurrency::Chan<platform::concurrency::Empty>::Make();
  flusher_ = platform::concurrency::Thread("wal-flush", [this] { processFlushTicks(); });
  return {};
}

void BaseWAL::processFlushTicks() {
  platform::concurrency::Ticker ticker(flushInterval_);
  for (;;) {
    bool quit = false;
    platform::concurrency::Select()
        .Recv(ticker.C(),
              [&] {
                if (auto r = group_->FlushAndSync(); !r) logger_->Error("Periodic WAL flush failed", {"err", r.error()});
              })
        .Recv(flushQuit_, [&] { quit = true; })
        .Run();
    if (quit) return;
  }
}

void BaseWAL::OnStop() {
  flushQuit_.Close();
  flusher_.Join();
  (void)FlushAndSync();
  (void)group_->Stop();
  group_->Close();
}

void BaseWAL::Wait() { group_->Wait(); }

Result<void> BaseWAL::Write(const WALMessagePtr& msg) {
  TimedWALMessage t{engine::types::time::Now(), msg};
  if (auto r = enc_.Encode(t); !r) {
    logger_->Error("Error writing msg to consensus wal. WARNING: recover may not be possible for the current height",
                   {"err", r.error()});
    return r;
  }
  return {};
}

Result<void> BaseWAL::WriteSync(const WALMessagePtr& msg) {
  if (auto r = Write(msg); !r) return r;
  if (auto r = group_->FlushAndSync(); !r) {
    logger_->Error(
        "WriteSync failed to flush consensus wal. \n\t\tWARNING: may result in creating alternative proposals / votes "
        "for the current height iff the node restarted",
        {"err", r.error()});
    return r;
  }
  return {};
}

Result<void> BaseWAL::FlushAndSync() { return group_->FlushAndSync(); }

Result<WALSearchResult> BaseWAL::SearchForEndHeight(int64_t height, WALSearchOptions options) {
  int minIndex = group_->MinIndex();
  int maxIndex = group_->MaxIndex();
  logger_->Info("Searching for height", {"height", height, "min", minIndex, "max", maxIndex});
  int64_t lastHeightFound = -1;
  for (int index = maxIndex; index >= minIndex; --index) {
    auto gr = group_->NewReader(index);
    if (!gr) return std::unexpected(gr.error());
    auto reader = std::make_unique<WALReader>(std::move(*gr));
    // A failure that repeats without consuming bytes would loop for ever when corruption is
    // skipped; a bounded run of consecutive failures ends the pass instead.
    int consecutiveCorrupt = 0;
    for (;;) {
      auto rec = reader->Decode();
      if (!rec) {
        const Error& e = rec.error();
        if (IsEOF(e)) break;
        if (options.IgnoreDataCorruptionErrors && IsDataCorruptionError(e)) {
          logger_->Error("Corrupted entry. Skipping...", {"err", e});
          if (++consecutiveCorrupt > 1024 * 1024 * 4) break;
          continue;
        }
        (void)reader->Close();
        return std::unexpected(e);
      }
      consecutiveCorrupt = 0;
      if (auto* eh = dynamic_cast<const EndHeightMessage*>(rec->Msg.get())) {
        if (eh->Height == height) {
          logger_->Info("Found", {"height", height, "index", index});
          WALSearchResult res;
          res.reader = std::move(reader);
          res.found = true;
          return res;
        }
        lastHeightFound = eh->Height;
      }
    }
    (void)reader->Close();
    if (lastHeightFound > 0 && lastHeightFound < height) return WALSearchResult{};
  }
  return WALSearchResult{};
}

}  // namespace engine::consensus
