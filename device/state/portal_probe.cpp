#include "device/state/portal_probe.h"

#include <gumbo.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "core/format.h"
#include "foundations/http/curl_doer.h"

namespace zanthera::clientstate {

namespace {

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return core::ToLowerASCII(haystack).find(core::ToLowerASCII(needle)) != std::string::npos;
}

// A parsed URL handle of libcurl's URL API.
struct URLHandle {
  CURLU* u = curl_url();
  URLHandle() = default;
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;
  ~URLHandle() { curl_url_cleanup(u); }

  bool Set(std::string_view text) {
    if (!u || text.find('\0') != std::string_view::npos) return false;
    return curl_url_set(u, CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  std::optional<std::string> Get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// The authority of a URL text as written ("user@host:port"), or nothing
// without "//". libcurl is lenient about it ("http:///x" gets the host "x"),
// so the checks of a portal URL look at the text itself too.
std::optional<std::string_view> RawAuthority(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// A reference as written names user information ("//user@host/...").
bool RefHasUserInfo(std::string_view ref) {
  std::optional<std::string_view> authority = RawAuthority(ref);
  if (!authority && ref.starts_with("//")) authority = ref.substr(2, ref.find_first_of("/?#", 2) - 2);
  return authority && authority->find('@') != std::string_view::npos;
}

// `ref` (a redirect target or a refresh URL) resolved against the target
// URL, when it is a valid portal URL on another host than the target's.
std::optional<std::string> SignInURL(std::string_view target_url, std::string_view ref) {
  if (RefHasUserInfo(ref)) return std::nullopt;
  auto resolved = detail::ResolveURL(target_url, ref);
  if (!resolved || !ValidPortalURL(*resolved)) return std::nullopt;
  if (detail::HostName(*resolved) == detail::HostName(target_url)) return std::nullopt;
  return resolved;
}

std::string StripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string_view AttributeValue(const GumboElement& el, std::string_view name) {
  // The parser keeps the first of repeated attributes, as HTML does.
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    if (core::ToLowerASCII(a->name) == name) return a->value;
  }
  return {};
}

std::optional<std::string> MetaRefreshTarget(std::string_view target_url, const GumboElement& el) {
  if (core::ToLowerASCII(core::TrimSpace(AttributeValue(el, "http-equiv"))) != "refresh") return std::nullopt;
  std::string_view content = AttributeValue(el, "content");
  auto at = core::ToLowerASCII(content).find("url=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view ref = core::TrimSpace(content.substr(at + 4));
  while (!ref.empty() && (ref.front() == '"' || ref.front() == '\'')) ref.remove_prefix(1);
  while (!ref.empty() && (ref.back() == '"' || ref.back() == '\'')) ref.remove_suffix(1);
  return SignInURL(target_url, ref);
}

// Depth-first, in document order; the first form or usable meta refresh wins.
std::optional<std::string> WalkForEvidence(std::string_view target_url, const GumboNode* root) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& el = node->v.element;
    if (el.tag == GUMBO_TAG_FORM) return std::string(target_url);
    if (el.tag == GUMBO_TAG_META) {
      if (auto url = MetaRefreshTarget(target_url, el)) return url;
    }
    for (unsigned i = el.children.length; i > 0; --i)
      stack.push_back(static_cast<const GumboNode*>(el.children.data[i - 1]));
  }
  return std::nullopt;
}

bool BodyMatches(const PortalProbeTarget& target, std::string_view body) {
  switch (target.BodyMode) {
    case PortalBodyMode::kNone:
      return true;
    case PortalBodyMode::kExact:
      return body == target.Body;
    case PortalBodyMode::kContains:
      return body.find(target.Body) != std::string_view::npos;
  }
  return false;
}

PortalProbeResult Unknown() { return {kPortalUnknown, ""}; }

PortalProbeResult ProbeOne(const core::Context& ctx, const http::HttpDoer& doer, const PortalProbeTarget& target) {
  http::HttpRequest req{.method = "GET", .url = target.URL};
  req.headers.Set("User-Agent", kPortalUserAgent);
  auto reply = doer(ctx, req);
  if (!reply) return Unknown();
  return detail::JudgeReply(target, *reply);
}

}  // namespace

const std::vector<PortalProbeTarget>& PortalProbeTargets() {
  static const std::vector<PortalProbeTarget> targets{
      {"http://connectivitycheck.gstatic.com/generate_204", 204, "", PortalBodyMode::kNone},
      {"http://www.msftconnecttest.com/connecttest.txt", 200, "Microsoft Connect Test", PortalBodyMode::kExact},
      {"http://captive.apple.com/hotspot-detect.html", 200, "Success", PortalBodyMode::kContains},
  };
  return targets;
}

std::vector<std::string> PortalProbeDomains() {
  std::vector<std::string> out;
  for (const auto& t : PortalProbeTargets()) out.push_back(detail::HostName(t.URL));
  return out;
}

bool ValidPortalURL(std::string_view text) {
  // No portal is the common answer; it needs no URL parser (nor libcurl
  // loaded for one).
  if (text.empty()) return false;
  URLHandle h;
  if (!h.Set(text)) return false;
  auto scheme = h.Get(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return false;
  auto host = h.Get(CURLUPART_HOST);
  if (!host || host->empty()) return false;
  if (h.Get(CURLUPART_USER) || h.Get(CURLUPART_PASSWORD)) return false;
  // An empty host, or user information (even an empty one), as written.
  auto authority = RawAuthority(text);
  return authority && !authority->empty() && authority->front() != ':' &&
         authority->find('@') == std::string_view::npos;
}

namespace detail {

std::optional<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  URLHandle h;
  if (!h.Set(base)) return std::nullopt;
  if (!h.Set(ref)) return std::nullopt;
  return h.Get(CURLUPART_URL);
}

std::string HostName(std::string_view url) {
  URLHandle h;
  if (!h.Set(url)) return "";
  auto host = h.Get(CURLUPART_HOST);
  return host ? core::ToLowerASCII(StripBrackets(*host)) : "";
}

std::optional<std::string> PortalEvidence(std::string_view target_url, std::string_view body) {
  if (ContainsFold(body, "wispaccessgatewayparam")) return std::string(target_url);
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, body.data(), body.size());
  if (!doc) return std::nullopt;
  auto found = WalkForEvidence(target_url, doc->root);
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return found;
}

PortalProbeResult JudgeReply(const PortalProbeTarget& target, const http::HttpResponse& reply) {
  const std::string_view body = core::TrimSpace(std::string_view(reply.body).substr(0, kPortalMaxBody));
  if (reply.status == target.Status && BodyMatches(target, body)) return {kPortalOnline, ""};
  if (reply.status >= 300 && reply.status <= 399) {
    if (auto location = SignInURL(target.URL, reply.headers.Get("Location"))) return {kPortalCaptive, *location};
    return Unknown();
  }
  if (ContainsFold(reply.headers.Get("Content-Type"), "text/html")) {
    if (auto url = PortalEvidence(target.URL, body)) return {kPortalCaptive, *url};
  }
  return Unknown();
}

PortalProbeResult Consensus(const std::vector<PortalProbeResult>& answers) {
  int online = 0;
  std::vector<std::string> captive;
  for (const auto& a : answers) {
    if (a.State == kPortalCaptive) captive.push_back(a.URL);
    if (a.State == kPortalOnline) ++online;
  }
  if (captive.size() >= 2) return {kPortalCaptive, *std::min_element(captive.begin(), captive.end())};
  if (online >= 2) return {kPortalOnline, ""};
  return Unknown();
}

}  // namespace detail

PortalProbeResult ProbeCaptivePortal(const core::Context& parent, const PortalProbeOptions& options) {
  auto [ctx, cancel] = core::WithTimeout(parent, options.bound);
  // A client of its own: never a proxy (neither the environment's nor ours),
  // no redirects followed, a fresh connection per probe.
  http::HttpDoer doer = http::NewCurlDoer({.timeout = options.request_timeout,
                                           .max_redirects = 0,
                                           .max_response_bytes = kPortalMaxBody,
                                           .keep_body_prefix = true});

  // The answers queue has room for every target, so a request that finishes
  // after the decision never blocks.
  struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<PortalProbeResult> list;  // guarded by mu
    bool ended = false;                   // guarded by mu: the bound or the caller's context ended
  };
  auto answers = std::make_shared<Answers>();
  std::vector<std::thread> tasks;  // owned here: joined before returning
  tasks.reserve(options.targets.size());
  for (const auto& target : options.targets) {
    tasks.emplace_back([ctx = ctx, doer, target, answers] {
      PortalProbeResult r = ProbeOne(ctx, doer, target);
      std::lock_guard lock(answers->mu);
      answers->list.push_back(std::move(r));
      answers->cv.notify_all();
    });
  }

  PortalProbeResult result = Unknown();
  {
    core::CancelRegistration wake = ctx.OnDone([answers] {
      std::lock_guard lock(answers->mu);
      answers->ended = true;
      answers->cv.notify_all();
    });
    std::unique_lock lock(answers->mu);
    size_t seen = 0;
    for (;;) {
      answers->cv.wait(lock, [&] { return answers->list.size() > seen || answers->ended; });
      if (answers->list.size() > seen) {
        seen = answers->list.size();
        result = detail::Consensus(answers->list);
        if (result.State != kPortalUnknown || seen == options.targets.size()) break;
        continue;
      }
      result = Unknown();  // the bound expired first
      break;
    }
    lock.unlock();
  }
  // Ends the requests still running; the doer returns soon after.
  cancel();
  for (auto& t : tasks) t.join();
  return result;
}

}  // namespace zanthera::clientstate
