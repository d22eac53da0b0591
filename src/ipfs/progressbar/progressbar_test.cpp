#include "ipfs/progressbar/progressbar.h"

#include <gtest/gtest.h>

#include <thread>

namespace ipfs::progressbar {
namespace {

using namespace std::chrono_literals;

TEST(ProgressBarUnits, Texts) {
  struct Case {
    int64_t n;
    Units unit;
    int width;
    bool perSec;
    std::string want;
  } cases[] = {
      {1023, Units::Bytes, 0, false, "1023 B"},
      {1024, Units::Bytes, 0, false, "1.00 KiB"},
      {1048576, Units::Bytes, 0, false, "1.00 MiB"},
      {int64_t{3} << 30, Units::Bytes, 0, false, "3.00 GiB"},
      {int64_t{1} << 40, Units::Bytes, 0, true, "1.00 TiB/s"},
      {999, Units::BytesDec, 0, false, "999 B"},
      {1000, Units::BytesDec, 0, false, "1.00 KB"},
      {2500000, Units::BytesDec, 0, false, "2.50 MB"},
      {42, Units::Default, 5, false, "   42"},
      {42, Units::Default, 0, true, "42/s"},
      {90'000'000'000, Units::Duration, 0, false, "01m30s"},
      {3600'000'000'000, Units::Duration, 0, false, "60m00s"},
      {86400'000'000'000, Units::Duration, 0, false, "24h00m00s"},
      {90000'000'000'000, Units::Duration, 0, false, "1d60m00s"},
      {93784'000'000'000, Units::Duration, 0, false, "1d2h03m04s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatUnits(c.n, c.unit, c.width, c.perSec), c.want) << c.n;
  }
}

TEST(ProgressBarUnits, DisplayWidth) {
  EXPECT_EQ(DisplayWidth("abc"), 3);
  EXPECT_EQ(DisplayWidth("\xe4\xb8\xad\xe6\x96\x87"), 4);  // two CJK characters
  EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1);                 // e and a combining acute accent
  EXPECT_EQ(DisplayWidth("\033[31mred\033[0m"), 3);
  EXPECT_EQ(DisplayWidth("\033[1;31mx"), 7);  // ";" is not part of a colour sequence here
}

// A bar on a fixed clock and width, drawing into a text.
struct Fixture {
  explicit Fixture(int64_t total, int width = 60) : bar(ProgressBar::New64(total)) {
    bar->Output = &out;
    bar->ManualUpdate = true;
    bar->SetWidth(width);
    bar->Now = [this] { return now; };
  }
  ProgressBar::Clock::time_point now{std::chrono::seconds(1000)};
  cmds::StringWriter out;
  std::unique_ptr<ProgressBar> bar;
};

TEST(ProgressBarDraw, KnownTotal) {
  Fixture f(100, 40);
  f.bar->Start();
  f.bar->Set(50);
  f.now += 10s;
  f.bar->Update();
  // Half done in 10 s: 10 s left. Counters, bar, percentage and time fill exactly 40 columns.
  EXPECT_EQ(f.bar->String(), " 50 / 100 [======>------]  50.00% 00m10s");

  Fixture g(100, 60);
  g.bar->Start();
  g.bar->Set(250);
  g.bar->Update();
  const std::string line = g.bar->String();
  EXPECT_NE(line.find("250.00%"), std::string::npos) << line;
  EXPECT_EQ(line.find('-'), std::string::npos) << line;  // over the total: a full bar
  EXPECT_EQ(DisplayWidth(line), 60);
  EXPECT_EQ(g.out.str(), "\r" + line);
}

TEST(ProgressBarDraw, UnknownTotalMovesAMarker) {
  Fixture f(0, 30);
  f.bar->Start();
  f.bar->Set(3);
  f.bar->Update();
  const std::string a = f.bar->String();
  EXPECT_EQ(a.rfind(" 3 / ? [", 0), 0u) << a;
  EXPECT_EQ(a.find('%'), std::string::npos) << a;  // Start hid the percentage
  f.bar->Set(5);
  f.bar->Update();
  const std::string b = f.bar->String();
  EXPECT_NE(a.find('='), b.find('='));
  EXPECT_EQ(DisplayWidth(b), 30);
}

TEST(ProgressBarDraw, NoTerminalNoBarNoPadding) {
  auto bar = ProgressBar::New64(10);
  cmds::StringWriter out;
  bar->Output = &out;
  bar->ManualUpdate = true;
  bar->TermWidth = [] { return 0; };
  bar->Start();
  bar->Set(5);
  bar->Update();
  EXPECT_EQ(bar->String(), " 5 / 10   50.00%");
}

TEST(ProgressBarDraw, FormatPieces) {
  Fixture f(10, 24);
  f.bar->Format("<#+.>");
  f.bar->Start();
  f.bar->Set(5);
  f.bar->Update();
  EXPECT_EQ(f.bar->String(), " 5 / 10 <##+...>  50.00%");
  f.bar->Format("ab");  // neither five characters nor five NUL-separated pieces
  f.bar->Update();
  EXPECT_EQ(f.bar->String(), " 5 / 10 <##+...>  50.00%");
  f.bar->Format(std::string_view("((\0#\0>\0_\0))", 11));
  f.bar->Update();
  EXPECT_NE(f.bar->String().find("(("), std::string::npos) << f.bar->String();
}

TEST(ProgressBarLifecycle, FinishOnceAndRefresher) {
  Fixture f(10, 30);
  f.bar->Start();
  f.bar->Set(10);
  f.bar->Finish();
  f.bar->Finish();
  EXPECT_TRUE(f.bar->IsFinished());
  // One final line and one line end, whatever the number of calls.
  EXPECT_EQ(std::count(f.out.str().begin(), f.out.str().end(), '\n'), 1);
  EXPECT_NE(f.bar->String().find(" 0s"), std::string::npos) << f.bar->String();
  f.bar->Reset(20);
  EXPECT_EQ(f.bar->Get(), 0);

  // A refreshed bar redraws on its own and its thread ends with the bar.
  auto bar = ProgressBar::New64(100);
  std::atomic<int> lines{0};
  bar->Callback = [&](const std::string&) { ++lines; };
  bar->SetRefreshRate(5ms).SetWidth(40);
  bar->Start();
  for (int i = 0; i < 2000 && lines.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(lines.load(), 3);
  bar.reset();
}

TEST(ProgressBarReaders, CountAndClearLine) {
  cmds::StringWriter out;
  auto src = std::make_shared<platform::http::StringBodyReader>(std::string(10000, 'x'));
  auto br = ProgressBarForReader(out, src, 10000);
  br.bar->ManualUpdate = true;
  auto all = br.reader->ReadAll();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 10000u);
  EXPECT_EQ(br.bar->Get(), 10000);
  EXPECT_EQ(out.str(), std::string(kClearLine));
}

}  // namespace
}  // namespace ipfs::progressbar
