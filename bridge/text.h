// Small text helpers the bridge's modules share: chat names and rooms are
// compared without regard to (ASCII) case, and fields are cut to the widths
// a door can hold.
#ifndef QUIBBIT_BRIDGE_TEXT_H
#define QUIBBIT_BRIDGE_TEXT_H

#include <algorithm>
#include <string>
#include <string_view>

namespace qbridge {

inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = lowerAscii(c);
  return out;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

inline std::string_view cut(std::string_view s, std::size_t max) { return s.substr(0, std::min(s.size(), max)); }

}  // namespace qbridge

#endif
