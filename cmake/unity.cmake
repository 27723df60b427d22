# Unity build: the sources of tarvex_core and tarvex_tests are compiled in
# groups, each group as one translation unit, so that the headers they share
# (Asio, gRPC, nlohmann::json, GoogleTest) are parsed, instantiated and
# optimised once per group instead of once per file: a build on two cores takes
# about half the time. TARVEX_UNITY=OFF (make ... UNITY=OFF) compiles every
# file alone, which recompiles less after an edit.
#
# A file in no group below is compiled alone, so a new file needs nothing here;
# so is a file with compile options of its own (meeting_analyzer/utils.cpp,
# telemetry/log_layer.cpp), whatever the lists say.
# The files of a group share one scope: two of them must not define the same
# name in their anonymous namespaces (or make a using-directive turn a name of
# one ambiguous in another). When a group fails with "redefinition of" or "is
# ambiguous", move the file to another group or leave it out. Every file's
# log target constant kTarget is renamed per file by the code put before each
# file (UNITY_BUILD_CODE_BEFORE_INCLUDE), so it never clashes.
option(TARVEX_UNITY "compile related sources as one translation unit per group" ON)

# tarvex_unity_groups(<target> <base folder> <prelude> "<name>: <file> <file>..."...)
# <prelude>: code put before every file of the target's groups.
function(tarvex_unity_groups target base prelude)
  if(NOT TARVEX_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
    UNITY_BUILD_UNIQUE_ID TARVEX_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "${prelude}#define TARVEX_UNITY_CAT2(a, b) a##b
#define TARVEX_UNITY_CAT(a, b) TARVEX_UNITY_CAT2(a, b)
#define kTarget TARVEX_UNITY_CAT(kTarget_, TARVEX_UNITY_ID)"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kTarget")
  # g++ takes a file included by the unity source for a header, and warns at
  # each coroutine frame that holds a type of the file's anonymous namespace.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  foreach(group ${ARGN})
    string(REGEX MATCHALL "[^ \t\n]+" words "${group}")
    list(POP_FRONT words name)
    string(REGEX REPLACE ":$" "" name "${name}")
    foreach(f ${words})
      set_source_files_properties(${base}/${f} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target}_${name})
    endforeach()
  endforeach()
endfunction()

# Called from the top-level CMakeLists.txt once tarvex_core exists.
macro(tarvex_core_unity_groups)
  tarvex_unity_groups(tarvex_core ${CMAKE_SOURCE_DIR}/src ""
    "audio_voice: audio_io/format.cpp audio_io/io.cpp audio_io/signal.cpp audio_io/simulated.cpp
      meeting_analyzer/apps/slack.cpp platform/permission_store.cpp platform/system_output.cpp
      tarvex_voice/codec.cpp tarvex_voice/global_client.cpp tarvex_voice/grpc.cpp
      tarvex_voice/label_people.cpp tarvex_voice/network_monitor.cpp tarvex_voice/stream_loop.cpp
      tarvex_voice/token.cpp
      tarvex_voice/socket_options.cpp tarvex_voice/tls_check.cpp"
    "analysis_telemetry: audio_io/rtaudio_host.cpp dnn/aec/nkf.cpp meeting_analyzer/a11y.cpp
      meeting_analyzer/analyzer.cpp meeting_analyzer/monitor.cpp meeting_analyzer/types.cpp
      platform/faults.cpp telemetry/sdk.cpp"
    "base: checkpoint.cpp clock.cpp env_file.cpp fft.cpp json/reader.cpp json/writer.cpp logging.cpp
      meeting/speaker_matching.cpp meeting_analyzer/apps/zoom.cpp os_io.cpp otel.cpp permission.cpp
      platform/core_audio.cpp platform/scene_values.cpp recorder_main.cpp runtime.cpp sound.cpp spectrum.cpp
      telemetry.cpp thread.cpp unicode.cpp utf8.cpp worker.cpp
      png.cpp"
    "codec_record: codec/aac.cpp codec/flac.cpp codec/sink.cpp codec/wav.cpp codec/worker.cpp codec/writer.cpp
      record/file.cpp record/system.cpp record/system_tap/core_audio_text.cpp record/system_tap/exports.cpp
      record/system_tap/module_log.cpp record/system_tap/recorder.cpp record/validator.cpp
      record/wav_input.cpp rpc/dictation_session.cpp
      record/non_finite.cpp"
    "sync_dictation: dictation/grpc_worker/connection.cpp dictation/grpc_worker/streaming.cpp
      dictation/grpc_worker/worker.cpp dnn/ns/gtcrn.cpp dnn/session.cpp dnn/utils.cpp
      record/system_tap/audio_recording_permission.cpp sync/echo.cpp sync/gcc.cpp sync/resampler.cpp
      sync/snr.cpp sync/syncer.cpp telemetry/otlp_http.cpp"
    "analysis_apps: dnn/vad/silero.cpp meeting_analyzer/apps/analyzer_support.cpp
      meeting_analyzer/apps/google_meet.cpp meeting_analyzer/apps/picture.cpp
      meeting_analyzer/apps/window_capture.cpp platform/ax_tree.cpp platform/dlfcn.cpp record/microphone.cpp
      meeting_analyzer/halving.cpp"
    "meeting_worker: meeting/grpc_worker/config_accumulator.cpp meeting/grpc_worker/connection.cpp
      meeting/grpc_worker/events.cpp meeting/grpc_worker/offline.cpp meeting/grpc_worker/streaming.cpp
      meeting/grpc_worker/worker.cpp"
    "platform: platform/accessibility.cpp platform/app_kit.cpp platform/av_foundation.cpp
      platform/core_audio_tap.cpp platform/core_foundation.cpp platform/core_graphics.cpp
      platform/dispatch.cpp platform/foundation.cpp platform/libproc.cpp platform/mach_time.cpp
      platform/objc_runtime.cpp platform/scene.cpp"
    "rpc: rpc/command.cpp rpc/event.cpp rpc/files_in_use.cpp rpc/pacing_limiter.cpp rpc/record_session.cpp
      rpc/replay_session.cpp rpc/samples.cpp rpc/sealed.cpp rpc/server.cpp rpc/session_bodies.cpp
      rpc/session_thread.cpp rpc/state.cpp rpc/stdio.cpp")
endmacro()

# Called from tests/CMakeLists.txt once tarvex_tests exists. GoogleTest's
# headers come first in every group: a test file's using-directive for
# tarvex (which has a tarvex::testing) would otherwise make gmock's own
# "testing::" ambiguous in the file after it. Left out: e2e/replay_test.cpp
# (its json means both nlohmann::json and tarvex::json next to the files that
# include json/reader.hpp), sync/echo_test.cpp and sync/resampler_test.cpp
# (their delayed() and testing:: meet tarvex::testing of dnn/audio_fixtures.hpp).
macro(tarvex_tests_unity_groups)
  tarvex_unity_groups(tarvex_tests ${CMAKE_SOURCE_DIR}/tests "#include <gmock/gmock.h>
#include <gtest/gtest.h>
"
    "base: async_channel_test.cpp channel_test.cpp checkpoint_read_test.cpp checkpoint_test.cpp
      dictation_writer_test.cpp env_file_test.cpp fft_test.cpp logging_test.cpp permission_test.cpp
      sound_test.cpp spectrum_test.cpp worker_test.cpp
      e2e/unlucky_host_test.cpp png_test.cpp"
    "codec_dnn: codec/worker_test.cpp dnn/nkf_test.cpp dnn/session_test.cpp dnn/silero_test.cpp
      record/microphone_test.cpp record/system_tap/recorder_lib_test.cpp telemetry/otlp_export_test.cpp
      winlens/window_list_test.cpp"
    "dictation_writers: codec/writers_test.cpp dictation/stream_test.cpp dictation/worker_settings_test.cpp
      dnn/gtcrn_test.cpp meeting_analyzer/slack_test.cpp meeting_analyzer/types_test.cpp"
    "commands_live: e2e/commands_test.cpp meeting/live_stream_test.cpp platform/accessibility_test.cpp
      sync/snr_test.cpp
      e2e/meeting_stream_test.cpp"
    "syncer: e2e/dictation_test.cpp sync/syncer_scene_test.cpp sync/syncer_test.cpp"
    "e2e: e2e/limits_test.cpp e2e/meeting_monitor_test.cpp e2e/recording_test.cpp e2e/spine_test.cpp
      e2e/telemetry_test.cpp e2e/voice_test.cpp"
    "meeting_platform: meeting/events_test.cpp meeting/offline_test.cpp meeting/speaker_matching_test.cpp
      meeting/worker_settings_test.cpp platform/core_audio_tap_test.cpp platform/core_audio_test.cpp
      platform/dispatch_test.cpp platform/processes_test.cpp platform/scene_test.cpp
      platform/window_server_test.cpp"
    "analysis_record: meeting_analyzer/a11y_test.cpp meeting_analyzer/analyzer_test.cpp
      meeting_analyzer/google_meet_test.cpp meeting_analyzer/monitor_test.cpp meeting_analyzer/utils_test.cpp
      meeting_analyzer/zoom_test.cpp record/file_test.cpp record/microphone_pulse_test.cpp
      record/system_convert_test.cpp record/system_recorder_test.cpp record/validator_test.cpp
      record/wav_input_test.cpp
      e2e/meeting_analysis_test.cpp record/non_finite_test.cpp"
    "rpc: rpc/command_test.cpp rpc/dictation_session_test.cpp rpc/event_test.cpp rpc/pacing_limiter_test.cpp
      rpc/record_session_test.cpp rpc/replay_session_test.cpp rpc/samples_test.cpp rpc/sealed_test.cpp
      rpc/server_test.cpp rpc/state_test.cpp
      rpc/files_in_use_test.cpp"
    "voice: tarvex_voice/client_test.cpp tarvex_voice/codec_test.cpp tarvex_voice/global_client_test.cpp
      tarvex_voice/network_monitor_test.cpp tarvex_voice/stream_test.cpp tarvex_voice/token_test.cpp
      e2e/voice_connection_test.cpp")
endmacro()
