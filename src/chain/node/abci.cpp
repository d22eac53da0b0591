// The application's begin and end of block: the index work of each height.
#include <chrono>
#include <exception>
#include <string>

#include "chain/node/app.h"
#include "chain/node/handler.h"
#include "platform/encoding/base64.h"
#include "platform/json/writer.h"
#include "platform/sql/database.h"

namespace chain::node {

namespace abci = engine::abci::types;
namespace ft = framework::types;

abci::ResponseBeginBlock copyrightApp::BeginBlocker(ft::Context ctx, const abci::RequestBeginBlock& req) {
  const int64_t blockNum = req.Header.Height;
  blockHeader_ = BlockHeader{req.Header.ChainID, req.Header.Height};
  // Writes left by a block that never reached Commit (its execution was cut short) are not
  // this height's: start the batch afresh.
  batch_.Clear();
  batchHeight_ = blockNum;
  if (blockNum > 1) {
    const int64_t previousBlockNum = blockNum - 1;
    ft::Context previousCtx = ctx.WithBlockHeight(previousBlockNum);
    IndexBatch* batch = BatchFor(ctx);
    PayRecordedDues(previousCtx, *nsKeeper_, batch);
    if (block2Db_ && batch) {
      // The index never stops the chain: a replay that raises is logged with its height and
      // left out, and the block goes on.
      try {
        block2Db_(previousCtx, previousBlockNum, *batch);
      } catch (const std::exception& e) {
        Logger()->Error("index replay of a block failed", {"height", previousBlockNum, "err", std::string(e.what())});
      }
    }
    ComplainSettlement(previousCtx, *nsKeeper_, batch);
    MortgageRelease(previousCtx, *nsKeeper_, batch);
  }
  return mm_.BeginBlock(ctx, req);
}

// The `status` text of a block row: each transaction hash with 1 (code 0) or 0, keys in
// ascending order, no blanks.
std::string BlockStatusJSON(const abci::StatusMap& status) {
  platform::json::Writer w;
  w.BeginObject();
  for (const auto& [hash, ok] : status) {
    w.Key(hash);
    w.Int(ok);
  }
  w.EndObject();
  auto out = w.Finish();
  return out ? *out : std::string("{}");
}

// The `events` text of a block row: the events in emission order as the engine's events
// encode in JSON: "type" and "attributes", each attribute's "key" and "value" in standard
// Base64, every empty member left out. The events are the engine's form of the context's
// events (the same pairs of bytes), so they are written from the context's list directly; a
// block of registrations carries tens of thousands of attributes, so this writes straight into
// one text (Base64 needs no JSON escaping).
std::string BlockEventsJSON(const ft::Events& events) {
  size_t estimate = 2;
  for (const auto& e : events) {
    estimate += e.Type.size() + 32;
    for (const auto& a : e.Attributes) estimate += (a.Key.size() + a.Value.size()) * 4 / 3 + 32;
  }
  std::string out;
  out.reserve(estimate);
  auto appendBase64 = [&out](const platform::Bytes& b) {
    out += '"';
    out += platform::encoding::Base64Encode(b);
    out += '"';
  };
  out += '[';
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (i) out += ',';
    out += '{';
    if (!e.Type.empty()) {
      out += "\"type\":";
      platform::json::AppendString(out, e.Type, /*escape_html=*/true);
    }
    if (!e.Attributes.empty()) {
      if (!e.Type.empty()) out += ',';
      out += "\"attributes\":[";
      for (size_t j = 0; j < e.Attributes.size(); ++j) {
        const auto& a = e.Attributes[j];
        if (j) out += ',';
        out += '{';
        if (!a.Key.empty()) {
          out += "\"key\":";
          appendBase64(a.Key);
        }
        if (!a.Value.empty()) {
          if (!a.Key.empty()) out += ',';
          out += "\"value\":";
          appendBase64(a.Value);
        }
        out += '}';
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
  return out;
}

abci::ResponseEndBlock copyrightApp::EndBlocker(ft::Context ctx, const abci::RequestEndBlock& req) {
  const int64_t blockNum = req.Height;
  const std::string statusText = req.Status ? BlockStatusJSON(*req.Status) : std::string("{}");
  ctx.Logger()->Debug("Debug", {"出块状态", statusText});
  if (req.Status && !req.Status->empty()) {
    if (IndexBatch* batch = BatchFor(ctx)) {
      std::string events = BlockEventsJSON(ctx.EventManager()->events());
      const int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      batch->Add([blockNum, statusText, events = std::move(events), now](platform::sql::Database& bl)
                     -> platform::Result<void> {
        // Read or insert: a row already stored for the height stays as it is.
        auto r = bl.Exec(
            "INSERT INTO block_events (blocknum, status, events, createTimeStamp) "
            "SELECT ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM block_events WHERE blocknum = ?)",
            blockNum, statusText, events, now, blockNum);
        if (!r) return platform::Err(platform::Error::Wrap(r.error(), "写入blockEvent数据失败"));
        return {};
      });
    }
  }
  return mm_.EndBlock(ctx, req);
}

}  // namespace chain::node
