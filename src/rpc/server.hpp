#pragma once
// The command server loop on the main thread.
#include "channel.hpp"
#include "rpc/command.hpp"
#include "rpc/event.hpp"
#include "rpc/state.hpp"
#include "thread.hpp"

namespace tarvex {

struct ServerContext {
  EventSender event_sender;
  SharedState shared_state;
  Receiver<RpcCommand> command_receiver;
  JoinHandle<void> stdout_writer;
  JoinHandle<void> stdin_reader;
};

// Serves commands until the command channel closes, publishing a `state`
// event after every 500 ms without a command; then waits for every session.
void rpc_server_run(ServerContext& ctx);

}  // namespace tarvex
