#pragma once
// The replay session: a checkpoint folder played back through the syncer as
// `sync_chunk` events, paced by `rate_limit_hz`, optionally uploaded through
// the offline meeting worker, followed by the folder's stored analyses as
// `runtime_info` events. The entry point, replay_session_run, is declared
// with the other session bodies in rpc/sessions.hpp.
#include <cstdint>
#include <optional>
#include <string>

#include "channel.hpp"
#include "meeting/grpc_worker/worker.hpp"
#include "result.hpp"
#include "rpc/event.hpp"
#include "rpc/state.hpp"
#include "sync/syncer.hpp"

namespace tarvex {

struct ReplaySession {
  std::optional<Sender<MeetingWorkerMessage>> meeting_worker;  // none when no worker runs
  std::string session_id;
  RecorderState recorder_state = RecorderState::recording();
};

// One synced chunk: `elapsed_ns` grows by 128 ms first, then the chunk goes
// to the host as `sync_chunk` and to the worker as audio, then `sequence_id`
// grows by one. Send failures never stop the replay.
void process_replay_chunk(ReplaySession& session, EventSender& events, SyncedChunk chunk,
                          std::uint64_t& sequence_id, std::uint64_t& elapsed_ns);

// The session's state with every flag false.
void publish_replay_state(const ReplaySession& session, SharedState& state);

// The error form a failure shows the host: a checkpoint error among its
// causes gives that error's code and text, anything else "internal" with the
// failure's own message.
RecorderState checkpoint_error_to_state(const Error& error);

}  // namespace tarvex
