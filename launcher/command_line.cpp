/*
 * Converts between a Windows command line and its argument list. Splitting moves one index forward
 * through the text, first over the program name, then over the later arguments. Building is the
 * inverse: it holds backslashes back until the next character shows whether they need doubling.
 */
#include "launcher/command_line.h"

namespace hm::launcher {
namespace {

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();

  // The program name: quotes group and are dropped, backslashes are plain.
  std::string program;
  bool quoted = false;
  // An unclosed quote carries the name to the end of the line; a leading blank gives an empty
  // name.
  while (i < n && (quoted || !isBlank(line[i]))) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      program.push_back(line[i]);
    }
    ++i;
  }
  args.push_back(std::move(program));

  for (;;) {
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    quoted = false;
    while (i < n && (quoted || !isBlank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t backslashes = 0;
        while (i < n && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          // Three backslashes and a quote give 3 / 2 = 1 backslash and a literal quote.
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote to the next round, where it opens or closes.
        } else {
          arg.append(backslashes, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // So "a""b" reads as a"b, still one argument.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(line[i]);
      ++i;
    }
    // Pushed even when empty, so a bare "" counts as an argument.
    args.push_back(std::move(arg));
  }
  return args;
}

LResult<std::string> buildChildCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return lfail(LauncherError::InvalidArguments);
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return lfail(LauncherError::InvalidArguments);
  }
  if (args[0].find('"') != std::string::npos) return lfail(LauncherError::InvalidArguments);

  std::string out;
  out.push_back('"');
  out += args[0];
  out.push_back('"');
  for (std::size_t a = 1; a < args.size(); ++a) {
    out += " \"";
    std::size_t pending = 0;
    for (char c : args[a]) {
      if (c == '\\') {
        ++pending;
      } else if (c == '"') {
        // One backslash before a quote is written as 1 * 2 + 1 = 3, which splitting turns back
        // into one backslash and a literal quote.
        out.append(pending * 2 + 1, '\\');
        out.push_back('"');
        pending = 0;
      } else {
        out.append(pending, '\\');
        out.push_back(c);
        pending = 0;
      }
    }
    out.append(pending * 2, '\\');
    out.push_back('"');
  }
  return out;
}

}  // namespace hm::launcher
