// The card as the program's bus sees it: status register, timers, port
// decoding, and how it reports what it cannot do.
#include <gtest/gtest.h>
#include <sys/io.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "keyed_lines.h"
#include "outputs/outputs.h"
#include "signal_analysis.h"
#include "subprocess.h"

namespace klangvik_test {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

Env RecordTo(const std::string& wav) { return {{"KLANGVIK_WAV", wav}}; }

std::vector<int> StatusValues(const RunResult& r) {
  std::vector<int> v;
  for (const auto& row : r.Values("status")) v.push_back(static_cast<int>(row.at(0)));
  return v;
}

const std::vector<std::string> kDetection = {"w:4:0x60", "w:4:0x80",  "status", "w:2:0xFF",
                                             "w:4:0x21", "sleep:0.2", "status", "w:4:0x60",
                                             "w:4:0x80", "status"};

void ExpectDetected(const RunResult& r) {
  const std::vector<int> s = StatusValues(r);
  ASSERT_EQ(s.size(), 3u) << r.out;
  EXPECT_EQ(s[0] & 0xE0, 0x00);
  EXPECT_EQ(s[1] & 0xE0, 0xC0);
  EXPECT_EQ(s[2] & 0xE0, 0x00);
}

TEST(Detection, UsualRoutineFindsTheChip) {
  const std::string wav = TempPath("detect.wav");
  const RunResult r = RunDriver(kDetection, RecordTo(wav));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectDetected(r);
  EXPECT_EQ(r.err, "");
  unlink(wav.c_str());
}

// Each case: a script whose last step is "status", and which flag bits
// (0xE0) it must show. The timer-1 period is 80 us per step, timer 2's is
// 320 us; the sleeps are far longer, so only a timer that should not have
// fired could make a difference.
struct TimerCase {
  const char* name;
  std::vector<std::string> steps;
  int flags;
};

class Timers : public testing::TestWithParam<TimerCase> {};

TEST_P(Timers, StatusFlags) {
  const std::string wav = TempPath("timer.wav");
  const RunResult r = RunDriver(GetParam().steps, RecordTo(wav));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<int> s = StatusValues(r);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back() & 0xE0, GetParam().flags) << "status " << s.back();
  EXPECT_EQ(s.back() & 0x1F, 0x00) << "the default core's OPL3 shows its low bits clear";
  unlink(wav.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Card, Timers,
    testing::Values(
        TimerCase{"NothingStarted", {"w:4:0x80", "sleep:30", "status"}, 0x00},
        TimerCase{"Timer2Overflows", {"w:3:0xF0", "w:4:0x02", "sleep:30", "status"}, 0xA0},
        TimerCase{"BothOverflow", {"w:2:0xF0", "w:3:0xF0", "w:4:0x03", "sleep:30", "status"}, 0xE0},
        TimerCase{"Timer1Masked", {"w:2:0xFF", "w:4:0x41", "sleep:5", "status"}, 0x00},
        TimerCase{"Timer2Masked", {"w:3:0xFF", "w:4:0x22", "sleep:5", "status"}, 0x00},
        TimerCase{"MaskingClearsSetFlag",
                  {"w:2:0xFF", "w:4:0x01", "sleep:5", "w:4:0x41", "status"},
                  0x00},
        TimerCase{"StoppedTimerStaysClear",
                  {"w:2:0xFF", "w:4:0x01", "sleep:5", "w:4:0x00", "w:4:0x80", "sleep:5", "status"},
                  0x00},
        TimerCase{"StoppedTimerKeepsItsFlag",
                  {"w:2:0xFF", "w:4:0x01", "sleep:5", "w:4:0x00", "status"},
                  0xC0},
        TimerCase{"RunningTimerSetsFlagAgainAfterReset",
                  {"w:2:0xFF", "w:4:0x01", "sleep:5", "w:4:0x80", "sleep:5", "status"},
                  0xC0},
        TimerCase{"IrqResetIgnoresOtherBits",
                  {"w:2:0xFF", "w:4:0x01", "sleep:5", "w:4:0x00", "w:4:0x83", "sleep:5", "status"},
                  0x00},
        TimerCase{
            "OtherPortIsNotTheDataPort",
            {"w:2:0xFF", "out:0x388:4", "out:0x38A:0x21", "out:0x1389:0x21", "sleep:5", "status"},
            0x00}),
    [](const auto& info) { return std::string(info.param.name); });

// A flag that is reset while its timer still runs comes back one period
// later; whether status read right after the reset sees it depends on the
// timing, so here the timing is checked against the library's answer.
TEST(TimerTiming, Timer2FlagFollowsElapsedTime) {
  const std::string wav = TempPath("t2.wav");
  // Preset 0: 256 steps of 320 us = 81.92 ms until the overflow.
  const RunResult r =
      RunDriver({"w:3:0", "status", "w:4:0x02", "status", "sleep:100", "status"}, RecordTo(wav));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rows = r.Values("status");
  ASSERT_EQ(rows.size(), 3u);
  const long long started_before = rows[0][2], started_after = rows[1][1];
  constexpr long long kPeriodNs = 256LL * 320'000;
  for (int i : {1, 2}) {
    const int flag = static_cast<int>(rows[i][0]) & 0xA0;
    if (rows[i][2] - started_before < kPeriodNs) {
      EXPECT_EQ(flag, 0) << "read " << i << " came before the overflow";
    } else if (rows[i][1] - started_after > kPeriodNs) {
      EXPECT_EQ(flag, 0xA0) << "read " << i << " came after the overflow";
    }
  }
  unlink(wav.c_str());
}

struct PortCase {
  const char* name;
  int port;
};

class UnknownPorts : public testing::TestWithParam<PortCase> {};

TEST_P(UnknownPorts, ReadAsOpenBus) {
  const std::string wav = TempPath("ports.wav");
  const RunResult r = RunDriver({"in:" + std::to_string(GetParam().port)}, RecordTo(wav));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rows = r.Values("in");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], 0x00FF);
  unlink(wav.c_str());
}

INSTANTIATE_TEST_SUITE_P(Card, UnknownPorts,
                         testing::Values(PortCase{"Zero", 0}, PortCase{"Sb220", 0x220},
                                         PortCase{"Below", 0x387}, PortCase{"DataPort", 0x389},
                                         PortCase{"Above", 0x38C}, PortCase{"Alias", 0x1388},
                                         PortCase{"Top", 0xFFFF}),
                         [](const auto& info) { return std::string(info.param.name); });

// A port the card does not answer is said once on stderr, however many the
// program touches; reads still give 0xFF.
TEST(UnknownPorts, SaidOnce) {
  const std::string wav = TempPath("ports.wav");
  const RunResult r =
      RunDriver({"in:0x378", "out:0x378:1", "in:0x220", "out:0x2FF:0"}, RecordTo(wav));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& row : r.Values("in")) EXPECT_EQ(row[1], 0xFF);
  const auto lines = r.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  for (const char* word : {"0x378", "not on the card", "0x388-0x38B", "0xFF"}) {
    EXPECT_NE(lines[0].find(word), std::string::npos) << word << ": " << lines[0];
  }
  unlink(wav.c_str());
}

// The detection routine through other ports: the data port at 0x389 or
// 0x38B (A1 only matters on address writes), the second register set
// (whose registers 2 and 4 are no timers), a Sound Blaster's FM ports with
// KLANGVIK_FM_BASE, and without it.
struct PortMapCase {
  const char* name;
  Env env;
  int address, data, status;
  int first, last;  // status & 0xE0 before and after the timer ran
};

class PortMapping : public testing::TestWithParam<PortMapCase> {};

TEST_P(PortMapping, DetectionThroughThesePorts) {
  const PortMapCase& c = GetParam();
  const auto out = [](int port, int v) {
    return "out:" + std::to_string(port) + ":" + std::to_string(v);
  };
  const std::string a = std::to_string(c.address), in = "in:" + std::to_string(c.status);
  const std::vector<std::string> steps = {out(c.address, 4),
                                          out(c.data, 0x60),
                                          out(c.address, 4),
                                          out(c.data, 0x80),
                                          in,
                                          out(c.address, 2),
                                          out(c.data, 0xFF),
                                          out(c.address, 4),
                                          out(c.data, 0x21),
                                          "sleep:1",
                                          in,
                                          out(0x388, 4),
                                          out(0x389, 0x60)};
  const std::string wav = TempPath("map.wav");
  Env env = RecordTo(wav);
  env.insert(c.env.begin(), c.env.end());
  const RunResult r = RunDriver(steps, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rows = r.Values("in");
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0][1] & 0xE0, c.first);
  EXPECT_EQ(rows[1][1] & 0xE0, c.last);
  unlink(wav.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Card, PortMapping,
    testing::Values(
        PortMapCase{"Adlib", {}, 0x388, 0x389, 0x388, 0x00, 0xC0},
        PortMapCase{"DataAt38B", {}, 0x388, 0x38B, 0x388, 0x00, 0xC0},
        PortMapCase{"SecondSetHasNoTimers", {}, 0x38A, 0x38B, 0x388, 0x00, 0x00},
        PortMapCase{"Sb220", {{"KLANGVIK_FM_BASE", "0x220"}}, 0x220, 0x221, 0x220, 0x00, 0xC0},
        PortMapCase{"Sb220Both", {{"KLANGVIK_FM_BASE", "0x220"}}, 0x228, 0x229, 0x228, 0x00, 0xC0},
        PortMapCase{
            "Sb240SecondSet", {{"KLANGVIK_FM_BASE", "0x240"}}, 0x242, 0x243, 0x240, 0x00, 0x00},
        PortMapCase{
            "AdlibBesideSb", {{"KLANGVIK_FM_BASE", "0x220"}}, 0x388, 0x389, 0x228, 0x00, 0xC0},
        PortMapCase{"Sb220Unset", {}, 0x220, 0x221, 0x220, 0xE0, 0xE0},
        PortMapCase{
            "Sb220ElsewhereSet", {{"KLANGVIK_FM_BASE", "0x240"}}, 0x220, 0x221, 0x220, 0xE0, 0xE0}),
    [](const auto& info) { return std::string(info.param.name); });

// KlangvikOpenCard: a refusal is its one line and 0, and the process goes
// on; asked again it tries again; a first Inp32 after it still ends the
// process as a refusal always does. An accepted card answers at once.
TEST(OpenCard, RefusedReturnsAndTheProcessGoesOn) {
  const RunResult refused = RunDriver({"open", "open", "in:0x388"}, {{"KLANGVIK_CHIP", "opl9"}});
  EXPECT_FALSE(refused.signaled);
  const auto opens = refused.Values("open");
  ASSERT_EQ(opens.size(), 2u) << refused.out << refused.err;
  EXPECT_EQ(opens[0][0], 0);
  EXPECT_EQ(opens[1][0], 0);
  EXPECT_EQ(refused.exit_code, 1) << "the first Inp32 after the refusal";
  EXPECT_TRUE(refused.Values("in").empty());
  const auto lines = refused.ErrLines();
  ASSERT_EQ(lines.size(), 3u) << refused.err;
  for (const std::string& l : lines)
    EXPECT_NE(l.find("KLANGVIK_CHIP=\"opl9\" is not known"), std::string::npos) << l;

  const std::string wav = TempPath("open.wav");
  const RunResult opened = RunDriver({"open", "open", "status"}, RecordTo(wav));
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  const auto ok = opened.Values("open");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0][0], 1);
  EXPECT_EQ(ok[1][0], 1);
  EXPECT_EQ(StatusValues(opened).at(0), 0x00);
  EXPECT_EQ(opened.err, "");
  unlink(wav.c_str());
}

// Requests the library cannot honour end the process at the first access,
// with one line on stderr and nothing done before.
struct RefusalCase {
  const char* name;
  Env env;
  std::vector<std::string> must_mention;
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, OneLineAndNonZeroExit) {
  const RefusalCase& c = GetParam();
  const RunResult r = RunDriver({"startup", "sleep:50"}, c.env);
  EXPECT_FALSE(r.signaled) << "signal " << r.signal;
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out.find("first-access-returned"), std::string::npos) << "the first Out32 returned";
  const auto lines = r.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  for (const std::string& word : c.must_mention) {
    EXPECT_NE(lines[0].find(word), std::string::npos) << "missing \"" << word << "\": " << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Card, Refusals,
    testing::Values(
        RefusalCase{"UnknownChip",
                    {{"KLANGVIK_CHIP", "opl9"}},
                    {"KLANGVIK_CHIP", "opl9", "emulated", "ports"}},
        RefusalCase{"WavInMissingFolder",
                    {{"KLANGVIK_WAV", "/nonexistent-klangvik-dir/take.wav"}},
                    {"/nonexistent-klangvik-dir/take.wav", "No such file"}},
        RefusalCase{
            "WavNotWritable", {{"KLANGVIK_WAV", "/proc/klangvik.wav"}}, {"/proc/klangvik.wav"}},
        RefusalCase{
            "UnknownCore", {{"KLANGVIK_OPL_CORE", "opl9"}}, {"KLANGVIK_OPL_CORE", "opl9", "woody"}},
        RefusalCase{"FmBaseNotHex",
                    {{"KLANGVIK_FM_BASE", "220"}},
                    {"KLANGVIK_FM_BASE", "\"220\"", "0x220"}},
        RefusalCase{"FmBaseOffBoundary",
                    {{"KLANGVIK_FM_BASE", "0x388"}},
                    {"KLANGVIK_FM_BASE", "0x388", "0x10"}},
        RefusalCase{
            "FmBaseTooWide", {{"KLANGVIK_FM_BASE", "0x12340"}}, {"KLANGVIK_FM_BASE", "0x12340"}},
        RefusalCase{"RecordingThePortsChip",
                    {{"KLANGVIK_CHIP", "ports"}, {"KLANGVIK_WAV", "/tmp/x.wav"}},
                    {"KLANGVIK_WAV", "ports"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RealPorts, WithoutPortAccessSaysWhyAndExits) {
  // Only meaningful where this process cannot have the ports either.
  if (ioperm(0x388, 2, 1) == 0) {
    ioperm(0x388, 2, 0);
    GTEST_SKIP() << "this machine grants port access; the real chip would be driven";
  }
  const std::string reason = std::strerror(errno);
  const RunResult r = RunDriver({"startup"}, {{"KLANGVIK_CHIP", "ports"}});
  EXPECT_FALSE(r.signaled);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out.find("first-access-returned"), std::string::npos);
  const auto lines = r.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  for (const std::string& word : {std::string("0x388"), std::string("ioperm"), reason}) {
    EXPECT_NE(lines[0].find(word), std::string::npos) << "missing \"" << word << "\": " << lines[0];
  }
}

TEST(NoSoundDevice, RunsAndSaysSoOnce) {
  const RunResult r = RunDriver(kDetection, {{"SDL_AUDIODRIVER", "nonexistent"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectDetected(r);
  const auto lines = r.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("no sound"), std::string::npos) << lines[0];
}

TEST(NoSoundDevice, LaterWritesAddNothingToStderr) {
  std::vector<std::string> steps = {"startup", "note:1:577:4", "sleep:20", "off:1"};
  steps.insert(steps.end(), kDetection.begin(), kDetection.end());
  const RunResult r = RunDriver(steps, {{"SDL_AUDIODRIVER", "nonexistent"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectDetected(r);
  EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
}

// libsamplerate is not part of loading the card: the default core loads it
// where it is first made at a rate other than the chip's own, on the sound
// thread once the writes pause, or at the first access for a WAV recording.
constexpr const char* kSamplerate = "libsamplerate.so.0";

// The driver's "loaded" lines for kSamplerate: whether it was there, and
// when that was seen.
struct LoadedSeen {
  int there;
  long long at_ns;
};

std::vector<LoadedSeen> SamplerateSeen(const RunResult& r) {
  std::vector<LoadedSeen> seen;
  for (const std::vector<std::string>& w : klangvik_test::KeyedLines(r.out, "loaded")) {
    if (w.size() == 3 && w[0] == kSamplerate) seen.push_back({std::stoi(w[1]), std::stoll(w[2])});
  }
  return seen;
}

Env RefuseSamplerate(Env env = {}) {
  env["LD_PRELOAD"] = REFUSE_LIBRARY_SHIM;
  env["REFUSE_LIBRARY"] = kSamplerate;
  // Under ASan its runtime would have to come first among the preloads.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  return env;
}

struct ResamplerCase {
  const char* name;
  std::string core;
  bool wav;
  int loaded;  // just after the first access
};

class ResamplerLoad : public testing::TestWithParam<ResamplerCase> {};

// SDL2 links libsamplerate itself, so once the sound thread has loaded
// SDL it is there whatever the core: the first access is looked at before
// the sound thread may begin, which is once the writes have paused.
TEST_P(ResamplerLoad, OnlyWhereACoreResamples) {
  const ResamplerCase& c = GetParam();
  const std::string wav = TempPath("resampler.wav");
  Env env = {{"KLANGVIK_OPL_CORE", c.core}};
  if (c.wav) env["KLANGVIK_WAV"] = wav;
  const RunResult r =
      RunDriver({"loaded:libsamplerate.so.0", "w:1:0", "loaded:libsamplerate.so.0"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<LoadedSeen> seen = SamplerateSeen(r);
  ASSERT_EQ(seen.size(), 2u) << r.out;
  EXPECT_EQ(seen[0].there, 0) << "loaded with the card";
  const auto first = r.Values("first");
  ASSERT_EQ(first.size(), 1u) << r.out;
  if (c.loaded == 0 && seen[1].at_ns - first[0][0] >= inpout::WritePause::kPauseNs) {
    unlink(wav.c_str());
    GTEST_SKIP() << "this process was held up past the writes' pause: the first access cannot "
                    "be told apart from the sound thread";
  }
  EXPECT_EQ(seen[1].there, c.loaded) << "just after the first access";
  unlink(wav.c_str());
}

INSTANTIATE_TEST_SUITE_P(Card, ResamplerLoad,
                         testing::Values(ResamplerCase{"Nuked", "nuked", false, 0},
                                         ResamplerCase{"NukedRecording", "nuked", true, 1},
                                         ResamplerCase{"WoodyRecording", "woody", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without libsamplerate the default core cannot be resampled: the program
// goes on without sound and one line says why, as without a sound device.
TEST(Resampler, MissingLibraryNoSoundOneLine) {
  const RunResult r = RunDriver(kDetection, RefuseSamplerate());
  ASSERT_FALSE(r.signaled) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectDetected(r);
  const auto lines = r.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  for (const std::string& word : {std::string("no sound"), std::string(kSamplerate)}) {
    EXPECT_NE(lines[0].find(word), std::string::npos) << "missing \"" << word << "\": " << lines[0];
  }
}

// A core that plays at the device's rate needs no resampler, and nothing
// is said.
TEST(Resampler, MissingLibraryOtherCorePlays) {
  const std::string wav = TempPath("woody.wav");
  const RunResult r =
      RunDriver({"startup", "note:1:577:4", "sleep:200", "off:1", "sleep:50"},
                RefuseSamplerate({{"KLANGVIK_OPL_CORE", "woody"}, {"KLANGVIK_WAV", wav}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Recording rec;
  std::string error;
  ASSERT_TRUE(ReadWav(wav, &rec, &error)) << error;
  ASSERT_FALSE(rec.samples.empty());
  EXPECT_GT(PeakAbs(rec.samples.data(), rec.samples.size()), 0.05)
      << "the note is not in the recording";
  unlink(wav.c_str());
}

// A recording that was asked for is never silently dropped: the process
// ends at the first access with one line naming the file and the library.
TEST(Resampler, MissingLibraryRecordingRefused) {
  const std::string wav = TempPath("refused.wav");
  const RunResult r = RunDriver({"startup"}, RefuseSamplerate(RecordTo(wav)));
  ASSERT_FALSE(r.signaled) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out.find("first-access-returned"), std::string::npos) << r.out;
  const auto lines = r.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  for (const std::string& word : {std::string("KLANGVIK_WAV"), wav, std::string(kSamplerate)}) {
    EXPECT_NE(lines[0].find(word), std::string::npos) << "missing \"" << word << "\": " << lines[0];
  }
  unlink(wav.c_str());
}

// However the process ends, it ends by itself, with its own status, and a
// recording stays readable.
struct EndingCase {
  const char* name;
  std::string ending;
  int code;
  bool record;
};

class Endings : public testing::TestWithParam<EndingCase> {};

TEST_P(Endings, CleanExit) {
  const EndingCase& c = GetParam();
  const std::string wav = TempPath("end.wav");
  const Env env = c.record ? RecordTo(wav) : Env{};
  const RunResult r = RunDriver({"startup", "note:1:577:4", "sleep:150", c.ending}, env);
  EXPECT_FALSE(r.signaled) << "signal " << r.signal << "\n" << r.err;
  EXPECT_EQ(r.exit_code, c.code) << r.err;
  EXPECT_EQ(r.err, "");
  if (c.record) {
    Recording rec;
    std::string error;
    ASSERT_TRUE(ReadWav(wav, &rec, &error)) << error;
    EXPECT_EQ(rec.rate, 48000);
    // The note was on for 150 ms; what was rendered before the end is there.
    EXPECT_GT(rec.samples.size(), 48000u * 100 / 1000);
    EXPECT_GT(PeakAbs(rec.samples.data(), rec.samples.size()), 0.05);
    unlink(wav.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Card, Endings,
    testing::Values(EndingCase{"ExitRecording", "exit:3", 3, true},
                    EndingCase{"UnderscoreExitRecording", "_exit:4", 4, true},
                    EndingCase{"ExitFromOtherThreadRecording", "thread_exit:5", 5, true},
                    EndingCase{"ExitPlaying", "exit:3", 3, false},
                    EndingCase{"UnderscoreExitPlaying", "_exit:4", 4, false},
                    EndingCase{"ExitFromOtherThreadPlaying", "thread_exit:5", 5, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The card runs inside the program: it must not take SIGTERM or SIGINT
// over, or the program could no longer be ended from outside.
TEST(Endings, TerminationSignalStillEnds) {
  for (const bool record : {false, true}) {
    SCOPED_TRACE(record ? "recording" : "playing");
    const std::string wav = TempPath("term.wav");
    const Env env = record ? RecordTo(wav) : Env{};
    const RunResult r = RunDriver({"startup", "note:1:577:4", "sleep:150", "term"}, env);
    unlink(wav.c_str());
    EXPECT_TRUE(r.signaled) << r.out << r.err;
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out.find("survived"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace klangvik_test
