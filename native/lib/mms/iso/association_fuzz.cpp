// A server association fed arbitrary bytes, either from the start or once associated (after a
// valid connect from a client association).
#include <cstddef>
#include <cstdint>

#include "mms/iso/association.h"
#include "mms/iso/error.h"

using namespace mms::iso;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  AssociationOptions options;
  options.max_tsdu_size = 16 * 1024;
  options.max_tpdu_size_code = 7 + data[0] % 7;
  ServerAssociation server(options);
  try {
    if (data[0] & 0x80) {
      ClientAssociation client;
      const uint8_t initiate[] = {0xA8, 0x00};
      client.Connect(initiate);
      server.Receive(client.TakeOutput());
      client.Receive(server.TakeOutput());
      server.Receive(client.TakeOutput());
      server.Accept(initiate);
    }
    // Two cuts, so that reassembly across reads is exercised.
    size_t cut = in.empty() ? 0 : in[0] % (in.size() + 1);
    server.Receive(in.first(cut));
    server.Receive(in.subspan(cut));
    if (server.state() == AssociationState::kAssociated) {
      const uint8_t pdu[] = {0x8C, 0x00};
      server.Send(pdu);
    }
    server.Abort();
  } catch (const IsoError&) {
  }
  return 0;
}
