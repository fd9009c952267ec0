/*
 * Works out when the path is next looked at, counts events in a sliding window, and compares
 * running counts of written and delivered packets between samples. Each class only keeps times and
 * counts: the caller passes in the current time and polls next, add or failing.
 */
#include "platform/ndisrd/path_keeping.h"

#include <algorithm>

namespace pomu::platform::ndisrd {

// bring_forward only moves the due time earlier, so later announcements in a burst cannot push the
// look back. The first one fixes it at kSettle after itself.
void LookSchedule::announced(PathClock::time_point now) { bring_forward(now + kSettle); }

void LookSchedule::consumed(bool new_flow, PathClock::time_point now) {
  consumed_ = now;
  if (!new_flow) return;
  // Its first reply should find the path: asked about at once.
  bring_forward(looked_ ? std::max(now, *looked_ + kNewFlowSpacing) : now);
}

void LookSchedule::looked(bool held, PathClock::time_point now) {
  looked_ = now;
  // A look satisfies every request made before it; only a failed look asks for another one.
  due_.reset();
  if (!held) due_ = now + kRetry;
}

std::optional<PathClock::time_point> LookSchedule::next() const {
  std::optional<PathClock::time_point> at = due_;
  if (consumed_) {
    // Once a second while consuming (the device still consumes at the time of the look), and
    // when it consumes again after a pause.
    const PathClock::time_point periodic =
        looked_ ? std::max(*looked_ + kCheckEvery, *consumed_) : *consumed_;
    // Example: a look at 11 s with the last packet at 0 s gives 12 s, which is 12 s past
    // consumption, so no periodic look. A packet at 20 s gives max(12, 20) = 20 s, due at once.
    if (periodic - *consumed_ < kConsumingFor && (!at || periodic < *at)) at = periodic;
  }
  return at;
}

bool Tally::add(PathClock::time_point now) {
  times_.push_back(now);
  while (now - times_.front() > window_) times_.pop_front();
  return times_.size() > limit_;
}

void DeliveryWatch::sample(std::uint64_t written, std::uint64_t delivered,
                           PathClock::time_point now) {
  if (!sampled_) {
    sampled_ = now;
  } else {
    writing_ = written != written_;
    if (delivered != delivered_) {
      stretch_.reset();
    } else if (writing_) {
      // A stretch whose last write lies more than kQuiet back is started over rather than
      // extended.
      if (!stretch_ || now - stretch_->last_write > kQuiet) {
        stretch_ = Stretch{.since = now, .last_write = now};
      }
      stretch_->written += written - written_;
      stretch_->last_write = now;
    }
  }
  last_ = now;
  written_ = written;
  delivered_ = delivered;
}

bool DeliveryWatch::failing() const {
  return stretch_ && writing_ && last_ - stretch_->since >= kUndeliveredLimit &&
         stretch_->written >= kUndeliveredMinimum;
}

}  // namespace pomu::platform::ndisrd
