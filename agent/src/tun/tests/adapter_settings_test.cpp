#include <gtest/gtest.h>

#include "tun/tun.h"

namespace quellmar::tun {
namespace {

TEST(AdapterSettings, MeshAddressOnTheMeshRangeWithMtu1280Up) {
  struct Case {
    IpAddr mesh_ip;
    std::array<std::uint8_t, 4> address;
  };
  const Case cases[] = {
      {IpAddr::v4(100, 64, 0, 1), {100, 64, 0, 1}},
      {IpAddr::v4(100, 127, 255, 254), {100, 127, 255, 254}},
      // Outside the mesh range: the netmask stays the mesh's all the same.
      {IpAddr::v4(10, 0, 0, 7), {10, 0, 0, 7}},
  };
  for (const auto& c : cases) {
    auto config = tundev::interface_config(adapter_settings(c.mesh_ip));
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(*config, (tundev::InterfaceConfig{"wintun", c.address, {255, 192, 0, 0}, 10, 1280, true}));
  }
}

}  // namespace
}  // namespace quellmar::tun
