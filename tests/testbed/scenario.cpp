#include "testbed/scenario.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testbed {

using sim::DeviceKind;
using sim::FaultMode;
using sim::Machine;
using sim::Service;
using sim::StopBehaviour;

namespace {

bool Number(const std::string& word, long long* value) {
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = strtoll(word.c_str(), &end, 0);
  return errno == 0 && end != nullptr && *end == '\0';
}

// Service states by the words the files use for them.
const struct {
  const char* word;
  DWORD state;
} kServiceStates[] = {{"stopped", SERVICE_STOPPED},
                      {"start-pending", SERVICE_START_PENDING},
                      {"stop-pending", SERVICE_STOP_PENDING},
                      {"running", SERVICE_RUNNING},
                      {"paused", SERVICE_PAUSED}};

const char* const kServiceCalls[] = {"OpenSCManagerA",      "OpenServiceA", "QueryServiceStatus",
                                     "QueryServiceConfigA", "LocalAlloc",   "ChangeServiceConfigA",
                                     "ControlService",      "StartServiceA"};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

}  // namespace

std::string Utf8ToCp950(const std::string& utf8) {
  iconv_t cd = iconv_open("CP950", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = &out[0];
  size_t outLeft = out.size();
  size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return std::string();
  out.resize(out.size() - outLeft);
  return out;
}

std::string Scenario::ExpectedOutput() const {
  std::string bytes = Utf8ToCp950(expect);
  std::string out;
  for (char ch : bytes) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

bool LoadScenario(const std::string& path, Scenario* s, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = path + ": cannot be read";
    return false;
  }
  *s = Scenario();
  size_t slash = path.find_last_of('/');
  s->name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& why) {
    *error = path + ":" + std::to_string(lineNo) + ": " + why;
    return false;
  };
  bool inExpect = false;
  std::string simOnly;  // the last directive only the simulated machine can present
  while (std::getline(file, line)) {
    ++lineNo;
    if (inExpect) {
      if (line == "end") {
        inExpect = false;
      } else {
        s->expect += line + "\n";
      }
      continue;
    }
    size_t hash = line.find('#');
    std::vector<std::string> w = Words(hash == std::string::npos ? line : line.substr(0, hash));
    if (w.empty()) continue;
    const std::string& d = w[0];
    long long v = 0, v2 = 0;
    auto states = [&](std::vector<uint16_t>* list) {
      list->clear();
      for (size_t i = 1; i < w.size(); ++i) {
        if (!Number(w[i], &v) || v < 0 || v > 0xFFFF) return false;
        list->push_back(static_cast<uint16_t>(v));
      }
      return !list->empty();
    };
    if (d == "name") {
      s->name = line.substr(line.find("name") + 5);
    } else if (d == "worlds") {
      s->inSim = s->inWine = false;
      for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "sim") {
          s->inSim = true;
        } else if (w[i] == "wine") {
          s->inWine = true;
        } else {
          return fail("unknown world " + w[i]);
        }
      }
    } else if (d == "args") {
      s->args.assign(w.begin() + 1, w.end());
    } else if (d == "language") {
      if (w.size() != 2 || !Number(w[1], &v) || v < 0 || v > 0xFFFF) return fail("bad language");
      s->language = static_cast<LANGID>(v);
    } else if (d == "device") {
      if (w.size() < 3 || !Number(w[1], &v) || v < 0 || v > 255) return fail("bad device");
      Scenario::Device dev;
      dev.number = static_cast<int>(v);
      if (w[2] == "target" && w.size() == 3) {
        dev.slot.kind = DeviceKind::kPresent;
        dev.slot.vendorId = SCANFW_TARGET_VENDOR_ID;
        dev.slot.productId = SCANFW_TARGET_PRODUCT_ID;
      } else if (w[2] == "ids" && (w.size() == 5 || (w.size() == 7 && w[5] == "fill")) &&
                 Number(w[3], &v) && Number(w[4], &v2) && v >= 0 && v <= 0xFFFF && v2 >= 0 &&
                 v2 <= 0xFFFF) {
        dev.slot.kind = DeviceKind::kPresent;
        dev.slot.vendorId = static_cast<uint16_t>(v);
        dev.slot.productId = static_cast<uint16_t>(v2);
        if (w.size() == 7) {
          if (!Number(w[6], &v) || v < 0 || v > 8) return fail("bad fill");
          dev.slot.descriptorFill = static_cast<DWORD>(v);
        }
      } else if (w[2] == "unopenable" && w.size() == 3) {
        dev.slot.kind = DeviceKind::kUnopenable;
        simOnly = "device unopenable";
      } else if (w[2] == "descriptor-fails" && w.size() == 3) {
        dev.slot.kind = DeviceKind::kDescriptorFails;
      } else {
        return fail("bad device");
      }
      s->devices.push_back(dev);
    } else if (d == "ready") {
      if (!states(&s->ready)) return fail("bad ready states");
    } else if (d == "progress") {
      if (!states(&s->progress)) return fail("bad progress states");
    } else if (d == "write-reply") {
      std::vector<uint16_t> one;
      if (!states(&one) || one.size() != 1) return fail("bad write-reply");
      s->writeReply = one[0];
    } else if (d == "fault") {
      ScenarioFault f;
      if (w.size() < 4 || !Number(w[2], &v) || v < 1) return fail("bad fault");
      f.op = w[1];
      f.nth = static_cast<int>(v);
      if (f.op != "write" && f.op != "read" && f.op != "wait" && f.op != "overlapped") {
        return fail("bad fault operation " + f.op);
      }
      // A mode the call cannot present (a time-out of a write, a count of a wait) would leave
      // the case running clean while its file says otherwise.
      const bool wait = f.op == "wait";
      if (w[3] == "zero" && w.size() == 4) {
        f.fault.mode = FaultMode::kZero;
      } else if ((w[3] == "short" || w[3] == "long") && !wait && w.size() == 5 &&
                 Number(w[4], &v) && v >= 0 && v <= 0xFFFFFFFFLL) {
        f.fault.mode = FaultMode::kCount;
        f.fault.count = static_cast<DWORD>(v);
      } else if (w[3] == "timeout" && wait && w.size() == 4) {
        f.fault.mode = FaultMode::kTimeout;
      } else {
        return fail("bad fault mode " + w[3] + " for " + f.op);
      }
      if (f.op == "wait" || f.op == "overlapped" || w[3] == "long") {
        simOnly = "fault " + f.op + " " + w[3];
      }
      s->faults.push_back(f);
    } else if (d == "duration") {
      if (w.size() != 2 || !Number(w[1], &v) || v < 0) return fail("bad duration");
      s->durationMs = static_cast<DWORD>(v);
      simOnly = "duration";
    } else if (d == "service") {
      if (w.size() != 2 || (w[1] != "running" && w[1] != "stopped" && w[1] != "paused" &&
                            w[1] != "missing" && w[1] != "no-rights")) {
        return fail("bad service");
      }
      s->service = w[1];
    } else if (d == "service-start-type") {
      if (w.size() != 2 || !Number(w[1], &v) || v < 0 || v > 4) return fail("bad start type");
      s->serviceStartType = static_cast<DWORD>(v);
    } else if (d == "service-wait-hint") {
      if (w.size() != 2 || !Number(w[1], &v) || v < 0 || v > 0xFFFFFFFFLL) {
        return fail("bad wait hint");
      }
      s->serviceWaitHint = static_cast<DWORD>(v);
    } else if (d == "service-stop") {
      if (w.size() == 2 && w[1] == "at-once") {
        s->serviceStop = StopBehaviour::kAtOnce;
      } else if (w.size() == 3 && w[1] == "after" && Number(w[2], &v) && v >= 0) {
        s->serviceStop = StopBehaviour::kAfterQueries;
        s->serviceStopAfter = static_cast<int>(v);
      } else if (w.size() == 2 && w[1] == "refuse") {
        s->serviceStop = StopBehaviour::kRefuse;
      } else if (w.size() == 2 && w[1] == "never") {
        s->serviceStop = StopBehaviour::kNever;
      } else {
        return fail("bad service-stop");
      }
    } else if (d == "service-controls") {
      if (w.size() != 2 || !Number(w[1], &v) || v < 0 || v > 0xFFFFFFFFLL) {
        return fail("bad service-controls");
      }
      s->serviceControls = v;
    } else if (d == "service-start") {
      if (w.size() == 3 && (w[1] == "after" || w[1] == "falls-back-after") && Number(w[2], &v) &&
          v >= 0) {
        s->serviceStartAfter = static_cast<int>(v);
        s->serviceStartFallsBack = w[1] == "falls-back-after";
      } else if (w.size() == 2 && w[1] == "never") {
        s->serviceStartNever = true;
      } else {
        return fail("bad service-start");
      }
    } else if (d == "service-call-duration") {
      if (w.size() != 2 || !Number(w[1], &v) || v < 0 || v > 0xFFFFFFFFLL) {
        return fail("bad service-call-duration");
      }
      s->serviceCallMs = static_cast<DWORD>(v);
    } else if (d == "service-fault") {
      Scenario::ServiceFault f;
      bool known = false;
      if (w.size() >= 3) {
        for (const char* call : kServiceCalls) known = known || w[1] == call;
      }
      if (!known || !Number(w[2], &v) || v < 1 || w.size() > 4) return fail("bad service-fault");
      f.fn = w[1];
      f.nth = static_cast<int>(v);
      f.fault.mode = FaultMode::kZero;
      if (w.size() == 4) {
        if (!Number(w[3], &v) || v < 0 || v > 0xFFFFFFFFLL) return fail("bad service-fault error");
        f.fault.error = static_cast<DWORD>(v);
      }
      s->serviceFaults.push_back(f);
    } else if (d == "expect-service") {
      bool known = false;
      if (w.size() == 3 && Number(w[2], &v) && v >= 0 && v <= 4) {
        for (const auto& st : kServiceStates) {
          if (w[1] == st.word) {
            known = true;
            s->expectServiceState = st.state;
          }
        }
      }
      if (!known) return fail("bad expect-service");
      s->hasExpectService = true;
      s->expectServiceStartType = static_cast<DWORD>(v);
    } else if (d == "expect" && w.size() == 1) {
      s->hasExpect = true;
      inExpect = true;
    } else {
      return fail("unknown directive " + d);
    }
  }
  if (inExpect) return fail("expect without end");
  if (s->inWine && !simOnly.empty()) {
    *error = path + ": worlds names wine, but the emulated device cannot present " + simOnly;
    return false;
  }
  return true;
}

void ApplyScenario(const Scenario& s, Machine& m) {
  m.language = s.language;
  for (const auto& d : s.devices) m.devices[d.number] = d.slot;
  m.scanner.ready = s.ready;
  m.scanner.writeReply = s.writeReply;
  m.scanner.progress = s.progress;
  m.scanner.transferMs = s.durationMs;
  static const char* const kCalls[][2] = {{"write", "WriteFile"},
                                          {"read", "ReadFile"},
                                          {"wait", "WaitForSingleObject"},
                                          {"overlapped", "GetOverlappedResult"}};
  for (const auto& f : s.faults) {
    for (const auto& c : kCalls) {
      if (f.op == c[0]) m.FailCall(c[1], f.nth, f.fault);
    }
  }
  Service& svc = m.service;
  svc.exists = s.service != "missing";
  svc.rights = s.service != "no-rights";
  svc.startType = s.serviceStartType;
  svc.waitHint = s.serviceWaitHint;
  svc.stop = s.serviceStop;
  svc.stopAfterQueries = s.serviceStopAfter;
  svc.startAfterQueries = s.serviceStartAfter;
  svc.startNeverCompletes = s.serviceStartNever;
  svc.startFallsBack = s.serviceStartFallsBack;
  svc.callMs = s.serviceCallMs;
  for (const auto& f : s.serviceFaults) m.FailCall(f.fn, f.nth, f.fault);
  if (s.service == "running") {
    svc.state = SERVICE_RUNNING;
    svc.controlsAccepted = 0x7;
  } else if (s.service == "paused") {
    svc.state = SERVICE_PAUSED;
    svc.controlsAccepted = 0x7;
  } else {
    svc.state = SERVICE_STOPPED;
    svc.controlsAccepted = 0;
  }
  if (s.serviceControls >= 0) svc.controlsAccepted = static_cast<DWORD>(s.serviceControls);
}

}  // namespace testbed
