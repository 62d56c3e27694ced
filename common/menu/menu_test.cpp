/*
 * Checks the menu's drawing, key decoding, numbered fallback and prompts without a terminal, by
 * calling the detail functions directly, on pipes where they need descriptors. Input supplies the
 * typed bytes and then the end of input; Output is drained after a call to compare exactly what
 * was printed. What stays unread in Input is checked too, because later readers share the
 * descriptor. Raw mode cannot be set on a pipe, so SelectOn takes its numbered form here.
 */
#include "common/menu/menu.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::clientmenu {
namespace {

using detail::Action;

// Labels count from 1 and row indexes from 0, so "item 3" is row 2 in the expectations below.
std::vector<Entry> Rows(size_t n) {
  std::vector<Entry> rows;
  for (size_t i = 0; i < n; ++i) rows.push_back({"item " + std::to_string(i + 1), false});
  return rows;
}

// A pipe whose read end holds `input` and is then closed for writing, so the
// reader meets the end of input after it.
class Input {
 public:
  explicit Input(const std::string& input) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    // The whole text is written before anyone reads, so it must fit in the pipe's buffer or this
    // write blocks.
    if (::write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      throw std::runtime_error("write");
    ::close(p[1]);
    fd_ = p[0];
  }
  ~Input() { ::close(fd_); }
  int fd() const { return fd_; }
  // What is left unread.
  std::string Rest() const {
    // Reading up to the end of input consumes it, so a second call returns an empty string.
    std::string rest;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
    return rest;
  }

 private:
  int fd_ = -1;
};

// Collects what is written to a pipe (small outputs only: the pipe buffer
// must hold all of it).
class Output {
 public:
  Output() {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    // Both ends stay open until the destructor, so a blocking read would wait for more once the
    // pipe is empty; in non-blocking mode it fails instead, which ends the loop in Take.
    r_ = p[0];
    w_ = p[1];
    ::fcntl(r_, F_SETFL, O_NONBLOCK);
  }
  ~Output() {
    ::close(r_);
    ::close(w_);
  }
  int fd() const { return w_; }
  // Drains the pipe, so a later call returns only what was written since.
  std::string Take() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int r_ = -1, w_ = -1;
};

TEST(Screen, Layout) {
  std::vector<Entry> rows = {{"Status", false}, {"Routing", true}, {"Quit <now>", false}};
  // Index 1 selects the second row; its reverse video also covers the submenu mark and is reset
  // before the line end.
  EXPECT_EQ(detail::Screen("zanthera", "connected", rows, 1),
            "\033[H\033[2Jzanthera\r\n"
            "\033[2mconnected\033[0m\r\n"
            "\r\n"
            "  1. Status\r\n"
            "\033[7m  2. Routing ›\033[0m\r\n"
            "  3. Quit <now>\r\n"
            "\r\n"
            "\033[2m↑↓ or j/k to move · enter to run · 1-3 to jump · q to quit\033[0m\r\n");
  // No subtitle line when there is none.
  EXPECT_EQ(detail::Screen("t", "", Rows(1), 0),
            "\033[H\033[2Jt\r\n\r\n\033[7m  1. item 1\033[0m\r\n\r\n"
            "\033[2m↑↓ or j/k to move · enter to run · q to quit\033[0m\r\n");
}

TEST(Screen, JumpHintAndKeysByRowCount) {
  struct Case {
    size_t rows;
    std::string hint;
  };
  // kKeys holds nine digits and 23 letters (no j, k or q, which move or quit), so row 10 is the
  // first with a letter and gives "a-a", and the range stays at z from 32 rows on.
  const Case cases[] = {
      {1, ""},
      {2, "1-2 to jump · "},
      {9, "1-9 to jump · "},
      {10, "1-9 or a-a to jump · "},
      {12, "1-9 or a-c to jump · "},
      {32, "1-9 or a-z to jump · "},
      {40, "1-9 or a-z to jump · "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    std::string screen = detail::Screen("t", "", Rows(c.rows), 0);
    EXPECT_NE(screen.find("enter to run · " + c.hint + "q to quit"), std::string::npos) << screen;
  }
  std::string forty = detail::Screen("t", "", Rows(40), 39);
  EXPECT_NE(forty.find("\r\n  z. item 32\r\n"), std::string::npos);
  // Rows without a key show a blank in its place, which keeps the dots in one column.
  EXPECT_NE(forty.find("\r\n   . item 33\r\n"), std::string::npos);
  EXPECT_NE(forty.find("\033[7m   . item 40\033[0m"), std::string::npos);
  EXPECT_EQ(forty.find(". item 41"), std::string::npos);
}

TEST(ReadKey, Table) {
  struct Case {
    std::string bytes;
    Action action;
    int row;
    std::string rest;  // what the key leaves unread
  };
  // The letters follow kKeys, not the alphabet: i is row 17 and l is row 18, since j and k are
  // skipped. An escape sequence cut off by the end of input counts as quitting, while a complete
  // unknown one is ignored.
  const Case cases[] = {
      {"", Action::kQuit, -1, ""},         {"q", Action::kQuit, -1, ""},         {"\x03", Action::kQuit, -1, ""},
      {"\x04", Action::kQuit, -1, ""},     {"\r", Action::kEnter, -1, ""},       {"\nx", Action::kEnter, -1, "x"},
      {"k", Action::kUp, -1, ""},          {"j", Action::kDown, -1, ""},         {"\x1b[A", Action::kUp, -1, ""},
      {"\x1bOA", Action::kUp, -1, ""},     {"\x1b[B1", Action::kDown, -1, "1"},  {"\x1bOB", Action::kDown, -1, ""},
      {"\x1b[C", Action::kIgnore, -1, ""}, {"\x1bxq", Action::kIgnore, -1, "q"}, {"\x1b", Action::kQuit, -1, ""},
      {"\x1b[", Action::kQuit, -1, ""},    {"1", Action::kJump, 0, ""},          {"9", Action::kJump, 8, ""},
      {"a", Action::kJump, 9, ""},         {"i", Action::kJump, 17, ""},         {"l", Action::kJump, 18, ""},
      {"z", Action::kJump, 31, ""},        {"0", Action::kIgnore, -1, ""},       {"A", Action::kIgnore, -1, ""},
      {" ", Action::kIgnore, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Input in(c.bytes);
    detail::Key key = detail::ReadKey(in.fd());
    EXPECT_EQ(key.action, c.action);
    if (c.action == Action::kJump) {
      EXPECT_EQ(key.row, c.row);
    }
    EXPECT_EQ(in.Rest(), c.rest);
  }
}

// Input that is not a terminal gets the numbered menu.
TEST(Select, NumberedMenuWhenInputIsNoTerminal) {
  struct Case {
    const char* name;
    std::string input;
    size_t rows;
    int want_row;
    bool want_ok;
    int screens;  // how many times the menu was drawn
  };
  // Typed numbers count from 1, so "12" is row 11. Five rejected answers each cause another
  // drawing, which with the first makes six; "9" followed by the end of input makes two. An empty
  // answer quits, although a valid number follows it.
  const Case cases[] = {
      {"a number", "2\n", 3, 1, true, 1},
      {"blanks around the number", "  3 \n", 3, 2, true, 1},
      {"the last row", "12\n", 12, 11, true, 1},
      {"wrong answers ask again", "x\n0\n4\n+2\n-1\n1\n", 3, 0, true, 6},
      {"q", "q\n", 3, -1, false, 1},
      {"an empty answer", "\n2\n", 3, -1, false, 1},
      {"end of input", "", 3, -1, false, 1},
      {"end of input before a newline", "2", 3, -1, false, 1},
      {"end of input after a wrong answer", "9\n", 3, -1, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in(c.input);
    Output out;
    auto [row, ok] = detail::SelectOn(in.fd(), out.fd(), "Pick", "a subtitle", Rows(c.rows));
    EXPECT_EQ(row, c.want_row);
    EXPECT_EQ(ok, c.want_ok);
    std::string shown = out.Take();
    // The numbered form ends its lines with a plain "\n", unlike Screen, and highlights no row.
    std::string screen = "\033[H\033[2JPick\na subtitle\n\n";
    for (size_t i = 0; i < c.rows; ++i)
      screen += "  " + std::to_string(i + 1) + ". item " + std::to_string(i + 1) + "\n";
    screen += "\nchoose a number (or q to quit): ";
    std::string want;
    for (int i = 0; i < c.screens; ++i) want += screen;
    EXPECT_EQ(shown, want);
  }
}

TEST(Select, NumberedMenuWithoutSubtitleAndNoEntries) {
  Input in("1\n");
  Output out;
  // The entry is a submenu, yet the numbered form prints no mark for it.
  auto [row, ok] = detail::SelectOn(in.fd(), out.fd(), "Pick", "", {{"only", true}});
  EXPECT_EQ(row, 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out.Take(), "\033[H\033[2JPick\n\n  1. only\n\nchoose a number (or q to quit): ");

  // With no entries the call returns before it draws or reads, so the typed line is left for the
  // next reader.
  Input none("1\n");
  auto [row2, ok2] = detail::SelectOn(none.fd(), out.fd(), "Pick", "", {});
  EXPECT_EQ(row2, -1);
  EXPECT_FALSE(ok2);
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(none.Rest(), "1\n");
}

TEST(Prompt, ReadsOneTrimmedLine) {
  Input in("  web server \nnext line\n");
  Output out;
  auto got = detail::PromptOn(in.fd(), out.fd(), "service name");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "web server");
  EXPECT_EQ(out.Take(), "service name: ");
  // The next line is still there for the next reader.
  auto next = detail::PromptOn(in.fd(), out.fd(), "again");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, "next line");

  // Text cut off by the end of input is an error and is not returned as a shorter answer.
  Input partial("no newline");
  auto cut = detail::PromptOn(partial.fd(), out.fd(), "x");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "unexpected end of input");
}

}  // namespace
}  // namespace zanthera::clientmenu
