#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/case_fold.h"
#include "platform/path.h"
#include "platform/proc_net_tcp.h"
#include "platform/system.h"

extern char** environ;

namespace brantel {

PathStyle nativePathStyle() { return PathStyle::kPosix; }

void secureRandom(void* buf, size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "secure random source failed: %s\n", strerror(errno));
      std::abort();
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

LocalTime localTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  localtime_r(&t, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
  return lt;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void setEnv(const char* name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

std::string hostName() {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return {};
  name[sizeof name - 1] = 0;
  return name;
}

std::string userConfigDir() {
  std::string xdg = getEnv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = getEnv("HOME");
  if (home.empty()) {
    // The account's own home folder, as the passwd database names it for
    // the real user; never the working folder.
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home.empty() || home[0] != '/') return {};
  return home + "/.config";
}

namespace {

// The soft limit of open files that the process started with, for the
// programs it starts; 0 while raiseOpenFileLimit() has not changed it.
std::atomic<rlim_t> startLimit{0};

}  // namespace

size_t raiseOpenFileLimit() {
  rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      startLimit.store(r.rlim_cur);
      r = raised;
    }
  }
  return r.rlim_cur == RLIM_INFINITY ? 0 : static_cast<size_t>(r.rlim_cur);
}

void restrictSearchPaths() {}

Status openBrowser(const std::string& url) {
  // xdg-open is found on PATH and started directly, never through a shell.
  pid_t pid;
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Sockets, the data folder's lock and every other descriptor stay here,
  // also those opened without close-on-exec by other threads meanwhile.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The launcher, and the browser it may start, take the signals that end a
  // program as usual: this process's threads keep them blocked for the one
  // that waits for them (routeStopSignals).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int err = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Status::Error("exec: \"xdg-open\": " + std::string(strerror(err)));
  // The browser it may start gets the usual limit back, as programs that
  // use select() need; the raised one is this process's own.
  if (rlim_t start = startLimit.load(); start != 0) {
    rlimit r;
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &r) == 0) {
      r.rlim_cur = start;
      ::prlimit(pid, RLIMIT_NOFILE, &r, nullptr);
    }
  }
  // Reap the launcher in the background; its outcome is not waited for.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Status();
}

bool systemNamesEqual(std::string_view a, std::string_view b) { return equalIgnoringCase(a, b); }

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

std::string userName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  std::string out = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    out = std::string("user ") + found->pw_name + " (" + out + ")";
  }
  return out;
}

bool readWhole(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return !in.bad();
}

}  // namespace

PortListener portListener(int port) {
  // The tables of this process's network namespace; the listening socket's
  // uid is that of the process that created it. Any socket of another uid
  // that takes the port's connections makes the port another's.
  std::vector<uint32_t> uids;
  bool readAny = false;
  for (const auto& [path, ipv6] : {std::pair{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}}) {
    std::string table;
    if (!readWhole(path, &table)) continue;
    readAny = true;
    for (uint32_t uid : loopbackListenerUids(table, ipv6, port)) uids.push_back(uid);
  }
  PortListener out;
  if (!readAny) {
    out.holder = PortHolder::kUnknown;
    out.detail = "the system's table of listening sockets (/proc/net/tcp) cannot be read";
    return out;
  }
  if (uids.empty()) return out;
  const uid_t me = ::geteuid();
  out.holder = PortHolder::kUser;
  for (uint32_t uid : uids) {
    if (uid != me) {
      out.holder = PortHolder::kOther;
      out.detail = "its listener belongs to " + userName(uid);
      break;
    }
  }
  return out;
}

Status pathOwnership(const std::string& path, bool followLinks, PathOwnership* out) {
  *out = PathOwnership();
  struct stat st;
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT) return Status();
    return Status::Error(std::string(followLinks ? "stat " : "lstat ") + path + ": " +
                         strerror(errno));
  }
  out->exists = true;
  out->isLink = S_ISLNK(st.st_mode);
  out->ownedByUser = st.st_uid == ::geteuid();
  out->writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  out->owner = userName(st.st_uid);
  return Status();
}

void routeStopSignals(std::function<void()> onStop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Threads inherit the mask: only the thread below ever takes these.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onStop = std::move(onStop)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Every further signal lands here too and only repeats the request,
      // which the receiver takes once: the shutdown in progress goes on.
      onStop();
    }
  }).detach();
}

Status absolutePath(const std::string& p, std::string* out) {
  if (isAbsolutePath(p)) {
    *out = cleanPath(p);
    return Status();
  }
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Status::Error(std::string("getwd: ") + strerror(errno));
  }
  *out = joinPath(buf, p);
  return Status();
}

}  // namespace brantel
