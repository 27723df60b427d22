#pragma once
// The command server loop on the main thread.
#include "channel.hpp"
#include "rpc/command.hpp"
#include "rpc/event.hpp"
#include "rpc/session_thread.hpp"
#include "rpc/state.hpp"
#include "thread.hpp"

namespace tarvex {

struct ServerContext {
  EventSender event_sender;
  SharedState shared_state;
  Receiver<RpcCommand> command_receiver;
  RunningSessions running_sessions;
  JoinHandle<void> stdout_writer;
  JoinHandle<void> stdin_reader;
};

// Serves commands until the command channel closes, publishing a `state`
// event after every 500 ms without a command; then stops and joins every
// running session.
void rpc_server_run(ServerContext& ctx);

void route_command_to_session(ServerContext& ctx, const std::string& session_id, SessionCommand command);

bool session_exists(const RunningSessions& running, const std::string& session_id);

// Forwards the labels to the speech service on the shared runtime, blocking
// this thread until the call ends; the outcome is only logged.
void handle_label_people(LabelPeople command);

}  // namespace tarvex
