// Figures of the real-chip backends without the hardware. Serial boards
// write to a pseudo-terminal read as fast as it comes; the parallel-port
// boards to the stand-in ppdev library, which stamps each ioctl. The
// library is driven by tests/inpout's driver program, as the program would.
//
//   device_bench [RUNS]
//
// For each backend: sustained register writes per second (3,504 writes in
// one burst, from the first to the last arriving) against the wire's own
// limit; how much longer or shorter a note is where it reaches the device
// than between its key-on and key-off calls; start-up to the window shown
// with that backend, against the emulated card.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_exec.h"
#include "startup_figures.h"

namespace {

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Arrival {
  int addr, val;
  long long ns;
};

// ---- Far ends ----------------------------------------------------------

struct Byte {
  uint8_t b;
  long long ns;
};

class PtyReader {
 public:
  PtyReader() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) std::abort();
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    path_ = name;
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      int idle = 0;
      for (;;) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) {
          if (done_ && ++idle > 20) return;
          continue;
        }
        idle = 0;
        const ssize_t n = read(master_, buf.data(), buf.size());
        const long long now = NowNs();
        for (ssize_t i = 0; i < n; ++i) bytes_.push_back({buf[i], now});
      }
    });
  }
  std::vector<Byte> Stop() {
    done_ = true;
    thread_.join();
    close(master_);
    close(slave_);
    return bytes_;
  }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::vector<Byte> bytes_;
};

// Decoders from the makers' descriptions (see tests/inpout/device_test.cpp
// for the checked ones).
std::vector<Arrival> DecodeOpl2Board(const std::vector<Byte>& in) {
  std::vector<Arrival> out;
  for (size_t i = 0; i + 1 < in.size(); i += 2) out.push_back({in[i].b, in[i + 1].b, in[i + 1].ns});
  return out;
}

std::vector<Arrival> DecodeOpl3Duo(const std::vector<Byte>& in) {
  std::vector<Arrival> out;
  for (size_t i = 0; i + 2 < in.size(); i += 3) {
    const int x1 = in[i].b, x2 = in[i + 1].b, x3 = in[i + 2].b;
    out.push_back({(x1 >> 2 & 3) * 0x100 + ((x1 << 6 & 0xC0) | (x2 >> 1 & 0x3F)),
                   (x2 << 7 & 0x80) | (x3 & 0x7F), in[i + 2].ns});
  }
  return out;
}

// Frames of 12 bytes are register writes (8 payload bytes); the set-up
// frames are shorter.
std::vector<Arrival> DecodeRetroWave(const std::vector<Byte>& in) {
  std::vector<Arrival> out;
  std::vector<int> bits;
  for (const Byte& b : in) {
    if (b.b == 0x00) {
      bits.clear();
    } else if (b.b == 0x02) {
      if (bits.size() >= 64) {
        std::vector<int> p;
        for (size_t i = 0; i + 8 <= bits.size(); i += 8) {
          int v = 0;
          for (int k = 0; k < 8; ++k) v = v << 1 | bits[i + k];
          p.push_back(v);
        }
        if (p[0] == 0x42 && p[2] != 0xFE && p[2] != 0xFF) {
          out.push_back({(p[2] == 0xE5 ? 0x100 : 0) + p[3], p[5], b.ns});
        }
      }
    } else {
      for (int k = 7; k >= 1; --k) bits.push_back(b.b >> k & 1);
    }
  }
  return out;
}

std::vector<Arrival> DecodeLptLog(const std::string& path) {
  std::vector<Arrival> out;
  std::ifstream in(path);
  std::string what;
  int value, data = 0, control = -1, latch = 0;
  long long ns;
  while (in >> what >> value >> ns) {
    if (what == "data") data = value;
    if (what != "control") continue;
    if (control >= 0 && (control & 4) && !(value & 4)) {
      if (value & 1) {
        latch = (value & 8 ? 0 : 0x100) + data;
      } else {
        out.push_back({latch, data, ns});
      }
    }
    control = value;
  }
  return out;
}

// ---- Driving the library ----------------------------------------------

struct Run {
  std::vector<Arrival> arrivals;
  std::vector<long long> on, off;  // as the driver called them
  bool ok = false;
};

struct Backend {
  const char* kind;
  bool parallel;
  std::vector<Arrival> (*decode)(const std::vector<Byte>&);
  double wire_writes_per_s;  // the wire's own limit
  const char* wire;
};

Run Drive(const Backend& b, const std::vector<std::string>& steps) {
  Run run;
  PtyReader* pty = b.parallel ? nullptr : new PtyReader();
  const std::string log = "/tmp/device-bench-" + std::to_string(getpid()) + ".log";
  const std::string fake = "/dev/parport-device-bench";
  const std::string out = "/tmp/device-bench-" + std::to_string(getpid()) + ".out";
  std::vector<std::string> args = {INPOUT_DRIVER, INPOUT_LIBRARY};
  args.insert(args.end(), steps.begin(), steps.end());
  klangvik_test::ChildExec driver(std::move(args));
  driver.Set("KLANGVIK_CHIP", std::string(b.kind) + ":" + (pty ? pty->path() : fake));
  driver.Unset("KLANGVIK_WAV");
  if (b.parallel) {
    driver.Set("LD_PRELOAD", FAKE_PPDEV_LIBRARY);
    driver.Set("FAKE_PPDEV_PATH", fake);
    driver.Set("FAKE_PPDEV_LOG", log);
  }
  driver.Prepare();
  const pid_t pid = fork();
  if (pid == 0) {
    // The reader thread runs: only async-signal-safe calls here.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    driver.Exec();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (pty) {
    run.arrivals = b.decode(pty->Stop());
    delete pty;
  } else {
    run.arrivals = DecodeLptLog(log);
    unlink(log.c_str());
  }
  std::ifstream in(out);
  std::string word;
  long long t;
  while (in >> word) {
    if ((word == "on" || word == "off") && in >> t) (word == "on" ? run.on : run.off).push_back(t);
  }
  unlink(out.c_str());
  return run;
}

struct Stats {
  double median = 0, min = 0, max = 0;
};

Stats Summarise(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.min = v.front();
  s.max = v.back();
  return s;
}

void Print(const std::string& name, const Stats& s, const char* unit,
           const std::string& note = "") {
  std::printf("%s: median %.4g (min %.4g, max %.4g) %s%s\n", name.c_str(), s.median, s.min, s.max,
              unit, note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Backend backends[] = {
      {"opl2board", false, DecodeOpl2Board, 115200 / 20.0, "115200 baud, 2 bytes"},
      {"opl3duo", false, DecodeOpl3Duo, 115200 / 30.0, "115200 baud, 3 bytes"},
      {"retrowave", false, DecodeRetroWave, 2000000 / 120.0, "2000000 baud, 12-byte frame"},
      {"opl2lpt", true, nullptr, 1e9 / (3300 + 23000), "3.3 + 23 us waits"},
  };
  // 12 start-ups: 3,504 writes in one burst.
  const std::vector<std::string> burst(12, "startup");
  std::vector<std::string> notes = {"startup", "sleep:2500"};
  for (int i = 0; i < 10; ++i)
    notes.insert(notes.end(), {"note:1:577:4", "sleep:100", "off:1", "sleep:30"});

  for (const Backend& b : backends) {
    std::vector<double> rate, length_error;
    for (int r = 0; r < runs; ++r) {
      const Run run = Drive(b, burst);
      std::vector<Arrival> a;
      for (const Arrival& x : run.arrivals) {
        if (x.addr < 0x100) a.push_back(x);  // not the OPL2-mode write
      }
      if (!run.ok || a.size() != 12 * 292) {
        std::fprintf(stderr, "%s: %zu writes arrived, expected %d\n", b.kind, a.size(), 12 * 292);
        return 1;
      }
      rate.push_back((a.size() - 1) / ((a.back().ns - a.front().ns) * 1e-9));
      // Notes, each compared with the time between its two calls.
      const Run n = Drive(b, notes);
      std::vector<long long> on, off;
      for (const Arrival& x : n.arrivals) {
        if (x.addr == 0xB0 && x.val & 0x20) on.push_back(x.ns);
        if (x.addr == 0xB0 && x.val == 0 && !on.empty()) off.push_back(x.ns);
      }
      if (on.size() != n.on.size() || off.size() != n.off.size()) {
        std::fprintf(stderr, "%s: notes lost\n", b.kind);
        return 1;
      }
      for (size_t i = 0; i < on.size(); ++i) {
        length_error.push_back(((off[i] - on[i]) - (n.off[i] - n.on[i])) * 1e-6);
      }
    }
    char wire[96];
    std::snprintf(wire, sizeof wire, " (wire limit %.0f/s: %s)", b.wire_writes_per_s, b.wire);
    Print(std::string("sustained writes, ") + b.kind, Summarise(rate), "writes/s", wire);
    Print(std::string("note length at the device minus as written, ") + b.kind,
          Summarise(length_error), "ms");
  }

  // Start-up to the window: each backend against the emulated card. The
  // serial board's port is a pseudo-terminal that is read throughout.
  struct StartupCase {
    const char* name;
    bool pty, parallel;
  };
  for (const StartupCase c :
       {StartupCase{"emulated", false, false}, StartupCase{"opl2board", true, false},
        StartupCase{"opl2lpt", false, true}}) {
    PtyReader* pty = c.pty ? new PtyReader() : nullptr;
    if (c.pty) {
      setenv("KLANGVIK_CHIP", (std::string(c.name) + ":" + pty->path()).c_str(), 1);
    } else if (c.parallel) {
      setenv("KLANGVIK_CHIP", "opl2lpt:/dev/parport-device-bench", 1);
      setenv("LD_PRELOAD", FAKE_PPDEV_LIBRARY, 1);
      setenv("FAKE_PPDEV_PATH", "/dev/parport-device-bench", 1);
    } else {
      unsetenv("KLANGVIK_CHIP");
    }
    startup_bench::Options o;
    o.program = KLANGVIK_PROGRAM;
    o.bare = BARE_WINDOW_PROGRAM;
    o.libDir = INPOUT_LIBRARY_DIR;
    o.runs = runs * 2 + 1;
    const startup_bench::StartupFigures f = startup_bench::RunStartupFigures(o);
    unsetenv("LD_PRELOAD");
    if (pty) {
      pty->Stop();
      delete pty;
    }
    if (!f.ok) {
      std::fprintf(stderr, "start-up with %s: the window never showed\n", c.name);
      return 1;
    }
    Print(std::string("start-up to window shown, ") + c.name,
          {f.program.median, f.program.min, f.program.max}, "ms");
    Print(std::string("start-up ratio to a bare Qt window, ") + c.name,
          {f.ratio.median, f.ratio.min, f.ratio.max}, "x");
  }
  return 0;
}
