// Feeds arbitrary MMS PDUs to the request handling over the sample VMD: nothing may crash, every
// answer must decode, and an answer to a confirmed request must fit the PDU size (unless even
// the shortest error does not).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "mms/pdu.h"
#include "mms/server/services.h"
#include "mms/server/testing/test_vmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto vmd = mms::server::testing::SampleVmd();
  static const mms::server::ConnectionInfo connection{1, "127.0.0.1:102"};
  if (size < 1) return 0;
  // The first octet picks the negotiated size: 16 up to 65296 octets.
  const size_t max_pdu = 16 + size_t{data[0]} * size_t{data[0]};
  const std::span<const uint8_t> input(data + 1, size - 1);
  mms::server::detail::RequestContext context{*vmd, {}, connection, max_pdu};
  auto answer = mms::server::detail::AnswerPdu(context, input);
  if (!answer) return 0;
  mms::Pdu pdu = mms::Decode(*answer);  // throws (and so fails) for an answer that is no PDU
  if (std::holds_alternative<mms::ConfirmedResponse>(pdu) && answer->size() > max_pdu) {
    std::abort();
  }
  return 0;
}
