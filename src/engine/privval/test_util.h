// Test helpers of the private validators: a temporary folder, file contents, and votes and
// proposals with fixed contents.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/libs/rand/rand.h"
#include "engine/privval/file_pv.h"
#include "engine/types/vote.h"
#include "platform/gotext/time.h"
#include "platform/testing/temp_dir.h"

namespace engine::privval::fixtures {

using platform::testing::TempDir;

inline std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline types::BlockID Block(uint8_t fill) {
  return types::BlockID{platform::Bytes(32, fill), types::PartSetHeader{3, platform::Bytes(32, fill ^ 0xFF)}};
}

inline types::Vote MakeVote(const FilePV& pv, types::SignedMsgType type, int64_t h, int64_t r, uint8_t block = 1,
                            int64_t sec = 1600000000) {
  types::Vote v;
  v.Type = type;
  v.Height = h;
  v.Round = r;
  v.BlockID = Block(block);
  v.Timestamp = platform::gotext::Time::Unix(sec, 250000000);
  v.ValidatorAddress = pv.GetAddress();
  v.ValidatorIndex = 4;
  return v;
}

inline types::Proposal MakeProposal(int64_t h, int64_t r, int64_t pol = -1, int64_t sec = 1600000000) {
  types::Proposal p;
  p.Height = h;
  p.Round = r;
  p.POLRound = pol;
  p.BlockID = Block(9);
  p.Timestamp = platform::gotext::Time::Unix(sec, 5);
  return p;
}

}  // namespace engine::privval::fixtures
