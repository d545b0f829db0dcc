#include "worlds/sim/apply.h"

#include <stdexcept>
#include <string>

#include "scanner_model.h"

namespace testbed {

namespace {

// The platform calls behind the transfer operations of `fault` lines.
const char* const kTransferCalls[][2] = {{"write", "WriteFile"},
                                         {"read", "ReadFile"},
                                         {"wait", "WaitForSingleObject"},
                                         {"overlapped", "GetOverlappedResult"}};

const struct {
  const char* word;
  sim::StopBehaviour stop;
} kStops[] = {{"at-once", sim::StopBehaviour::kAtOnce},
              {"after", sim::StopBehaviour::kAfterQueries},
              {"refuse", sim::StopBehaviour::kRefuse},
              {"never", sim::StopBehaviour::kNever}};

// A `fault` line's fault as the scanner model reads it from its plan's text.
scanner_fault ScannerFault(const ScenarioFault& f) {
  const std::string text = "fault " + f.op + " " + std::to_string(f.nth) + " " + f.mode;
  scanner_plan plan;
  scanner_plan_default(&plan);
  if (!scanner_plan_read(&plan, text.data(), static_cast<uint32_t>(text.size()), nullptr, 0,
                         nullptr) ||
      plan.fault_count != 1) {
    // worlds.tsv lets this world present a mode that neither the machine nor the model knows.
    throw std::invalid_argument("the scanner model cannot make " + text);
  }
  return plan.faults[0];
}

}  // namespace

void ApplyScenario(const Scenario& s, sim::Machine& m) {
  m.language = s.language;
  for (const auto& d : s.devices) {
    sim::DeviceSlot slot;
    if (d.kind == "target") {
      slot.kind = sim::DeviceKind::kPresent;
      slot.vendorId = SCANFW_TARGET_VENDOR_ID;
      slot.productId = SCANFW_TARGET_PRODUCT_ID;
    } else if (d.kind == "ids") {
      slot.kind = sim::DeviceKind::kPresent;
      slot.vendorId = d.vendorId;
      slot.productId = d.productId;
      if (d.fill >= 0) slot.descriptorFill = static_cast<DWORD>(d.fill);
    } else if (d.kind == "unopenable") {
      slot.kind = sim::DeviceKind::kUnopenable;
    } else {
      slot.kind = sim::DeviceKind::kDescriptorFails;
    }
    m.devices[d.number] = slot;
  }
  m.scanner.ready = s.ready;
  m.scanner.writeReply = s.writeReply;
  m.scanner.progress = s.progress;
  m.scanner.transferMs = s.durationMs;
  for (const auto& f : s.faults) {
    sim::Fault fault;
    if (f.mode == "zero") {
      fault.mode = sim::FaultMode::kZero;
    } else if (f.mode == "timeout") {
      fault.mode = sim::FaultMode::kTimeout;
    } else if (f.mode == "short" || f.mode == "long") {
      // long and short alike: the machine moves what was asked for at most and reports count.
      fault.mode = sim::FaultMode::kCount;
      fault.count = f.count;
    } else {
      // Any other mode is one the scanner itself makes, in the model's word: the model makes it.
      m.scanner.faults.push_back(ScannerFault(f));
      continue;
    }
    for (const auto& c : kTransferCalls) {
      if (f.op == c[0]) m.FailCall(c[1], f.nth, fault);
    }
  }
  sim::Service& svc = m.service;
  svc.exists = s.service != "missing";
  svc.rights = s.service != "no-rights";
  svc.startType = s.serviceStartType;
  svc.waitHint = s.serviceWaitHint;
  for (const auto& st : kStops) {
    if (s.serviceStop == st.word) svc.stop = st.stop;
  }
  svc.stopAfterQueries = s.serviceStopAfter;
  svc.startAfterQueries = s.serviceStartAfter;
  svc.startNeverCompletes = s.serviceStartNever;
  svc.startFallsBack = s.serviceStartFallsBack;
  svc.callMs = s.serviceCallMs;
  for (const auto& f : s.serviceFaults) {
    sim::Fault fault;
    fault.mode = sim::FaultMode::kZero;
    fault.error = f.error;
    m.FailCall(f.fn, f.nth, fault);
  }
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
