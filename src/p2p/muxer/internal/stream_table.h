// The table of a session's live streams, by the id its frames carry. A stream leaves the table
// once it was reset or both sides closed it: frames for it after that are for no stream. The
// owner guards the table with its own lock (every call needs it held). The stream state must
// have the members `reset`, `localClosed` and `remoteClosed`.
#pragma once

#include <unordered_map>
#include <vector>

namespace p2p::muxer::internal {

template <class Id, class StreamPtr>
class StreamTable {
 public:
  // The stream under `id`, or null.
  StreamPtr Find(Id id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? StreamPtr() : it->second;
  }
  bool Contains(Id id) const { return streams_.count(id) != 0; }
  void Add(Id id, StreamPtr s) { streams_[id] = std::move(s); }
  // Forgets `s`, kept under `id`, once it is done; a newer stream under the same id stays.
  void ForgetIfDone(Id id, const StreamPtr& s) {
    if (!(s->reset || (s->localClosed && s->remoteClosed))) return;
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second == s) streams_.erase(it);
  }
  // Every live stream, for waking their waiters when the session ends.
  std::vector<StreamPtr> All() const {
    std::vector<StreamPtr> out;
    out.reserve(streams_.size());
    for (const auto& [id, s] : streams_) out.push_back(s);
    return out;
  }

 private:
  std::unordered_map<Id, StreamPtr> streams_;
};

}  // namespace p2p::muxer::internal
