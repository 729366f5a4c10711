// Helpers for the device tests that run inside a network namespace of their own: reading the
// interface state back with `ip -j`, building and parsing IPv4/UDP packets, plain UDP sockets, and
// dropping CAP_NET_ADMIN for the calling thread.
#pragma once

#include <linux/capability.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quellmar::tundev::testing {

// Standard output of a shell command; the exit status through `status` when given.
std::string run_command(const std::string& command, int* status = nullptr);

struct LinkState {
  std::string name;
  unsigned mtu = 0;
  bool up = false;
  std::vector<std::string> ipv4;  // "address/prefix"
};

// The interface as `ip -j addr show dev <name>` reports it; nullopt when there is none.
std::optional<LinkState> link_state(const std::string& name);

using Ipv4 = std::array<std::uint8_t, 4>;

// A whole IPv4 packet carrying one UDP datagram (UDP checksum 0: none).
std::vector<std::uint8_t> udp_packet(Ipv4 src, Ipv4 dst, std::uint16_t src_port, std::uint16_t dst_port,
                                     std::span<const std::uint8_t> payload);

struct UdpDatagram {
  Ipv4 src{}, dst{};
  std::uint16_t src_port = 0, dst_port = 0;
  std::vector<std::uint8_t> payload;
};

// The datagram of a whole IPv4/UDP packet; nullopt for anything else or a length that does not add up.
std::optional<UdpDatagram> parse_udp_packet(std::span<const std::uint8_t> packet);

class UdpSocket {
 public:
  UdpSocket(Ipv4 address, std::uint16_t port);  // bound; port 0 for any
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();
  std::uint16_t port() const;
  void send_to(Ipv4 address, std::uint16_t port, std::span<const std::uint8_t> payload);
  // The next datagram's payload, or nullopt after `timeout`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// Removes CAP_NET_ADMIN from the calling thread's effective set for its lifetime.
class WithoutNetAdmin {
 public:
  WithoutNetAdmin();
  WithoutNetAdmin(const WithoutNetAdmin&) = delete;
  WithoutNetAdmin& operator=(const WithoutNetAdmin&) = delete;
  ~WithoutNetAdmin();

 private:
  __user_cap_data_struct saved_[2]{};
};

}  // namespace quellmar::tundev::testing
