// Network namespaces for multi-process tests: a Mesh is N namespaces ("hosts"), each with one
// link "eth0" whose other end sits on a bridge of the Mesh's own, so the hosts reach each other
// as separate machines on one switch would, on the same fixed ports if they like. Each host has
// the address 10.99.0.<k+1>/24 (k from 0) and its loopback up; the bridge has no address, so
// nothing in the root namespace routes to the hosts and no two meshes see each other.
//
// Names are unique per test process and per Mesh (prefix, "_", process id in base 36, a counter), so
// test binaries running side by side never collide. The prefix is "zt", or the first four
// characters of ZULN_NETNS_PREFIX when it is set. The destructor kills every process left in
// the Mesh's namespaces and removes the namespaces and the bridge, also after a failed check;
// a Mesh left behind by a test process that was killed is removed by the next Make with the
// same prefix.
//
// Needs root and iproute2's `ip netns`; Unavailable() says why not, for GTEST_SKIP. One thread
// uses a Mesh at a time.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace netns {

namespace detail {

inline std::pair<std::string, int> Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = ::pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

inline std::string Base36(unsigned long v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return s;
}

inline std::string Prefix() {
  const char* p = std::getenv("ZULN_NETNS_PREFIX");
  std::string s = p != nullptr && *p != '\0' ? std::string(p) : std::string("zt");
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
  }
  if (out.empty()) out = "zt";
  return out.substr(0, 4);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Kills every process in a namespace and removes it.
inline void RemoveNamespace(const std::string& ns) {
  for (const std::string& pid : Lines(Run("ip netns pids " + ns).first)) {
    const long p = std::atol(pid.c_str());
    if (p > 1) ::kill(static_cast<pid_t>(p), SIGKILL);
  }
  Run("ip netns del " + ns);
}

// Ends the prefix in a mesh id. Prefixes are letters and digits only, so a prefix that starts
// like another ("zt" and "ztx1") never reads the other's ids as its own.
inline constexpr char kSeparator = '_';

// Whether a mesh id (prefix, separator, process id in base 36, two counter digits) belongs to
// a process that is gone.
inline bool Stale(const std::string& id, const std::string& prefix) {
  const std::string head = prefix + kSeparator;
  if (id.size() < head.size() + 3 || id.compare(0, head.size(), head) != 0) return false;
  const std::string pid36 = id.substr(head.size(), id.size() - head.size() - 2);
  char* end = nullptr;
  const long pid = std::strtol(pid36.c_str(), &end, 36);
  if (end == nullptr || *end != '\0' || pid <= 1) return false;
  return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Where a delay line on the host of namespace `ns` keeps its programs' sockets and pid files.
inline std::filesystem::path DelayDir(const std::string& ns) {
  return std::filesystem::temp_directory_path() / ("delay-" + ns);
}

// Ends the programs of the delay line whose files are in `dir`: vde_switch, and the session
// of the shell that runs wirefilter. A pid is signalled only while it is still that program.
inline void EndDelayPrograms(const std::filesystem::path& dir) {
  for (const auto& [file, comm] : {std::pair{"wf.pid", "sh"}, std::pair{"sw.pid", "vde_switch"}}) {
    std::ifstream in(dir / file);
    long pid = 0;
    if (!(in >> pid) || pid <= 1) continue;
    std::ifstream c("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(c, name) || name != comm) continue;
    ::kill(static_cast<pid_t>(file[0] == 'w' ? -pid : pid), SIGTERM);
  }
}

// Removes what killed test processes of this prefix left behind: namespaces, bridges, and the
// delay lines' programs, bridges and taps (named after their host's namespace).
inline void RemoveStale(const std::string& prefix) {
  // The delay lines' programs first: the taps they hold go with them.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("delay-", 0) != 0) continue;
    const std::string ns = name.substr(6);
    const size_t dash = ns.rfind('-');
    if (dash == std::string::npos || !Stale(ns.substr(0, dash), prefix)) continue;
    EndDelayPrograms(e.path());
    std::filesystem::remove_all(e.path(), ec);
  }
  for (const std::string& line : Lines(Run("ip netns list").first)) {
    const std::string ns = line.substr(0, line.find(' '));
    const size_t dash = ns.rfind('-');
    if (dash != std::string::npos && Stale(ns.substr(0, dash), prefix)) RemoveNamespace(ns);
  }
  for (const std::string& line : Lines(Run("ip -o link show").first)) {
    // "7: name: <...>" or "7: name@peer: <...>"; a delay line's links are "<namespace>r|a|b".
    const size_t a = line.find(": ");
    const size_t b = line.find_first_of(":@", a + 2);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string name = line.substr(a + 2, b - a - 2);
    const size_t dash = name.rfind('-');
    if (dash != std::string::npos && Stale(name.substr(0, dash), prefix)) Run("ip link del " + name);
  }
  for (const std::string& line : Lines(Run("ip -o link show type bridge").first)) {
    // "7: name: <...>"
    const size_t a = line.find(": ");
    const size_t b = line.find(':', a + 2);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string name = line.substr(a + 2, b - a - 2);
    if (name.size() > 1 && name.back() == 'b' && Stale(name.substr(0, name.size() - 1), prefix)) {
      Run("ip link del " + name);
    }
  }
}

}  // namespace detail

// Why a Mesh cannot be made here, or "" when it can.
inline std::string Unavailable() {
  if (::geteuid() != 0) return "network namespaces need root (run the test as root, as CI does)";
  if (detail::Run("ip netns list").second != 0) return "`ip netns` is not available (install iproute2)";
  return "";
}

class Mesh {
 public:
  // n hosts (at most 200) on one bridge; null and the reason in *error when it cannot be made.
  static std::unique_ptr<Mesh> Make(size_t n, std::string* error) {
    static std::atomic<unsigned> counter{0};
    const std::string prefix = detail::Prefix();
    detail::RemoveStale(prefix);
    std::string cnt = detail::Base36(counter++ % 1296);
    if (cnt.size() < 2) cnt.insert(cnt.begin(), '0');
    std::unique_ptr<Mesh> m(new Mesh);
    m->id_ = prefix + detail::kSeparator + detail::Base36(static_cast<unsigned long>(::getpid())) + cnt;
    m->bridge_ = m->id_ + "b";
    auto fail = [&](const std::string& what, const std::string& out) {
      if (error != nullptr) *error = what + ": " + out;
      return nullptr;
    };
    if (n == 0 || n > 200) return fail("mesh size", std::to_string(n));
    if (auto [out, rc] = detail::Run("ip link add " + m->bridge_ + " type bridge && ip link set " + m->bridge_ + " up");
        rc != 0) {
      return fail("making the bridge " + m->bridge_, out);
    }
    m->bridgeMade_ = true;
    for (size_t k = 0; k < n; ++k) {
      const std::string ns = m->id_ + "-" + std::to_string(k);
      const std::string link = m->id_ + "v" + std::to_string(k);
      const std::string addr = "10.99.0." + std::to_string(k + 1);
      if (auto [out, rc] = detail::Run("ip netns add " + ns); rc != 0) return fail("making the namespace " + ns, out);
      m->hosts_.push_back({ns, addr, link});
      const std::string cmd = "ip link add " + link + " type veth peer name " + link + "p && ip link set " + link +
                              "p netns " + ns + " && ip -n " + ns + " link set " + link + "p name eth0 && ip -n " +
                              ns + " addr add " + addr + "/24 dev eth0 && ip -n " + ns + " link set eth0 up && ip -n " +
                              ns + " link set lo up && ip link set " + link + " master " + m->bridge_ +
                              " && ip link set " + link + " up";
      if (auto [out, rc] = detail::Run(cmd); rc != 0) return fail("linking " + ns + " to the bridge", out);
    }
    return m;
  }

  ~Mesh() {
    for (const Host& h : hosts_) {
      detail::RemoveNamespace(h.ns);
      // Gone with the namespace once its end was moved in; a step failing before that leaves
      // the pair in the root namespace. An error here means it is gone already.
      detail::Run("ip link del " + h.link);
    }
    if (bridgeMade_) detail::Run("ip link del " + bridge_);
  }
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  size_t Size() const { return hosts_.size(); }
  // The namespace's name, for `ip netns exec` and `ip -n`.
  const std::string& Name(size_t k) const { return hosts_.at(k).ns; }
  // Host k's IPv4 address (10.99.0.<k+1>).
  const std::string& Addr(size_t k) const { return hosts_.at(k).addr; }
  // The bridge, and host k's end of its link on it (in the root namespace): where a test puts
  // something between host k and the others.
  const std::string& Bridge() const { return bridge_; }
  const std::string& HostLink(size_t k) const { return hosts_.at(k).link; }

  // Runs a shell command inside host k: its output (standard output and error) and exit status
  // (-1 when it did not exit normally).
  std::pair<std::string, int> Shell(size_t k, const std::string& cmd) const {
    std::string q = "'";
    for (char c : cmd) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    q += "'";
    return detail::Run("ip netns exec " + Name(k) + " sh -c " + q);
  }

  // Starts `argv` (argv[0] a path) inside host k in a process group of its own, with `env`
  // ("NAME=value") added to this process's environment, standard output and error into the
  // two files and the working folder `cwd` (unchanged when empty). The child's id, or -1. The
  // caller waits for it; what is still running when the Mesh goes is killed.
  pid_t Spawn(size_t k, const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::filesystem::path& out, const std::filesystem::path& err,
              const std::filesystem::path& cwd = {}) const {
    if (argv.empty()) return -1;
    const std::string nsPath = "/var/run/netns/" + Name(k);
    // Everything the child needs is built here: after a fork of a threaded process the child
    // may only make async-signal-safe calls, and allocating is not one.
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string cur(*e);
      const std::string name = cur.substr(0, cur.find('='));
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
        return x.compare(0, name.size() + 1, name + "=") == 0;
      });
      if (!replaced) envs.push_back(cur);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    std::vector<char*> args;
    for (std::string& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string outPath = out.string(), errPath = err.string(), cwdPath = cwd.string();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The child: only calls that are safe after a fork of a threaded process, then exec.
    ::setpgid(0, 0);
    const int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(122);
    if (!cwdPath.empty() && ::chdir(cwdPath.c_str()) != 0) _exit(120);
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) _exit(123);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(args[0], args.data(), envp.data());
    _exit(121);
  }

 private:
  struct Host {
    std::string ns, addr, link;
  };
  Mesh() = default;

  std::string id_, bridge_;
  bool bridgeMade_ = false;
  std::vector<Host> hosts_;
};

// A delay of a fixed time each way on one host's link (the kernel may lack netem): the link
// leaves the mesh's bridge for a bridge of its own with a tap, and a vde hub joins that tap,
// through wirefilter, to a second tap on the mesh's bridge. The destructor ends both programs
// and puts the link back on the mesh's bridge. Needs vde2 (vde_switch, wirefilter);
// Unavailable() says why not.
class DelayLine {
 public:
  static std::string Unavailable() {
    if (detail::Run("command -v vde_switch && command -v wirefilter").second != 0) {
      return "vde_switch and wirefilter are not installed (Debian's vde2)";
    }
    return "";
  }

  // `ms` each way on host k's link; null and the reason in *error when it cannot be made.
  static std::unique_ptr<DelayLine> Make(const Mesh& m, size_t k, int ms, std::string* error) {
    std::unique_ptr<DelayLine> d(new DelayLine);
    d->bridge_ = m.Bridge();
    d->link_ = m.HostLink(k);
    // Named after the host's namespace, so that the sweep of a later test finds what a killed
    // one left behind.
    const std::string& ns = m.Name(k);
    d->own_ = ns + "r";
    d->tapA_ = ns + "a";
    d->tapB_ = ns + "b";
    d->dir_ = detail::DelayDir(ns);
    std::filesystem::remove_all(d->dir_);
    std::filesystem::create_directories(d->dir_);
    const std::string dir = d->dir_.string();
    auto fail = [&](const std::string& what, const std::string& out) {
      if (error != nullptr) *error = what + ": " + out;
      return nullptr;
    };
    if (auto [out, rc] = detail::Run("{ ip link add " + d->own_ + " type bridge && ip link set " + d->own_ + " up; }");
        rc != 0) {
      return fail("making the bridge " + d->own_, out);
    }
    if (auto [out, rc] = detail::Run("vde_switch --daemon --hub --tap " + d->tapA_ + " --sock " + dir +
                                     "/sw --pidfile " + dir + "/sw.pid </dev/null >" + dir + "/sw.log");
        rc != 0) {
      return fail("starting vde_switch", out);
    }
    // wirefilter gives up at once when the switch's control socket is not there yet.
    for (int i = 0; i < 300 && !std::filesystem::exists(d->dir_ / "sw" / "ctl"); ++i) ::usleep(100000);
    if (!std::filesystem::exists(d->dir_ / "sw" / "ctl")) {
      return fail("starting vde_switch", "no control socket in " + dir + "/sw after 30 s");
    }
    // The shell leads a session of its own, so the pipe's programs end with its group.
    if (auto [out, rc] = detail::Run("setsid -f sh -c 'echo $$ >" + dir + "/wf.pid; sleep infinity | wirefilter -v " +
                                     dir + "/sw:tap://" + d->tapB_ + " -d " + std::to_string(ms) +
                                     "' </dev/null >" + dir + "/wf.log 2>&1");
        rc != 0) {
      return fail("starting wirefilter", out);
    }
    for (int i = 0; i < 300 && detail::Run("ip link show " + d->tapB_).second != 0; ++i) ::usleep(100000);
    const std::string cmd = "{ ip link set " + d->link_ + " nomaster && ip link set " + d->link_ + " master " +
                            d->own_ + " && ip link set " + d->tapA_ + " master " + d->own_ + " && ip link set " +
                            d->tapA_ + " up && ip link set " + d->tapB_ + " master " + d->bridge_ +
                            " && ip link set " + d->tapB_ + " up; }";
    if (auto [out, rc] = detail::Run(cmd); rc != 0) return fail("putting the delay on " + d->link_, out);
    return d;
  }

  ~DelayLine() {
    detail::EndDelayPrograms(dir_);
    // Braced, so that the error of a step whose link has gone already is captured too.
    detail::Run("{ ip link set " + link_ + " nomaster; ip link set " + link_ + " master " + bridge_ +
                "; ip link del " + own_ + "; ip link del " + tapA_ + "; ip link del " + tapB_ + "; }");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

 private:
  DelayLine() = default;
  std::string bridge_, link_, own_, tapA_, tapB_;
  std::filesystem::path dir_;
};

}  // namespace netns
