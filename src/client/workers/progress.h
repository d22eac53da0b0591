// The progress figures of a running task and how they reach the table and the front-end.
//
// `Meter` turns byte counts into the row's figures: process in per mille of the total (capped
// at 1000; 0 while the total is unknown), speed_byte as bytes per second over the last
// interval, left_time as the seconds the rest takes at that speed (0 while the speed is 0).
// `Reporter` writes the row through `UpdateTask` and pushes a copy to the progress queue, at
// most about once a second unless told to write now. Used by one worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "client/task/engine.h"

namespace client::workers {

struct Figures {
  int64_t process = 0;
  int64_t speed = 0;
  int64_t left = 0;
};

// process ‰ = now × 1000 ÷ total without overflow, 1000 at most, 0 for a total ≤ 0.
int64_t PerMille(int64_t now, int64_t total);
// The figures for `now` of `total`, with `delta` bytes moved in `elapsed`.
Figures Measure(int64_t now, int64_t total, int64_t delta, std::chrono::milliseconds elapsed);

class Reporter {
 public:
  using Clock = std::chrono::steady_clock;
  Reporter(task::RunningTask& t, const util::plog::Logger& log);

  // Records that `now` bytes of the total are done; writes when a second has passed since the
  // last write (or `force`).
  void Bytes(int64_t now, bool force = false);
  // Writes the row as it is (status and message included) and pushes it.
  void Write();
  // Ends the task: status −1 with `msg`, logged with the task's id.
  void Fail(const std::string& msg);
  // Ends the task: status 5, process 1000, left_time 0.
  void Done();
  // The pause came: status 4 when the task was stopped by itself, the status unchanged when the
  // whole engine stops (the task is reloaded at the next start); the figures so far are written.
  void Paused();

  task::Task& Row() { return t_.row; }

 private:
  task::RunningTask& t_;
  const util::plog::Logger& log_;
  Clock::time_point last_;
  int64_t lastBytes_ = 0;
};

}  // namespace client::workers
