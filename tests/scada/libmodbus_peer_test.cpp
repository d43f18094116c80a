// tavrin_gateway served to libmodbus, a second independent Modbus/TCP master (built only when
// libmodbus is installed).
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "answering_gateway.h"
#include "netio/error.h"
#include "tavrin_gateway/slots_test_support.h"

namespace {

using nlohmann::json;

struct Connection {
  explicit Connection(uint16_t port) : ctx(modbus_new_tcp("127.0.0.1", port)) {
    modbus_set_slave(ctx, 1);
    connected = modbus_connect(ctx) == 0;
  }
  ~Connection() {
    modbus_close(ctx);
    modbus_free(ctx);
  }
  modbus_t* ctx;
  bool connected = false;
};

TEST(ScadaLibmodbusTest, LibmodbusMasterAgainstTheGateway) {
  scada_test::AnsweringGateway gw;
  Connection c(gw.StartModbus(scada_test::kPeerPoints, scada_test::kPeerValues));
  ASSERT_TRUE(c.connected) << modbus_strerror(errno);

  uint16_t regs[3] = {};
  ASSERT_EQ(modbus_read_registers(c.ctx, 100, 3, regs), 3) << modbus_strerror(errno);
  EXPECT_EQ(regs[0], 0x3FC0);
  EXPECT_EQ(regs[1], 0x0000);
  EXPECT_EQ(regs[2], 7);
  uint8_t bits[8] = {};
  ASSERT_EQ(modbus_read_input_bits(c.ctx, 0, 8, bits), 8);
  EXPECT_EQ(bits[3], 1);
  EXPECT_EQ(bits[2], 0);

  EXPECT_EQ(modbus_write_bit(c.ctx, 5, 1), 1) << modbus_strerror(errno);
  ASSERT_EQ(modbus_read_bits(c.ctx, 5, 1, bits), 1);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(modbus_write_bit(c.ctx, 6, 1), -1);
  EXPECT_EQ(errno, EMBXSFAIL);
  const uint16_t words[2] = {0x4148, 0x0000};
  EXPECT_EQ(modbus_write_registers(c.ctx, 202, 2, words), 2) << modbus_strerror(errno);
  EXPECT_EQ(modbus_write_register(c.ctx, 202, 1), -1);
  EXPECT_EQ(errno, EMBXILVAL);
  EXPECT_EQ(modbus_read_registers(c.ctx, 300, 1, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(modbus_write_bit(c.ctx, 7, 1), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  modbus_set_slave(c.ctx, 9);
  EXPECT_EQ(modbus_read_registers(c.ctx, 100, 1, regs), -1);
  EXPECT_EQ(errno, EMBXGTAR);

  const std::vector<json> commands = gw.Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[2]["point_id"], "target");
  EXPECT_EQ(commands[2]["value"], 12.5);
}

// Peers that hold slots without being masters: each reconnects as soon as it is dropped; a
// silent one sends nothing, a trickling one sends one byte of a read request every 200 ms.
class SlotHolders {
 public:
  SlotHolders(uint16_t port, int silent, int trickling) {
    for (int i = 0; i < silent + trickling; ++i) {
      threads_.emplace_back([this, port, trickle = i >= silent] { Run(port, trickle); });
    }
  }
  ~SlotHolders() {
    done_ = true;
    for (std::thread& t : threads_) t.join();
  }
  int connects() const { return connects_; }

 private:
  void Run(uint16_t port, bool trickle) {
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 100, 0, 1};
    const netio::Endpoint gateway = netio::ParseEndpoint("127.0.0.1", port);
    while (!done_) {
      netio::TcpSocket s;
      try {
        s = netio::TcpSocket::Connect(gateway, std::chrono::milliseconds(2000));
      } catch (const netio::Error&) {
        continue;
      }
      ++connects_;
      size_t sent = 0;
      while (!done_) {
        if (trickle && sent < sizeof request) {
          s.Write(std::span<const uint8_t>(request + sent, 1));
          ++sent;
        }
        pollfd p{s.fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
          uint8_t buf[64];
          if (s.Read(buf) < 0) break;  // dropped: reconnect at once
        }
      }
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<int> connects_{0};
  std::vector<std::thread> threads_;
};

// Four silent and four trickling peers keep all four slots busy; a real master is still served
// on its first connection and keeps it.
TEST(ScadaLibmodbusTest, SlotHoldersCannotKeepTheMasterOut) {
  scada_test::AnsweringGateway gw;
  const uint16_t port = gw.StartModbus(scada_test::kPeerPoints, scada_test::kPeerValues);
  SlotHolders holders(port, 4, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_GE(holders.connects(), 8);

  Connection c(port);
  ASSERT_TRUE(c.connected) << modbus_strerror(errno);
  // A holder keeps its slot for a window of 1 s after its connect even against a master whose
  // request waits: the first answer may take that long, longer than libmodbus's default.
  modbus_set_response_timeout(c.ctx, 3, 0);
  for (int i = 0; i < 20; ++i) {
    uint16_t regs[1] = {};
    ASSERT_EQ(modbus_read_registers(c.ctx, 102, 1, regs), 1)
        << "read " << i << ": " << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(holders.connects(), 8);  // the holders were dropped and came back meanwhile
}

// A crowd of silent peers from many addresses, larger than the gateway's waiting room and
// reconnecting whenever dropped, does not keep libmodbus out: each fresh connection, as a
// master that retries would make, is answered within libmodbus's response time-out of 2 s.
TEST(ScadaLibmodbusTest, AMasterIsServedBehindACrowdLargerThanTheWaitingRoom) {
  scada_test::AnsweringGateway gw;
  const uint16_t port = gw.StartModbus(scada_test::kPeerPoints, scada_test::kPeerValues);
  tavrin_gateway::Squatters crowd(port, 300, tavrin_gateway::SquatterKind("silent"));
  ASSERT_TRUE(crowd.WaitConnects(300));
  for (int i = 0; i < 5; ++i) {
    Connection c(port);
    ASSERT_TRUE(c.connected) << modbus_strerror(errno);
    modbus_set_response_timeout(c.ctx, 2, 0);
    uint16_t regs[1] = {};
    ASSERT_EQ(modbus_read_registers(c.ctx, 102, 1, regs), 1)
        << "connection " << i << ": " << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 7);
  }
  EXPECT_GT(crowd.connects(), 300);  // the crowd was pushed out and came back meanwhile
}

}  // namespace
