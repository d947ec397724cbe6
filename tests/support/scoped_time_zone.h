// Sets the process's time zone for as long as the object lives and puts
// the old one back afterwards, so tests of local-time formats are exact.
#ifndef QBTEST_SCOPED_TIME_ZONE_H
#define QBTEST_SCOPED_TIME_ZONE_H

#include <cstdlib>
#include <ctime>
#include <string>

namespace qbtest {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char *zone = "UTC") {
    const char *old = std::getenv("TZ");
    hadZone_ = old != nullptr;
    if (hadZone_) oldZone_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadZone_)
      setenv("TZ", oldZone_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone &) = delete;
  ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

 private:
  bool hadZone_ = false;
  std::string oldZone_;
};

}  // namespace qbtest

#endif
