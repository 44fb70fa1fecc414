// Windows only: arguments quoted for a command line so that CommandLineToArgvW and the C runtime hand
// each one back whole, whatever blanks, quotes or backslashes it holds.
#pragma once

#include <string>
#include <string_view>

namespace base::win {

// Quotes around an argument with blanks or quotes (or an empty one), a backslash before each quote,
// backslashes doubled where they precede one. Only ASCII characters matter, so UTF-8 and UTF-16 alike.
template <class Char>
void append_argument(std::basic_string<Char>& line, std::basic_string_view<Char> arg) {
  constexpr Char specials[] = {Char(' '), Char('\t'), Char('\n'), Char('\v'), Char('"'), Char(0)};
  if (!arg.empty() && arg.find_first_of(specials) == std::basic_string_view<Char>::npos) {
    line += arg;
    return;
  }
  line += Char('"');
  std::size_t backslashes = 0;
  for (Char c : arg) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    line.append(c == Char('"') ? backslashes * 2 + 1 : backslashes, Char('\\'));
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, Char('\\'));
  line += Char('"');
}

inline std::string quote_argument(std::string_view arg) {
  std::string quoted;
  append_argument(quoted, arg);
  return quoted;
}

}  // namespace base::win
