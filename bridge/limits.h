// A token bucket: at most `burst` events at once, then `rate` a second. The
// bridge meters each connection's packets and each connection's log lines
// with one, so a door that floods is slowed down without a clock of its own.
#ifndef QUIBBIT_BRIDGE_LIMITS_H
#define QUIBBIT_BRIDGE_LIMITS_H

#include <algorithm>
#include <chrono>

namespace qbridge {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // True when an event may pass now (and counts it). A rate of 0 lets
  // everything pass.
  bool take(Clock::time_point now, double rate, double burst) {
    if (rate <= 0) return true;
    if (!started_) {
      tokens_ = burst;
      last_ = now;
      started_ = true;
    }
    const std::chrono::duration<double> gap = now - last_;
    tokens_ = std::min(burst, tokens_ + gap.count() * rate);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  bool started_ = false;
  double tokens_ = 0;
  Clock::time_point last_{};
};

}  // namespace qbridge

#endif
