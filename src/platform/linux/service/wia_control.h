// Linux has no still-image service: the controller the run holds owns nothing and opens nothing.
#pragma once

class CWIAControl {
 public:
  CWIAControl() = default;
  CWIAControl(const CWIAControl&) = delete;
  CWIAControl& operator=(const CWIAControl&) = delete;
};
