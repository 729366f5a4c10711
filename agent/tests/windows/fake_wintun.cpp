// A stand-in for wintun.dll for tests under Wine, which has no Wintun driver. It exports the
// fourteen entry points with the driver library's signatures and behaviour as the agent relies on
// it, and exchanges the adapter's packets with the test over UDP on 127.0.0.1:
//
//   FAKE_WINTUN_PEER=127.0.0.1:PORT   where the test listens. The library reports to it, as text
//                                     datagrams, "created NAME TYPE", "opened NAME" and "session
//                                     CAPACITY"; every packet the program sends into the adapter
//                                     goes there as one datagram.
//   FAKE_WINTUN_MODE=deny             creating the adapter fails with ERROR_ACCESS_DENIED.
//
// Each datagram the test sends to the library's socket (the source of its reports) is one packet
// that the adapter yields, except the controls "ctl:full" (the send ring reports full from then on),
// "ctl:room" (it has room again; a packet refused meanwhile is reported as "refused <size>") and "ctl:eof"
// (the adapter is going away: reads end once the queued packets are taken).
//
// Built with FAKE_WINTUN_WITHOUT_SEND_PACKET it lacks the entry point WintunSendPacket.
// Winsock 2 first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <ifdef.h>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define EXPORT extern "C" __declspec(dllexport)

namespace {

struct Adapter {
  std::wstring name;
};

struct Session {
  SOCKET socket = INVALID_SOCKET;
  sockaddr_in peer{};
  HANDLE read_event = nullptr;  // manual reset: signalled while packets wait
  std::mutex mutex;
  std::deque<std::vector<BYTE>> received;
  bool full = false;
  bool eof = false;
  std::thread pump;
};

std::mutex report_mutex;

bool peer_address(sockaddr_in& out) {
  const char* text = std::getenv("FAKE_WINTUN_PEER");
  if (!text) return false;
  std::string s(text);
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<u_short>(std::atoi(s.c_str() + colon + 1)));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

std::string narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Reports go from a socket of their own before a session exists.
void report(const std::string& text) {
  std::lock_guard lock(report_mutex);
  sockaddr_in peer;
  if (!peer_address(peer)) return;
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sendto(s, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  closesocket(s);
}

void pump(Session* s) {
  std::vector<char> buffer(70000);
  for (;;) {
    int n = recv(s->socket, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n < 0) return;  // the socket was closed by WintunEndSession
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    std::lock_guard lock(s->mutex);
    if (text == "ctl:full") {
      s->full = true;
    } else if (text == "ctl:room") {
      s->full = false;
    } else if (text == "ctl:eof") {
      s->eof = true;
      SetEvent(s->read_event);
    } else {
      s->received.emplace_back(buffer.begin(), buffer.begin() + n);
      SetEvent(s->read_event);
    }
  }
}

Adapter* opened = nullptr;

}  // namespace

EXPORT Adapter* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested_guid) {
  const char* mode = std::getenv("FAKE_WINTUN_MODE");
  if (mode && std::strcmp(mode, "deny") == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!requested_guid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  report("created " + narrow(name) + " " + narrow(tunnel_type));
  opened = new Adapter{name};
  return opened;
}

EXPORT void WINAPI WintunCloseAdapter(Adapter* adapter) {
  if (adapter == opened) opened = nullptr;
  delete adapter;
}

// No adapter exists before the first create.
EXPORT Adapter* WINAPI WintunOpenAdapter(LPCWSTR name) {
  if (!opened || opened->name != name) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  report("opened " + narrow(name));
  return new Adapter{name};
}

EXPORT void WINAPI WintunGetAdapterLUID(Adapter*, NET_LUID* luid) { luid->Value = 0x0035000001000000ull; }

EXPORT DWORD WINAPI WintunGetRunningDriverVersion() { return 0x0000000E; }

EXPORT BOOL WINAPI WintunDeleteDriver() { return TRUE; }

EXPORT void WINAPI WintunSetLogger(void*) {}

EXPORT Session* WINAPI WintunStartSession(Adapter*, DWORD capacity) {
  auto* s = new Session;
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  if (!peer_address(s->peer)) {
    delete s;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  s->socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s->socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
  s->read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string text = "session " + std::to_string(capacity);
  sendto(s->socket, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<sockaddr*>(&s->peer),
         sizeof s->peer);
  s->pump = std::thread(pump, s);
  return s;
}

EXPORT void WINAPI WintunEndSession(Session* s) {
  closesocket(s->socket);
  s->pump.join();
  CloseHandle(s->read_event);
  delete s;
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(Session* s) { return s->read_event; }

EXPORT BYTE* WINAPI WintunReceivePacket(Session* s, DWORD* size) {
  std::lock_guard lock(s->mutex);
  if (s->received.empty()) {
    if (s->eof) {
      SetLastError(ERROR_HANDLE_EOF);
    } else {
      ResetEvent(s->read_event);
      SetLastError(ERROR_NO_MORE_ITEMS);
    }
    return nullptr;
  }
  auto& front = s->received.front();
  *size = static_cast<DWORD>(front.size());
  BYTE* packet = new BYTE[front.size() + 1];  // + 1: an empty packet still has an address
  std::memcpy(packet, front.data(), front.size());
  s->received.pop_front();
  return packet;
}

EXPORT void WINAPI WintunReleaseReceivePacket(Session*, const BYTE* packet) { delete[] packet; }

// A send slot carries its size in front of the bytes handed out.
EXPORT BYTE* WINAPI WintunAllocateSendPacket(Session* s, DWORD size) {
  std::lock_guard lock(s->mutex);
  if (s->full) {
    // Told to the test, so it knows the packet met the full ring before it makes room.
    std::string refused = "refused " + std::to_string(size);
    sendto(s->socket, refused.data(), static_cast<int>(refused.size()), 0,
           reinterpret_cast<sockaddr*>(&s->peer), sizeof s->peer);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  BYTE* slot = new BYTE[sizeof(DWORD) + size];
  std::memcpy(slot, &size, sizeof size);
  return slot + sizeof(DWORD);
}

#ifndef FAKE_WINTUN_WITHOUT_SEND_PACKET
EXPORT void WINAPI WintunSendPacket(Session* s, const BYTE* packet) {
  const BYTE* slot = packet - sizeof(DWORD);
  DWORD size;
  std::memcpy(&size, slot, sizeof size);
  sendto(s->socket, reinterpret_cast<const char*>(packet), static_cast<int>(size), 0,
         reinterpret_cast<sockaddr*>(&s->peer), sizeof s->peer);
  delete[] slot;
}
#endif
