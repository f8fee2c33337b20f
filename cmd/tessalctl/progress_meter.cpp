#include "tessalctl/progress_meter.h"

#include <algorithm>

#include "base/io.h"
#include "base/text.h"
#include "tessalctl/state_text.h"

namespace tessalctl {
namespace {

// How much a new measurement counts against the rate so far.
constexpr double kNewWeight = 0.3;

bool CountsBytes(agent::State::Phase phase) {
  return phase == agent::State::DOWNLOADING || phase == agent::State::WRITING;
}

// What a phase without bytes is doing, for the line; idle is the update's start until a phase of
// it was seen, then its end.
std::string Doing(agent::State::Phase phase, bool began) {
  switch (phase) {
    case agent::State::IDLE: return began ? "ended" : "starting";
    case agent::State::VERIFYING: return "verifying the image";
    case agent::State::FLUSHING: return "flushing the slot to disk";
    case agent::State::SWITCHING: return "switching the boot default";
    case agent::State::RESTARTING: return "restarting";
    default: return PhaseWord(phase);
  }
}

}  // namespace

void ProgressMeter::Measure(const agent::State& state, Clock::time_point now) {
  if (!phase_ || *phase_ != state.phase() || state.bytes_done() < measured_bytes_) {
    phase_ = state.phase();
    rate_.reset();
    measured_at_ = now;
    measured_bytes_ = state.bytes_done();
    return;
  }
  const double seconds = std::chrono::duration<double>(now - measured_at_).count();
  if (seconds <= 0) return;
  const double sample = static_cast<double>(state.bytes_done() - measured_bytes_) / seconds;
  rate_ = rate_ ? (1 - kNewWeight) * *rate_ + kNewWeight * sample : sample;
  measured_at_ = now;
  measured_bytes_ = state.bytes_done();
}

std::string ProgressMeter::Line(const agent::State& state, Clock::time_point now) {
  Measure(state, now);
  if (state.phase() != agent::State::IDLE) began_ = true;
  if (!CountsBytes(state.phase())) return Doing(state.phase(), began_);
  std::string line = PhaseWord(state.phase());
  const bool total_known = state.has_bytes_total() && state.bytes_total() > 0;
  if (!total_known && state.bytes_done() == 0) return line;
  const uint64_t done = total_known ? std::min(state.bytes_done(), state.bytes_total()) : state.bytes_done();
  if (total_known) {
    const auto percent =
        static_cast<unsigned>(static_cast<double>(done) * 100 / static_cast<double>(state.bytes_total()));
    line += "  " + std::to_string(percent) + "%  " + ByteText(done) + " of " + ByteText(state.bytes_total());
  } else {
    line += "  " + ByteText(done);
  }
  if (rate_) {
    line += "  " + ByteText(static_cast<uint64_t>(*rate_)) + "/s";
    if (total_known && *rate_ > 0) {
      const double left = static_cast<double>(state.bytes_total() - done) / *rate_;
      line += "  " + DurationText(std::chrono::seconds(static_cast<long long>(left + 0.5))) + " left";
    }
  }
  return line;
}

void TerminalLine::Draw(const std::string& text) {
  // Back to the start of the line, the new text, and the rest of the old one cleared.
  (void)base::WriteAll(fd_, "\r" + base::PrintableText(text) + "\x1b[K");
  drawn_ = true;
}

void TerminalLine::Finish() {
  if (drawn_) (void)base::WriteAll(fd_, "\n");
  drawn_ = false;
}

}  // namespace tessalctl
