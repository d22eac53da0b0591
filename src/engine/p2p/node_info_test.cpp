#include "engine/p2p/node_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/crypto/ed25519/ed25519.h"
#include "engine/p2p/codec.h"
#include "engine/p2p/key.h"
#include "platform/amino/amino.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/testing/temp_dir.h"

namespace engine::p2p {
namespace {

const std::string kID = "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef";

DefaultNodeInfo GoodInfo() {
  DefaultNodeInfo ni;
  ni.ProtocolVersion = NewProtocolVersion(7, 10, 0);
  ni.DefaultNodeID = kID;
  ni.ListenAddr = "tcp://0.0.0.0:26656";
  ni.Network = "copyright";
  ni.Version = "0.33.3";
  ni.Channels = {0x40, 0x20};
  ni.Moniker = "vuravi1";
  ni.Other = {"on", "tcp://127.0.0.1:26657"};
  return ni;
}

TEST(NodeInfo, BinaryForm) {
  DefaultNodeInfo empty;
  EXPECT_TRUE(empty.Marshal()->empty());
  DefaultNodeInfo ch;
  ch.Channels = {0x40};
  EXPECT_EQ(platform::encoding::HexEncodeUpper(*ch.Marshal()), "320140");

  auto ni = GoodInfo();
  auto bz = *ni.Marshal();
  EXPECT_EQ(ni.Size(), bz.size());
  DefaultNodeInfo back;
  ASSERT_TRUE(back.Unmarshal(bz));
  EXPECT_EQ(back, ni);
  platform::Bytes small(5);
  EXPECT_EQ(ni.MarshalTo(small), 5);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), bz.begin()));
}

TEST(NodeInfo, JSONForm) {
  auto ni = GoodInfo();
  auto text = *Cdc().MarshalJSON(ni);
  EXPECT_EQ(text,
            "{\"protocol_version\":{\"p2p\":\"7\",\"block\":\"10\",\"app\":\"0\"},\"id\":\"" + kID +
                "\",\"listen_addr\":\"tcp://0.0.0.0:26656\",\"network\":\"copyright\",\"version\":\"0.33.3\","
                "\"channels\":\"4020\",\"moniker\":\"vuravi1\",\"other\":{\"tx_index\":\"on\","
                "\"rpc_address\":\"tcp://127.0.0.1:26657\"}}");
}

TEST(NodeInfo, Validate) {
  struct Case {
    std::function<void(DefaultNodeInfo&)> change;
    std::string want;  // empty: passes
  };
  std::vector<uint8_t> seventeen(17);
  for (int i = 0; i < 17; ++i) seventeen[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> sixteen(seventeen.begin(), seventeen.begin() + 16);
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[&](auto& n) { n.Channels = libs::bytes::HexBytes(sixteen); }, ""},
      {[&](auto& n) { n.Channels = libs::bytes::HexBytes(seventeen); }, "info.Channels is too long (17). Max is 16"},
      {[](auto& n) { n.Channels = {0x40, 0x20, 0x40}; }, "info.Channels contains duplicate channel id 64"},
      {[](auto& n) { n.Version = ""; }, ""},
      {[](auto& n) { n.Version = "   "; }, "info.Version must be valid ASCII text without tabs, but got    "},
      {[](auto& n) { n.Moniker = "a\tb"; }, "info.Moniker must be valid non-empty ASCII text without tabs, but got a\tb"},
      {[](auto& n) { n.Moniker = ""; }, "info.Moniker must be valid non-empty ASCII text without tabs, but got "},
      {[](auto& n) { n.Other.TxIndex = "ON"; }, "info.Other.TxIndex should be either 'on', 'off', or empty string, got 'ON'"},
      {[](auto& n) { n.Other.TxIndex = ""; }, ""},
      {[](auto& n) { n.Other.RPCAddress = ""; }, ""},
      {[](auto& n) { n.Other.RPCAddress = "\x01"; }, "info.Other.RPCAddress=\x01 must be valid ASCII text without tabs"},
      {[](auto& n) { n.ListenAddr = "0.0.0.0"; }, "invalid address (0.0.0.0): address 0.0.0.0: missing port in address"},
      {[](auto& n) { n.DefaultNodeID = "abc"; }, "invalid address (abc@0.0.0.0:26656): encoding/hex: odd length hex string"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto ni = GoodInfo();
    cases[i].change(ni);
    auto e = ni.Validate();
    if (cases[i].want.empty()) {
      EXPECT_FALSE(e) << i << ": " << e->Text();
    } else {
      ASSERT_TRUE(e) << i;
      EXPECT_EQ(e->Text(), cases[i].want) << i;
    }
  }
}

TEST(NodeInfo, CompatibleWith) {
  auto ours = GoodInfo();
  auto peer = GoodInfo();
  peer.ProtocolVersion.P2P = 8;
  peer.ProtocolVersion.App = 3;
  peer.Channels = {0x20};
  EXPECT_FALSE(ours.CompatibleWith(peer));

  auto other = peer;
  other.Network = "other";
  EXPECT_EQ(ours.CompatibleWith(other)->Text(), "peer is on a different network. Got other, expected copyright");
  other = peer;
  other.ProtocolVersion.Block = 11;
  EXPECT_EQ(ours.CompatibleWith(other)->Text(), "peer is on a different Block version. Got 11, expected 10");
  other = peer;
  other.Channels = {0x30};
  EXPECT_EQ(ours.CompatibleWith(other)->Text(), "peer has no common channels. Our channels: 4020 ; Peer channels: 30");
  auto none = ours;
  none.Channels.clear();
  EXPECT_FALSE(none.CompatibleWith(other));
}

TEST(NodeKey, MadeOnceThenLoaded) {
  platform::testing::TempDir tmp;
  const auto& dir = tmp.path;
  auto path = (dir / "node_key.json").string();

  auto k = LoadOrGenNodeKey(path);
  ASSERT_TRUE(k) << k.error().Text();
  auto id = k->ID();
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(id, platform::encoding::HexEncode(*platform::encoding::HexDecode(id)));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind("{\"priv_key\":{\"type\":\"zidudodaro/PrivKeyEd25519\",\"value\":\"", 0), 0u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = LoadOrGenNodeKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID(), id);

  // A damaged file is reported and left as it is.
  { std::ofstream(path) << "{not json"; }
  auto bad = LoadOrGenNodeKey(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("error reading NodeKey from " + path + ": ", 0), 0u);
  std::ifstream in2(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in2)), {}), "{not json");
}

// A node key file whose key has no public key is refused when it is read, with the file's name,
// and left as it is; before, it loaded and the first question for the node's ID raised.
TEST(NodeKey, KeyWithoutAPublicKeyIsRefusedWhenRead) {
  platform::testing::TempDir tmp;
  const auto path = (tmp.path / "node_key.json").string();
  ASSERT_TRUE(LoadOrGenNodeKey(path));
  std::ifstream in(path);
  const auto saved = nlohmann::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  auto priv = *platform::encoding::Base64Decode(saved["priv_key"]["value"].get<std::string>());
  std::fill(priv.begin() + 32, priv.end(), 0);
  auto halfGone = saved;
  halfGone["priv_key"]["value"] = platform::encoding::Base64Encode(priv);
  auto secpZero = saved;
  secpZero["priv_key"] = {{"type", "zidudodaro/PrivKeySecp256k1"},
                          {"value", platform::encoding::Base64Encode(platform::Bytes(32, 0))}};
  struct Case {
    std::string text;
    std::string why;
  };
  const std::vector<Case> cases = {
      {halfGone.dump(), "Expected PrivKeyEd25519 to include concatenated pubkey bytes"},
      {secpZero.dump(), "invalid secp256k1 private key"},
  };
  for (const auto& c : cases) {
    { std::ofstream(path, std::ios::trunc) << c.text; }
    for (auto* load : {&LoadNodeKey, &LoadOrGenNodeKey}) {
      auto k = load(path);
      ASSERT_FALSE(k) << c.why;
      EXPECT_EQ(k.error().Text(), "error reading NodeKey from " + path + ": " + c.why);
    }
    std::ifstream again(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), c.text);
  }
}

TEST(NodeKey, IDIsTheKeysAddress) {
  auto k = crypto::ed25519::GenPrivKeyFromSeed(platform::Bytes(32, 7));
  auto pub = k.PubKey();
  EXPECT_EQ(PubKeyToID(*pub), platform::encoding::HexEncode(pub->Address()));
}

}  // namespace
}  // namespace engine::p2p
