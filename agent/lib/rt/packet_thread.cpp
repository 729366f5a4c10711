/*
 * Runs the io_context on its own thread from construction until stop(), which the destructor also
 * calls.
 */
#include "rt/packet_thread.h"

namespace quellmar::rt {

PacketThread::PacketThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

PacketThread::~PacketThread() { stop(); }

void PacketThread::stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quellmar::rt
