#pragma once
// Redaction of diagnostic text before it leaves the device: credentials,
// tokens, e-mail addresses, URLs, user names in home-directory paths,
// public IP addresses and host names.
//
//   std::string safe = clientbundle::Scrub(log_text);
//   clientbundle::MaskIP("203.0.113.7");        // "203.0.**.7"
//   clientbundle::MaskAddr("2001:db8::5/64");   // "2001:db8::**/64"
//
// Scrub is a fixed sequence of passes over the whole text (control
// characters and invalid UTF-8 first, host names last); each works on the
// output of the one before, and the passes that take a whole secret (a
// private-key block, an http(s) URL, user and password before an "@") come
// before those that take pieces of one, so that no pass's output shields
// the rest of a secret from the next. Private, loopback, link-local and
// unspecified addresses are kept: they say how the machine is set up
// without naming it. Credential key names count with a prefix
// (`wg_private_key=`, `ZANTHERA_API_TOKEN=`); cookie headers and Basic
// authorization lose their whole value; runs of forty and more base64
// characters go when padded, or unpadded when they mix upper- and
// lower-case letters and digits.
//
// The patterns are compiled once; every function is thread-safe.

#include <string>
#include <string_view>

namespace zanthera::clientbundle {

// The scrubbed text.
std::string Scrub(std::string_view text);

// `text` cut out of a longer text (a log's last MiB, a window's newest
// part) with a private-key block it begins inside of (an END marker before
// any BEGIN marker) redacted from its start through that END marker, and a
// block it ends inside of (a BEGIN marker without an END after it) from
// that marker to its end: Scrub takes only whole blocks.
std::string RedactCutPrivateKeys(std::string text);

// One address masked without parsing it: a dotted quad loses its third
// part, anything with a colon not in front loses everything from its last
// colon; other text comes back unchanged.
std::string MaskIP(std::string_view addr);

// An interface address ("203.0.113.9/24" or a bare address, which gets its
// full length) masked with MaskIP unless it is private, loopback,
// link-local, unspecified or in 100.64.0.0/10; text that is no address
// comes back unchanged.
std::string MaskAddr(std::string_view addr);

}  // namespace zanthera::clientbundle
