#include "common/doctorview/doctorview.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::doctorview {

namespace {

std::string_view Label(agent::v1::CheckStatus status) {
  switch (status) {
    case agent::v1::CHECK_STATUS_OK:
      return "ok";
    case agent::v1::CHECK_STATUS_WARN:
      return "warn";
    case agent::v1::CHECK_STATUS_FAIL:
      return "FAIL";
    default:
      return "?";
  }
}

}  // namespace

void Write(const core::Output& out, const agent::v1::DoctorResponse* response) {
  if (response == nullptr || response->checks().empty()) return;
  std::string text;
  for (const auto& check : response->checks()) {
    fmt::format_to(std::back_inserter(text), "{:<4} {:<16} {}\n", Label(check.status()), check.name(), check.detail());
    if (!check.hint().empty() && check.status() != agent::v1::CHECK_STATUS_OK) {
      fmt::format_to(std::back_inserter(text), "{:22}→ {}\n", "", check.hint());
    }
  }
  (void)out(text);
}

}  // namespace zanthera::doctorview
