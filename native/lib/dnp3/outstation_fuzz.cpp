// Drives the outstation's request path with arbitrary fragments (each led by its length
// octet) against a small database, with the clock moving between them; answers go nowhere.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "dnp3/loop.h"
#include "dnp3/outstation_impl.h"
#include "dnp3/session.h"

namespace {

class Handler : public dnp3::CommandHandler {
 public:
  // The object is ignored and every select succeeds, so an operate that follows is never turned
  // down because of a select status from here.
  dnp3::CommandStatus Select(const dnp3::Crob&, uint16_t) override {
    return dnp3::CommandStatus::kSuccess;
  }
  dnp3::CommandStatus Operate(const dnp3::Crob&, uint16_t index, dnp3::UpdateHandler& updates,
                              dnp3::OperateType) override {
    // Calls back into the outstation while it is still operating, so the nested update path runs
    // too. The index is passed on unchecked and may lie outside the four points that Config
    // defines.
    updates.Update({dnp3::PointType::kBinaryOutputStatus, index, 1, dnp3::kFlagOnline, {}});
    return dnp3::CommandStatus::kSuccess;
  }
  dnp3::CommandStatus Select(const dnp3::AnalogOutput&, uint16_t) override {
    return dnp3::CommandStatus::kSuccess;
  }
  dnp3::CommandStatus Operate(const dnp3::AnalogOutput&, uint16_t, dnp3::UpdateHandler&,
                              dnp3::OperateType) override {
    // Fails although the matching Select succeeds, which gives the outstation a refused operate
    // status to echo.
    return dnp3::CommandStatus::kNotSupported;
  }
};

dnp3::OutstationConfig Config() {
  dnp3::OutstationConfig config;
  // Small enough that a few rounds of unconfirmed events can fill a buffer.
  config.event_buffer_size = 8;
  for (uint16_t i = 0; i < 4; ++i) {
    config.database.Add(dnp3::PointType::kBinary, i, {1, 1, 1});
    config.database.Add(dnp3::PointType::kDoubleBinary, i, {2, 2, 1});
    // Indexes 0, 100, 200 and 300 leave gaps between points, and 300 does not fit in one octet.
    config.database.Add(dnp3::PointType::kAnalog, static_cast<uint16_t>(i * 100), {5, 7, 2});
    config.database.Add(dnp3::PointType::kCounter, i, {1, 1, 3});
    config.database.Add(dnp3::PointType::kBinaryOutputStatus, i, {});
    config.database.Add(dnp3::PointType::kAnalogOutputStatus, i, {3, 7, 1});
  }
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dnp3::ManualClock clock;
  auto loop = std::make_shared<dnp3::detail::Loop>(dnp3::LogHandler{}, &clock);
  auto outstation =
      std::make_shared<dnp3::detail::OutstationImpl>(loop, Config(), std::make_shared<Handler>());
  dnp3::detail::LinkSession session(
      outstation->link_config(), *loop, [](std::span<const uint8_t>) {},
      [](std::span<const uint8_t>) {});
  outstation->SetEnabled(true);
  outstation->OnOpen(&session, clock.NowMs());
  size_t pos = 0;
  int round = 0;
  while (pos < size) {
    // The length is cut to what is left: an octet of 10 with three octets after it gives 3. The
    // subtraction cannot wrap because pos is below size, and a length of 0 still uses up its own
    // octet, so the loop ends.
    const size_t n = std::min<size_t>(data[pos], size - pos - 1);
    ++pos;
    dnp3::UpdateSet updates;
    // The analog takes a new value each round and the binary alternates between 0 and 1, so there
    // are fresh changes to report.
    updates.Update(dnp3::PointType::kAnalog, 100, round, dnp3::kFlagOnline)
        .Update(dnp3::PointType::kBinary, 1, round & 1, dnp3::kFlagOnline);
    outstation->ApplyUpdates(updates);
    outstation->OnFragment(std::span(data + pos, n), clock.NowMs());
    // Steps run from 0 to 6 seconds and repeat; the 5 second step alone spans the default confirm
    // timeout, while the 10 second select timeout takes several rounds.
    clock.Advance(static_cast<uint64_t>(round % 7) * 1000);
    outstation->OnTimer(clock.NowMs());
    pos += n;
    ++round;
  }
  // Must come before the return, while the session that the outstation points to still exists.
  outstation->OnClose();
  return 0;
}
