// The Wintun driver library (wintun.dll) as the agent uses it: its C API, declared here from the
// documented signatures, resolved by name at run time, and a TUN device over one of its adapters.
// Windows only.
#pragma once

// Winsock 2 first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <ifdef.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "rt/dynamic_library.h"
#include "rt/result.h"
#include "tundev/tun_device.h"

namespace quellmar::tundev::wintun {

// Opaque handles of the driver library.
struct Adapter;
struct Session;
using AdapterHandle = Adapter*;
using SessionHandle = Session*;

enum LoggerLevel : int { LOG_INFO, LOG_WARN, LOG_ERR };
using LoggerCallback = void(CALLBACK*)(LoggerLevel level, DWORD64 timestamp, LPCWSTR message);

using CreateAdapterFn = AdapterHandle WINAPI(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested_guid);
using CloseAdapterFn = void WINAPI(AdapterHandle adapter);
using OpenAdapterFn = AdapterHandle WINAPI(LPCWSTR name);
using GetAdapterLuidFn = void WINAPI(AdapterHandle adapter, NET_LUID* luid);
using GetRunningDriverVersionFn = DWORD WINAPI();
using DeleteDriverFn = BOOL WINAPI();
using SetLoggerFn = void WINAPI(LoggerCallback new_logger);
using StartSessionFn = SessionHandle WINAPI(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void WINAPI(SessionHandle session);
using GetReadWaitEventFn = HANDLE WINAPI(SessionHandle session);
using ReceivePacketFn = BYTE* WINAPI(SessionHandle session, DWORD* packet_size);
using ReleaseReceivePacketFn = void WINAPI(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE* WINAPI(SessionHandle session, DWORD packet_size);
using SendPacketFn = void WINAPI(SessionHandle session, const BYTE* packet);

inline constexpr const char LIBRARY_NAME[] = "wintun.dll";
// The largest packet the driver takes or gives.
inline constexpr DWORD MAX_IP_PACKET_SIZE = 0xFFFF;
// The ring capacity of a session: 64 MiB, the driver's maximum.
inline constexpr DWORD SESSION_CAPACITY = 0x4000000;

// The loaded library and its fourteen entry points; the library stays loaded while this lives.
struct Api {
  rt::DynamicLibrary library;
  CreateAdapterFn* create_adapter = nullptr;
  CloseAdapterFn* close_adapter = nullptr;
  OpenAdapterFn* open_adapter = nullptr;
  GetAdapterLuidFn* get_adapter_luid = nullptr;
  GetRunningDriverVersionFn* get_running_driver_version = nullptr;
  DeleteDriverFn* delete_driver = nullptr;
  SetLoggerFn* set_logger = nullptr;
  StartSessionFn* start_session = nullptr;
  EndSessionFn* end_session = nullptr;
  GetReadWaitEventFn* get_read_wait_event = nullptr;
  ReceivePacketFn* receive_packet = nullptr;
  ReleaseReceivePacketFn* release_receive_packet = nullptr;
  AllocateSendPacketFn* allocate_send_packet = nullptr;
  SendPacketFn* send_packet = nullptr;
};

// Loads wintun.dll by its plain name (the default search order: the program's folder first) and
// resolves every entry point. The error says which step failed, with the system's message.
Result<std::shared_ptr<const Api>, std::string> load_api();

// Sets the interface's address and MTU once the adapter exists. The device set-up passes the IP
// helper configuration; a test passes its own.
using ConfigureInterface = std::function<Result<std::monostate, std::string>(const NET_LUID&)>;

// Opens the adapter of that name or creates it (tunnel type "wintun", a fresh GUID), configures its
// interface and starts a session of SESSION_CAPACITY. The halves wait on `executor`.
Result<TunDevice, std::string> open_device(boost::asio::any_io_executor executor,
                                           std::shared_ptr<const Api> api, const std::string& name,
                                           const ConfigureInterface& configure);

// The IP helper configuration: waits up to 5 s for the adapter's IPv4 interface, sets the address
// with the prefix length (replacing an entry of the same address), then the MTU for IPv4 and, when
// the interface has one, IPv6.
Result<std::monostate, std::string> configure_interface(const NET_LUID& luid, const InterfaceConfig& config);

}  // namespace quellmar::tundev::wintun
