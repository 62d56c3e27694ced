// Write: the JSON text of a tree with the layout and escaping of Marshal.

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/utf8.h"
#include "protocol/protojson/protojson.h"
#include "protocol/protojson/text.h"

namespace zanthera::protojson {

namespace {

// Only what JSON requires: the quote, the backslash and control characters.
void AppendString(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Builds the text in one string by recursion: Value handles each kind of node and Break adds the
// line breaks of the indented layout. One Writer serves one tree.
class Writer {
 public:
  explicit Writer(Layout layout) : indented_(layout == Layout::kIndented) {}

  // depth is the nesting level of v itself: children go at depth + 1 and the closing bracket
  // returns to depth. Indented, the array [1] at depth 0 gives a bracket, then a line with two
  // spaces and 1, then a bracket in column 0.
  core::Result<void> Value(const ordered_json& v, int depth) {
    switch (v.type()) {
      case ordered_json::value_t::null:
        out_ += "null";
        break;
      case ordered_json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case ordered_json::value_t::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        break;
      case ordered_json::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        break;
      case ordered_json::value_t::number_float: {
        double d = v.get<double>();
        // NaN and the infinities have no JSON spelling, and FormatDouble requires a finite value.
        if (!std::isfinite(d)) return core::Fail("json: a number is not finite");
        out_ += FormatDouble(d);
        break;
      }
      case ordered_json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        if (!core::ValidUTF8(s)) return core::Fail("json: string is not valid UTF-8");
        AppendString(out_, s);
        break;
      }
      case ordered_json::value_t::array: {
        // An empty container skips Break, so it stays on one line in both layouts.
        if (v.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_ += ',';
          first = false;
          Break(depth + 1);
          // An error further down ends the whole walk and leaves partial text in out_, which Write
          // never hands out.
          ZA_RETURN_IF_ERROR(Value(item, depth + 1));
        }
        Break(depth);
        out_ += ']';
        break;
      }
      case ordered_json::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        // Members are written in the tree's own iteration order; nothing is sorted here.
        for (const auto& [key, item] : v.items()) {
          if (!first) out_ += ',';
          first = false;
          Break(depth + 1);
          if (!core::ValidUTF8(key)) return core::Fail("json: object key is not valid UTF-8");
          AppendString(out_, key);
          out_ += indented_ ? ": " : ":";
          ZA_RETURN_IF_ERROR(Value(item, depth + 1));
        }
        Break(depth);
        out_ += '}';
        break;
      }
      case ordered_json::value_t::binary:
      case ordered_json::value_t::discarded:
        return core::Fail("json: value has no JSON form");
    }
    return core::Ok();
  }

  // Moves the text out, so call it once, after Value has succeeded.
  std::string Take() { return std::move(out_); }

 private:
  // Does nothing unless the layout is indented, so Value can call it unconditionally. At depth 2
  // it adds a newline and four spaces.
  void Break(int depth) {
    if (!indented_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  bool indented_;
  std::string out_;
};

}  // namespace

[[nodiscard]] core::Result<std::string> Write(const ordered_json& value, Layout layout) {
  Writer w(layout);
  ZA_RETURN_IF_ERROR(w.Value(value, 0));
  return w.Take();
}

}  // namespace zanthera::protojson
