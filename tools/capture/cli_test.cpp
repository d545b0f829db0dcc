// scanfw-capture as a program: small captures written into the build tree, converted end to
// end; what it writes, what it says on standard error, its exit status, and that a refusal
// leaves nothing behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include "test_builder.h"

namespace {

using capture_test::Builder;
using capture_test::Bytes;
using capture_test::Status;

const std::string kWork = SCANFW_CAPTURE_WORK;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void Spit(const std::string& path, const std::string& bytes) {
  mkdir(kWork.c_str(), 0755);
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the program with ARGS (already quoted where needed) in the work folder.
Outcome Convert(const std::string& name, const std::string& args) {
  mkdir(kWork.c_str(), 0755);
  const std::string out = kWork + "/" + name + ".stdout", err = kWork + "/" + name + ".stderr";
  const std::string cmd = std::string("cd '") + kWork + "' && '" + SCANFW_CAPTURE_EXE + "' " +
                          args + " >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
}

std::string Write(const std::string& name, const Builder& b) {
  mkdir(kWork.c_str(), 0755);
  const std::string path = kWork + "/" + name;
  EXPECT_TRUE(b.WriteTo(path));
  return path;
}

const char kConsole[] =
    "0\r\nDevice found!!\r\n\r\nLoading firmware...\r\n\r\n\r\nChecking firmware...\r\n\r\n"
    "Device is busy... Please wait...\r\n\r\nSending firmware...\r\n\r\n"
    "FW Upgrade! Please wait...\r\n\r\nBurning firmware... (1)\r\nBurning firmware done!!\r\n\r\n";

// A USBPcap capture as Wireshark saves one on Windows (one transfer of the image, the device
// descriptor, the console text in CR LF), and a usbmon one from Linux in 16 KiB URBs with only
// part of each kept: the same scenario from both, told apart only by what the capture holds.
TEST(Cli, ConvertsUsbPcapAndUsbmonAlike) {
  const Bytes image = Builder::Image(40000);
  Spit(kWork + "/image.bin", std::string(image.begin(), image.end()));
  Spit(kWork + "/console.txt", kConsole);
  Builder win;
  win.link = capture::kLinkUsbPcap;
  win.usbpcapExtra = 4;
  win.Descriptor(0x1234, 0xabcd);
  win.CleanUpdate(image, image.size());
  Builder lin;
  lin.usbmonKeep = 1000;
  lin.pcapng = true;
  lin.Out(Builder::Ready());
  lin.Reply(7);
  lin.UpToImage(40000);
  lin.ImageUrbs(image, 16384);
  lin.Out(Builder::Progress());
  lin.Reply(7);
  lin.Out(Builder::Progress());
  lin.Reply(0);
  Write("win.pcap", win);
  Write("lin.pcapng", lin);

  const Outcome w = Convert("win", "--console console.txt --image image.bin --name 'an update' "
                               "-o win.scn win.pcap");
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err,
            "scanfw-capture: device: bus 1 address 5, ids 1234:abcd\n"
            "scanfw-capture: image: announced 40000 bytes, received 40000, the capture holds "
            "40000\n"
            "scanfw-capture: console: UTF-8, language 0x0409\n"
            "scanfw-capture: image check: whole: all 40000 bytes held and equal to the file\n");
  const std::string scn = Slurp(kWork + "/win.scn");
  EXPECT_EQ(scn,
            "# Converted from a USB capture by scanfw-capture.\n"
            "name an update\n"
            "worlds sim wine linux\n"
            "language 0x0409\n"
            "device 0 target\n"
            "ready 7 6\n"
            "write-reply 0\n"
            "progress 7 0\n"
            "expect\n"
            "0\nDevice found!!\n\nLoading firmware...\n\n\nChecking firmware...\n\n"
            "Device is busy... Please wait...\n\nSending firmware...\n\n"
            "FW Upgrade! Please wait...\n\nBurning firmware... (1)\nBurning firmware done!!\n\n"
            "end\n"
            "expect-device\n"
            "ReadyQuery reply:7\nReadyQuery reply:6\nFirmwareWrite reply:0 data:image\n"
            "ProgressQuery reply:7\nProgressQuery reply:0\nend\n");

  // Standard output without -o; the same file but for its name.
  const Outcome l = Convert("lin", "--console console.txt --image image.bin --name 'an update' "
                               "lin.pcapng");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out, scn);
  EXPECT_NE(l.err.find("device: bus 1 address 5\n"), std::string::npos) << l.err;
  EXPECT_NE(l.err.find("received 40000, the capture holds 3000\n"), std::string::npos) << l.err;
  EXPECT_NE(l.err.find("image check: only 3000 of the 40000 bytes could be compared"),
            std::string::npos)
      << l.err;

  // The scenario reader takes what the converter wrote.
  const std::string cmd = std::string("'") + SCANFW_SCENARIO_DUMP_EXE + "' '" + kWork +
                          "/win.scn' >'" + kWork + "/win.dump'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_NE(Slurp(kWork + "/win.dump").find("expect-device ReadyQuery reply:7 ReadyQuery"),
            std::string::npos)
      << Slurp(kWork + "/win.dump");
}

TEST(Cli, RefusesInOneLineAndWritesNothing) {
  Builder cut;
  cut.UpToImage(2048);
  cut.Out(Builder::Image(1024));
  cut.Out(Builder::Progress());
  cut.Reply(0);
  Write("cut.pcap", cut);
  Spit(kWork + "/cut.scn", "left alone\n");
  const Outcome r = Convert("cut", "-o cut.scn cut.pcap");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "scanfw-capture: packet 11: the image ended after 1024 of the 2048 bytes "
                   "FirmwareWrite announced\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Slurp(kWork + "/cut.scn"), "left alone\n");

  Builder two;
  two.CleanUpdate(Builder::Image(64), 64);
  two.address = 7;
  two.CleanUpdate(Builder::Image(64), 64);
  Write("two.pcap", two);
  std::remove((kWork + "/two.scn").c_str());
  const Outcome t = Convert("two", "-o two.scn two.pcap");
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.err.find("bus 1 address 5 and bus 1 address 7"), std::string::npos) << t.err;
  EXPECT_FALSE(Exists(kWork + "/two.scn"));
  // Named, the one device converts.
  EXPECT_EQ(Convert("two-named", "--device 1:7 -o two.scn two.pcap").status, 0);
  EXPECT_TRUE(Exists(kWork + "/two.scn"));

  // A world named that cannot present a line the capture gives: the reader's refusal.
  Builder late;
  late.Out(Builder::Ready());
  late.In({}, Status::kCancelled, 5000);  // the Linux program's bound of a reply
  Write("late.pcap", late);
  std::remove((kWork + "/late.scn").c_str());
  const Outcome wine = Convert("late", "--worlds sim wine -o late.scn late.pcap");
  EXPECT_EQ(wine.status, 1);
  EXPECT_NE(wine.err.find("the scenario reader refuses what the capture gives (wait-timeout)"),
            std::string::npos)
      << wine.err;
  EXPECT_FALSE(Exists(kWork + "/late.scn"));
  const Outcome sim = Convert("late-sim", "-o late.scn --worlds sim late.pcap");
  EXPECT_EQ(sim.status, 0) << sim.err;
  EXPECT_NE(Slurp(kWork + "/late.scn")
                .find("\nworlds sim\ndevice 0 target\nready 6\nfault wait 2 timeout\n"),
            std::string::npos);

  Spit(kWork + "/junk.pcap", "not a capture at all");
  const Outcome j = Convert("junk", "junk.pcap");
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.err.rfind("scanfw-capture: junk.pcap: ", 0), 0u) << j.err;
  EXPECT_EQ(std::count(j.err.begin(), j.err.end(), '\n'), 1);
}

// The names in the work folder that begin with OUT, but for the logs of a run named OUT.
std::set<std::string> Beside(const std::string& out) {
  std::set<std::string> names;
  if (DIR* d = opendir(kWork.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(out, 0) == 0) names.insert(e->d_name);
    closedir(d);
  }
  names.erase(out + ".stdout");
  names.erase(out + ".stderr");
  return names;
}

constexpr unsigned kConvertBoundS = 60;

// Runs the program on ARGS in the work folder with the files it writes held to FSIZE bytes
// (RLIMIT_FSIZE) and SIGXFSZ ignored, so that a write past it fails with EFBIG as on a full
// disk instead of killing the program. An alarm that survives the exec bounds it.
Outcome ConvertLimited(const std::string& name, const std::vector<std::string>& args,
                       rlim_t fsize) {
  mkdir(kWork.c_str(), 0755);
  const std::string out = kWork + "/" + name + ".stdout", err = kWork + "/" + name + ".stderr";
  std::vector<char*> argv = {const_cast<char*>(SCANFW_CAPTURE_EXE)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(kWork.c_str()) != 0) _exit(126);
    const rlimit limit = {fsize, fsize};
    std::signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    alarm(kConvertBoundS);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int raw = 0;
  EXPECT_EQ(waitpid(pid, &raw, 0), pid);
  if (WIFSIGNALED(raw) && WTERMSIG(raw) == SIGALRM)
    ADD_FAILURE() << "scanfw-capture: not done within its bound of " << kConvertBoundS << " s";
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
}

// The scenario is written beside OUT and renamed over it: a write cut short (a full disk, a
// quota) and a rename that fails are refused in one line, with nothing new beside OUT and
// nothing where OUT would be.
TEST(Cli, AFailedWriteOrRenameIsRefusedAndLeavesNothing) {
  // Long polls make a scenario of some kilobytes.
  Builder b;
  b.UpToImage(64);
  b.ImageOut(Builder::Image(64), 64);
  for (int i = 0; i < 200; ++i) {
    b.Out(Builder::Progress());
    b.Reply(7);
  }
  b.Out(Builder::Progress());
  b.Reply(0);
  Write("long.pcap", b);
  const Outcome whole = Convert("long", "long.pcap");
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_GT(whole.out.size(), 4000u);

  struct Case {
    const char* name;
    const char* out;
    bool folder;  // OUT is a folder, which the rename cannot replace
    rlim_t fsize;
    const char* why;
  } cases[] = {
      {"a short write", "short.scn", false, 1000, "File too large"},
      {"OUT a folder", "folder.scn", true, RLIM_INFINITY, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((kWork + "/" + c.out).c_str());
    if (c.folder) mkdir((kWork + "/" + c.out).c_str(), 0755);
    const std::set<std::string> before = Beside(c.out);
    const Outcome r = ConvertLimited(c.out, {"-o", c.out, "long.pcap"}, c.fsize);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "scanfw-capture: " + std::string(c.out) + ": cannot write: " + c.why + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Beside(c.out), before);
  }
}

// A capture of a failed run and a good one: --run takes either; the failed one sent no byte of
// the image, so there is nothing to compare it with.
TEST(Cli, RunsByNumberAndNoImageCheckWithoutAnImageByte) {
  const Bytes image = Builder::Image(64);
  Spit(kWork + "/image64.bin", std::string(image.begin(), image.end()));
  // A file of its own: ctest runs the tests of this folder side by side in one work folder.
  Spit(kWork + "/runs-console.txt", kConsole);
  Builder b;
  b.Out(Builder::Ready());
  b.Reply(6);
  b.Out(Builder::FirmwareWrite(64), Status::kFailed);
  b.CleanUpdate(image, 64);
  Write("runs.pcap", b);
  const Outcome both = Convert("runs", "--image image64.bin runs.pcap");
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err,
            "scanfw-capture: packet 7: a ReadyQuery after the run ended at packet 6 "
            "(the FirmwareWrite command, failed: EPROTO): the capture holds another run "
            "(convert one with --run 1, --run 2, ...)\n");
  const Outcome first = Convert("runs-1", "--run 1 --image image64.bin runs.pcap");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("\nfault write 2 zero\n"), std::string::npos) << first.out;
  EXPECT_EQ(first.err.find("image check"), std::string::npos) << first.err;
  const Outcome second =
      Convert("runs-2", "--run 2 --console runs-console.txt --image image64.bin runs.pcap");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.find("fault"), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("image check: whole"), std::string::npos) << second.err;
}

TEST(Cli, UsageErrors) {
  for (const char* args :
       {"", "--device 1 x.pcap", "--ids 12345:1 x.pcap", "--ids 12g4:abcd x.pcap",
        "--device 1x:2 x.pcap", "--run 3rd x.pcap", "--bogus x.pcap", "--run 0 x.pcap",
        "--run two x.pcap", "--run", "a.pcap b.pcap", "--device 1:2 --ids 1:2 x.pcap",
        "--worlds sim mars x.pcap", "--worlds -o x.scn x.pcap"}) {
    const Outcome r = Convert("usage", args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("usage: scanfw-capture"), std::string::npos) << args;
  }
}

}  // namespace
