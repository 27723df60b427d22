#pragma once
// The two threads that carry the host channel on stdin and stdout.
#include <atomic>
#include <functional>

#include "channel.hpp"
#include "rpc/command.hpp"
#include "rpc/event.hpp"

namespace tarvex {

// Reads sealed (or, in debug mode, plain) lines from fd 0, parses each as one
// command and sends it on. Returns at end of input or when the channel closes.
void stdin_reader_run(bool debug_mode, Sender<RpcCommand> commands, const std::function<void()>& on_started = {});
// `on_started` runs right after the start line is logged.
void stdin_reader_run_fd(int fd, bool debug_mode, Sender<RpcCommand> commands,
                         const std::function<void()>& on_started = {});

// Seals each event text and writes it as one line to fd 1. Returns when every
// EventSender is gone.
void stdout_writer_run(bool debug_mode, EventReceiver events, const std::function<void()>& on_started = {});
void stdout_writer_run_fd(int fd, bool debug_mode, EventReceiver events,
                          const std::function<void()>& on_started = {});

// True while the writer is between taking an event and finishing its line.
bool stdout_writer_busy();

}  // namespace tarvex
