// The chain module's own process-wide log: the message handlers, begin-block duties and REST
// handlers write to it at numbered levels (0 emergency, 1 alert, 2 critical, 3 error, 4 warning,
// 5 notice, 6 informational, 7 debug). A line less severe than the level set by Init is dropped;
// the node sets level 2, so only critical, alert and emergency lines reach the file.
//
// Until Init runs nothing is written. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace chain::node::blocklog {

// The settings record of the log, as JSON keys "filename", "level", "maxlines", "maxsize",
// "daily", "maxdays", "rotate", "perm", "rotateperm".
struct LoggerConfig {
  std::string FileName;
  int Level = 7;
  int Maxlines = 0;
  int Maxsize = 0;
  bool Daily = false;
  int Maxdays = 0;
  bool Rotate = false;
  std::string Perm;
  std::string RotatePerm;
  bool EnableFuncCallDepth = true;
  int LogFuncCallDepth = 3;

  // Compact JSON of the serialised fields, in order.
  std::string ToJSON() const;
};

// Opens (creates with mode 0600, appends to) the configuration's file, or standard output when
// `console`, and keeps lines up to `level`.
void Init(const LoggerConfig& config, bool console, int level);
// Closes the file; later lines are dropped.
void Close();

void Write(int level, std::string_view text);
inline void Critical(std::string_view t) { Write(2, t); }
inline void Error(std::string_view t) { Write(3, t); }
inline void Warning(std::string_view t) { Write(4, t); }
inline void Informational(std::string_view t) { Write(6, t); }
inline void Debug(std::string_view t) { Write(7, t); }

}  // namespace chain::node::blocklog
