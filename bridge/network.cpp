// Event fields, name keys and the remote roster; see network.h.
#include "network.h"

#include <algorithm>

#include "text.h"

namespace qbridge {

// Splits at every '~' and keeps empty fields, so "a~~b" gives "a", "", "b", a trailing '~' gives
// an empty last field, and text without '~' (such as "H") gives one field. The views point into
// the caller's text, which must outlive them.
std::vector<std::string_view> eventFields(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t sep = text.find('~');
    out.push_back(text.substr(0, sep));
    if (sep == std::string_view::npos) return out;
    text.remove_prefix(sep + 1);
  }
}

// Puts '~' only between fields, so eventFields gives the same fields back as long as none of them
// holds '~'.
std::string eventOf(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += '~';
    out += f;
    first = false;
  }
  return out;
}

// Lower-cases each byte and writes it as two lower-case hex digits after "u", so "ab" becomes
// "u6162". An empty name gives just "u".
std::string nameKey(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "u";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(lowerAscii(c));
    key += kHex[u >> 4];
    key += kHex[u & 15];
  }
  return key;
}

// Scans every caller and returns their keys, which are the lower-case names.
std::vector<std::string> RemoteState::callersOf(std::string_view bridge) const {
  std::vector<std::string> out;
  for (const auto &[key, c] : callers) {
    if (c.bridge == bridge) out.push_back(key);
  }
  return out;
}

// Lower-cases the name first, because the callers are keyed by lower-case name.
const RemoteCaller *RemoteState::find(std::string_view name) const {
  auto it = callers.find(lower(name));
  return it == callers.end() ? nullptr : &it->second;
}

// Keeps only the newest kHistoryLines (20) lines of each room, keyed by lower-case room, and drops
// the oldest first.
void RemoteState::remember(const HistoryLine &line) {
  auto &lines = history[lower(line.room)];
  lines.push_back(line);
  while (lines.size() > kHistoryLines) lines.pop_front();
}

}  // namespace qbridge
