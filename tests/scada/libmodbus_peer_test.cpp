// tavrin_gateway served to libmodbus, a second independent Modbus/TCP master (built only when
// libmodbus is installed).
#include <errno.h>
#include <gtest/gtest.h>
#include <modbus.h>

#include <string>

#include "answering_gateway.h"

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

}  // namespace
