#include "client/p2p/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <thread>

#include "platform/testing/temp_dir.h"

namespace client::p2p {
namespace {

ClientSettings TestSettings(uint16_t port = 0) {
  ClientSettings s;
  s.listen_host = "127.0.0.1";
  s.port = port;
  s.port_mapping = false;
  return s;
}

// A meta-info file for one small file in `dir`.
platform::Bytes MakeTorrent(const platform::testing::TempDir& dir) {
  std::ofstream(dir.File("payload.bin")) << std::string(100000, 'p');
  libtorrent::file_storage fs;
  libtorrent::add_files(fs, dir.File("payload.bin"));
  libtorrent::create_torrent t(fs);
  libtorrent::set_piece_hashes(t, dir.path.string());
  std::vector<char> out;
  libtorrent::bencode(std::back_inserter(out), t.generate());
  return platform::Bytes(out.begin(), out.end());
}

TEST(BitTorrentClientTest, AddsAndDropsTorrents) {
  platform::testing::TempDir dir;
  auto c = Client::Create(TestSettings());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_GT((*c)->ListenPort(), 0);

  auto hash = (*c)->AddTorrent(MakeTorrent(dir), dir.path.string());
  ASSERT_TRUE(hash) << hash.error().Text();
  EXPECT_EQ(hash->size(), 40u);
  EXPECT_TRUE((*c)->Has(*hash));
  auto again = (*c)->AddTorrent(MakeTorrent(dir), dir.path.string());  // already there: the same torrent
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *hash);
  ASSERT_TRUE((*c)->Drop(*hash));
  EXPECT_FALSE((*c)->Has(*hash));

  const std::string ih = "0123456789abcdef0123456789abcdef01234567";
  auto magnet = (*c)->AddMagnet("magnet:?xt=urn:btih:" + ih + "&dn=name", dir.File("m"));
  ASSERT_TRUE(magnet) << magnet.error().Text();
  EXPECT_EQ(*magnet, ih);
  EXPECT_TRUE((*c)->Has(ih));
  EXPECT_TRUE((*c)->Drop(ih));

  struct Bad {
    const char* what;
    platform::Result<std::string> r;
  };
  Bad bad[] = {
      {"not a magnet", (*c)->AddMagnet("http://example.invalid/x", dir.File("m"))},
      {"garbage meta-info", (*c)->AddTorrent(platform::Bytes{'d', '4', ':'}, dir.File("m"))},
      {"empty meta-info", (*c)->AddTorrent(platform::Bytes{}, dir.File("m"))},
  };
  for (auto& b : bad) EXPECT_FALSE(b.r) << b.what;
  EXPECT_FALSE((*c)->Drop(ih));
  EXPECT_FALSE((*c)->Drop("not a hash"));
}

TEST(BitTorrentClientTest, ABusyPortIsAClearFailure) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);
  auto c = Client::Create(TestSettings(port));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find(std::to_string(port)), std::string::npos) << c.error().Text();
  // The child starts afresh: a fork of a process whose earlier tests left threads running can
  // die before it reaches the code under test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(MustCreate(TestSettings(port)), ::testing::ExitedWithCode(1), "cannot listen");
  ::close(fd);
}

}  // namespace
}  // namespace client::p2p
