#include "engine/types/part_set.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>


namespace engine::types {

using platform::concurrency::ScopedLock;

platform::Result<void> Part::ValidateBasic() const {
  if (Index < 0) return platform::Err("negative Index");
  if (static_cast<int64_t>(Bytes.size()) > kBlockPartSizeBytes) {
    return platform::Err(
        fmt::format("too big: {} bytes, max: {}", Bytes.size(), kBlockPartSizeBytes));
  }
  if (auto r = Proof.ValidateBasic(); !r) {
    return platform::Err(platform::Error::Wrap(r.error(), "wrong Proof"));
  }
  return {};
}

std::string Part::StringIndented(std::string_view indent) const {
  return fmt::format("Part{{#{}\n{}  Bytes: {}...\n{}  Proof: {}\n{}}}", Index, indent,
                     Fingerprint(Bytes), indent,
                     Proof.StringIndented(std::string(indent) + "  "), indent);
}

const platform::Error& ErrPartSetUnexpectedIndex() {
  static const auto* e = new platform::Error("error part set unexpected index");
  return *e;
}

const platform::Error& ErrPartSetInvalidProof() {
  static const auto* e = new platform::Error("error part set invalid proof");
  return *e;
}

PartSetReader::PartSetReader(std::vector<PartPtr> parts) : parts_(std::move(parts)) {}

PartSetReader::ReadResult PartSetReader::Read(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (index_ >= parts_.size()) return {done, true};
    const auto& bytes = parts_[index_]->Bytes;
    if (offset_ >= bytes.size()) {
      ++index_;
      offset_ = 0;
      continue;
    }
    const size_t n = std::min(buf.size() - done, bytes.size() - offset_);
    std::memcpy(buf.data() + done, bytes.data() + offset_, n);
    done += n;
    offset_ += n;
  }
  return {done, false};
}

PartSet::PartSet(int64_t total, platform::Bytes hash)
    : total_(total),
      hash_(std::move(hash)),
      parts_(static_cast<size_t>(std::max<int64_t>(total, 0))),
      partsBitArray_(libs::bits::NewBitArray(total)) {}

std::shared_ptr<PartSet> PartSet::NewFromData(platform::ByteView data, int64_t partSize) {
  if (partSize <= 0) throw platform::Panic("part size must be positive");
  const auto size = static_cast<int64_t>(data.size());
  const int64_t total = (size + partSize - 1) / partSize;
  std::vector<platform::Bytes> chunks;
  chunks.reserve(static_cast<size_t>(total));
  for (int64_t i = 0; i < total; ++i) {
    const int64_t from = i * partSize;
    const int64_t to = std::min(from + partSize, size);
    chunks.emplace_back(data.begin() + from, data.begin() + to);
  }
  auto proofs = crypto::merkle::SimpleProofsFromByteSlices(chunks);
  auto ps = std::shared_ptr<PartSet>(new PartSet(total, std::move(proofs.rootHash)));
  ScopedLock lock(ps->mu_);
  for (int64_t i = 0; i < total; ++i) {
    auto part = std::make_shared<Part>();
    part->Index = i;
    part->Bytes = std::move(chunks[static_cast<size_t>(i)]);
    part->Proof = std::move(proofs.proofs[static_cast<size_t>(i)]);
    ps->parts_[static_cast<size_t>(i)] = std::move(part);
    ps->partsBitArray_->SetIndex(i, true);
  }
  ps->count_.store(total, std::memory_order_release);
  return ps;
}

std::shared_ptr<PartSet> PartSet::NewFromHeader(int64_t total, platform::ByteView hash) {
  return std::shared_ptr<PartSet>(new PartSet(total, platform::Bytes(hash.begin(), hash.end())));
}

bool PartSet::HashesTo(platform::ByteView hash) const { return std::ranges::equal(hash_, hash); }

libs::bits::BitArrayPtr PartSet::BitArray() const {
  ScopedLock lock(mu_);
  return libs::bits::Copy(partsBitArray_.get());
}

platform::Result<bool> PartSet::AddPart(PartPtr part) {
  ScopedLock lock(mu_);
  if (part->Index < 0 || part->Index >= total_) return std::unexpected(ErrPartSetUnexpectedIndex());
  auto& slot = parts_[static_cast<size_t>(part->Index)];
  if (slot) return false;
  // The proof must be the proof of this very slot: a valid proof of another part would otherwise
  // put that part's bytes here and corrupt the block read back from the set.
  if (part->Proof.Index != part->Index || part->Proof.Total != total_ ||
      !part->Proof.Verify(hash_, part->Bytes)) {
    return std::unexpected(ErrPartSetInvalidProof());
  }
  partsBitArray_->SetIndex(part->Index, true);
  slot = std::move(part);
  count_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

PartPtr PartSet::GetPart(int64_t index) const {
  ScopedLock lock(mu_);
  if (index < 0 || index >= total_) return nullptr;
  return parts_[static_cast<size_t>(index)];
}

PartSetReader PartSet::GetReader() const {
  if (!IsComplete()) throw platform::Panic("Cannot GetReader() on incomplete PartSet");
  ScopedLock lock(mu_);
  return PartSetReader(parts_);
}

std::string PartSet::StringShort() const {
  ScopedLock lock(mu_);
  return fmt::format("({} of {})", Count(), total_);
}

std::string PartSet::MarshalJSON() const {
  ScopedLock lock(mu_);
  return fmt::format(R"({{"count/total":"{}/{}","parts_bit_array":{}}})", Count(), total_,
                     libs::bits::MarshalJSON(partsBitArray_.get()));
}

std::string PartSetStringShort(const PartSet* ps) {
  return ps ? ps->StringShort() : "nil-PartSet";
}

std::string PartSetMarshalJSON(const PartSet* ps) { return ps ? ps->MarshalJSON() : "{}"; }

}  // namespace engine::types
