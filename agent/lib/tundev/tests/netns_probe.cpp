/*
 * Helpers for tests that run in a network namespace: they read an interface's state back from `ip
 * -j` output, build and parse IPv4/UDP packets, and drive kernel UDP sockets. The tests write
 * packets from udp_packet into the device and read them through UdpSocket, or they send through
 * UdpSocket and check what the device yields with parse_udp_packet. WithoutNetAdmin is a scope
 * guard. It lowers the calling thread's effective CAP_NET_ADMIN while it lives and puts back the
 * capabilities it saved when it is destroyed.
 */
#include "netns_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace quellmar::tundev::testing {

namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

// Builds an AF_INET address with the port in network byte order; the four address bytes are
// already in wire order and are copied as they are.
sockaddr_in to_sockaddr(Ipv4 address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  std::memcpy(&in.sin_addr, address.data(), 4);
  return in;
}

// Sums the header as big-endian 16-bit words, folds the carries back in and complements the
// result. The caller must leave the checksum field at zero. Example of a fold: 0x23456 becomes
// 0x3456 + 0x2 = 0x3458.
std::uint16_t ipv4_header_checksum(std::span<const std::uint8_t> header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += (header[i] << 8) | header[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

// Reads the command's whole standard output until EOF. pclose gives a wait status, so any value
// other than 0 means a nonzero exit or an abnormal end.
std::string run_command(const std::string& command, int* status) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw_errno("popen");
  std::string out;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

std::optional<LinkState> link_state(const std::string& name) {
  int status = 0;
  // `ip` exits nonzero when there is no such device; stderr is discarded so that only the JSON is
  // parsed.
  std::string json = run_command("ip -j addr show dev " + name + " 2>/dev/null", &status);
  if (status != 0) return std::nullopt;
  std::smatch m;
  LinkState state;
  // Each regex_search takes the first match in the text, so a field left unmatched keeps its
  // default value.
  if (std::regex_search(json, m, std::regex(R"re("ifname":"([^"]*)")re"))) state.name = m[1];
  if (std::regex_search(json, m, std::regex(R"re("mtu":(\d+))re"))) state.mtu = std::stoul(m[1]);
  if (std::regex_search(json, m, std::regex(R"re("flags":\[([^\]]*)\])re"))) {
    state.up = m[1].str().find("\"UP\"") != std::string::npos;
  }
  std::regex inet(R"re("family":"inet","local":"([^"]+)"[^}]*?"prefixlen":(\d+))re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), inet); it != std::sregex_iterator(); ++it) {
    state.ipv4.push_back((*it)[1].str() + "/" + (*it)[2].str());
  }
  return state;
}

std::vector<std::uint8_t> udp_packet(Ipv4 src, Ipv4 dst, std::uint16_t src_port, std::uint16_t dst_port,
                                     std::span<const std::uint8_t> payload) {
  // Worked example: a 300-byte payload gives udp_len 308 and total 328.
  const std::size_t udp_len = 8 + payload.size();
  const std::size_t total = 20 + udp_len;
  std::vector<std::uint8_t> p(total, 0);
  // Version 4 with an IHL of 5 words, which is a 20-byte header with no options.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[6] = 0x40;  // don't fragment
  p[8] = 64;    // TTL
  p[9] = 17;    // UDP
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  // The checksum is taken while bytes 10 and 11 are still zero and only over the IP header. The
  // UDP checksum stays 0, which means none.
  auto sum = ipv4_header_checksum(std::span(p.data(), 20));
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  p[20] = static_cast<std::uint8_t>(src_port >> 8);
  p[21] = static_cast<std::uint8_t>(src_port);
  p[22] = static_cast<std::uint8_t>(dst_port >> 8);
  p[23] = static_cast<std::uint8_t>(dst_port);
  p[24] = static_cast<std::uint8_t>(udp_len >> 8);
  p[25] = static_cast<std::uint8_t>(udp_len);
  if (!payload.empty()) std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

std::optional<UdpDatagram> parse_udp_packet(std::span<const std::uint8_t> p) {
  // Rejects anything too short to hold 20 + 8 bytes, anything other than IPv4, and any protocol
  // other than 17.
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return std::nullopt;
  std::size_t ihl = (p[0] & 0x0f) * 4u;
  std::size_t total = (std::size_t{p[2]} << 8) | p[3];
  // The IP total length must equal the span's size exactly. With a header of 20 bytes and a total
  // of 328, the UDP length field must read 308.
  if (ihl < 20 || total != p.size() || ihl + 8 > total) return std::nullopt;
  std::size_t udp_len = (std::size_t{p[ihl + 4]} << 8) | p[ihl + 5];
  if (udp_len != total - ihl) return std::nullopt;
  UdpDatagram d;
  std::memcpy(d.src.data(), &p[12], 4);
  std::memcpy(d.dst.data(), &p[16], 4);
  d.src_port = static_cast<std::uint16_t>((p[ihl] << 8) | p[ihl + 1]);
  d.dst_port = static_cast<std::uint16_t>((p[ihl + 2] << 8) | p[ihl + 3]);
  d.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(ihl + 8), p.end());
  return d;
}

UdpSocket::UdpSocket(Ipv4 address, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_errno("socket");
  auto in = to_sockaddr(address, port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) < 0) {
    ::close(fd_);
    throw_errno("bind");
  }
}

UdpSocket::~UdpSocket() { ::close(fd_); }

std::uint16_t UdpSocket::port() const {
  sockaddr_in in{};
  socklen_t len = sizeof in;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
  return ntohs(in.sin_port);
}

void UdpSocket::send_to(Ipv4 address, std::uint16_t port, std::span<const std::uint8_t> payload) {
  auto in = to_sockaddr(address, port);
  if (::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&in), sizeof in) < 0) {
    throw_errno("sendto");
  }
}

std::optional<std::vector<std::uint8_t>> UdpSocket::receive(std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  // A return of 0 is the timeout and a negative one is a poll error; both give nullopt.
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // 65536 bytes are enough for any UDP datagram, so recv never truncates one.
  std::vector<std::uint8_t> buf(65536);
  auto n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

WithoutNetAdmin::WithoutNetAdmin() {
  // Version 3 covers two data structs of 32 bits each. Pid 0 selects the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  if (::syscall(SYS_capget, &header, saved_) < 0) throw_errno("capget");
  __user_cap_data_struct reduced[2];
  std::memcpy(reduced, saved_, sizeof reduced);
  // Only the effective bit is cleared; the permitted set keeps CAP_NET_ADMIN, which lets the
  // destructor raise it again.
  reduced[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  if (::syscall(SYS_capset, &header, reduced) < 0) throw_errno("capset");
}

WithoutNetAdmin::~WithoutNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  ::syscall(SYS_capset, &header, saved_);
}

}  // namespace quellmar::tundev::testing
