/*
 * Builds failure records and reads them back: an Error becomes a core::Err with the record as its
 * payload, and CodeOf and ReasonOf reach it again through Find.
 */
#include "foundations/domain/error.h"

namespace zanthera::domain {

std::string Error::Text() const { return Hint.empty() ? Msg : fmt::format("{} ({})", Msg, Hint); }

Error::operator core::Err() const { return core::Err::WithPayload(Text(), *this); }

Error New(domain::Code code, std::string msg) {
  Error e;
  e.Code = code == kCodeSuccess ? kCodePlatform : code;
  e.Msg = std::move(msg);
  return e;
}

const Error* Find(const core::Err& err) { return err.Find<Error>(); }

domain::Code CodeOf(const core::Err& err) {
  const Error* e = Find(err);
  // The condition covers both a missing record and one with code 0, so either gives 5.
  return e && e->Code != kCodeSuccess ? e->Code : kCodePlatform;
}

std::string ReasonOf(const core::Err& err) {
  const Error* e = Find(err);
  return e ? e->Reason : std::string();
}

}  // namespace zanthera::domain
