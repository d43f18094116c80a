// The Sampled Values listener: supervises up to 16 streams on one network adapter and reports
// each every 500 ms as "sv_rx" (counters, the last ASDU's header values, per-cycle measurements
// of 9-2LE streams or raw samples); publishers that match no stream come once each as
// "sv_unknown" (at most 500, then one "sv_unknown_cap").
//
// Two captures share the adapter: the receiver's, which decodes the ASDUs of the subscribed
// streams, and the listener's own (SvCapture), whose thread records every publisher it sees and
// ticks the receiver after each wake-up. When the own capture cannot open, the receiver runs
// its own thread and no publisher is recorded (no "sv_unknown", "simulate" stays false).
//
// Times (rate, the 1000 ms timeout, the 500 ms period) run on the steady clock, so a change of
// the wall clock changes nothing. Start and Stop run on the request loop; events are written
// under the table lock, and the publishers lock is never held with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "framechannel/request_envelope.h"
#include "netio/handle_set.h"
#include "sv/receiver.h"
#include "tavrin_live/sv_measure.h"

namespace tavrin_live {

inline constexpr size_t kSvStreamLimit = 16;
inline constexpr size_t kSvUnknownLimit = 500;
inline constexpr size_t kSvPublisherLimit = 1000;
inline constexpr int64_t kSvReportPeriodMs = 500;
inline constexpr int64_t kSvTimeoutMs = 1000;
inline constexpr int kSvRepollMs = 20;

// Milliseconds on the steady clock.
int64_t SteadyMs();

// The listener's own capture: records the publisher of every Sampled Values packet (at most
// 1000 publisher keys; a known key's record is overwritten by each packet) and calls `tick`
// until it reports nothing more, after each wake-up.
class SvCapture {
 public:
  using Tick = std::function<bool()>;
  using Publishers = std::map<std::string, SvPublisher>;

  SvCapture() = default;
  ~SvCapture() { Close(); }
  SvCapture(const SvCapture&) = delete;
  SvCapture& operator=(const SvCapture&) = delete;

  // Opens the capture on `device` and starts its thread; false when it cannot (nothing stays
  // open then).
  bool Open(const std::string& device, Tick tick);
  // Ends the thread, closes the capture, empties the publishers; harmless when closed.
  void Close();
  Publishers Snapshot();
  // Records one packet's publisher (public for tests).
  void Record(std::span<const uint8_t> packet);

 private:
  void Run();
  bool Drain();

  std::unique_ptr<capture::Handle> handle_;
  std::unique_ptr<netio::Wakeup> stop_;
  Tick tick_;
  std::thread thread_;
  std::vector<uint8_t> buffer_;
  std::mutex mu_;
  Publishers publishers_;
};

struct SvListenerOptions {
  // Off only in tests of the fallback: the own capture is then never opened.
  bool own_capture = true;
};

class SvListener {
 public:
  explicit SvListener(framechannel::FrameSink events, SvListenerOptions options = {})
      : events_(std::move(events)), options_(options) {}
  ~SvListener() { Stop(); }
  SvListener(const SvListener&) = delete;
  SvListener& operator=(const SvListener&) = delete;

  // The "sv_start" handler: {"listening": true, "streams"}.
  nlohmann::json Start(const nlohmann::json& request);
  // The "sv_stop" handler; harmless when stopped.
  void Stop();

  // One supervision tick at `now_ms` on the steady clock (public for tests).
  void Supervise(int64_t now_ms);

 private:
  void SuperviseLoop();
  nlohmann::json BuildRx(SvStream& stream, int64_t now_ms, const SvCapture::Publishers& seen);
  void Discard();

  framechannel::FrameSink events_;
  SvListenerOptions options_;
  std::unique_ptr<sv::Receiver> receiver_;
  SvCapture capture_;
  std::mutex table_mu_;
  std::map<std::string, std::unique_ptr<SvStream>> streams_;
  std::set<std::string> known_;
  std::set<std::string> reported_;
  bool cap_reported_ = false;
  std::thread supervisor_;
  std::atomic<bool> running_{false};
  std::mutex wake_mu_;
  std::condition_variable wake_;
};

}  // namespace tavrin_live
