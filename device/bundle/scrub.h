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
// output of the one before. Private, loopback, link-local and unspecified
// addresses are kept: they say how the machine is set up without naming it.
// Key names written in snake_case with a prefix (`wg_private_key=...`) are
// not caught by the credential pass; long base64 values among them are
// caught by the base64 pass.
//
// The patterns are compiled once; every function is thread-safe.

#include <string>
#include <string_view>

namespace zanthera::clientbundle {

// The scrubbed text.
std::string Scrub(std::string_view text);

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
