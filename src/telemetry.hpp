#pragma once
// Start-up of logging (and, when configured, telemetry export), the ".env"
// loader, and the flush used before a thread aborts.
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

namespace telemetry {
class LoggerProvider;
class TracerProvider;
class MeterProvider;
}  // namespace telemetry

// Loads ".env", installs the console subscriber and any telemetry export.
// Called once, on the main thread, before any other thread starts.
void init_telemetry(const std::optional<std::string>& level);

// Completes the environment from the nearest ".env" (working directory or a
// parent). Silent in every case; variables already set keep their values.
void load_env_file();

// Reads a variable: absent, not UTF-8, or blank after trimming gives nullopt.
std::optional<std::string> env_trimmed(const char* name);

// Reads a variable as stored; absent or not UTF-8 gives nullopt.
std::optional<std::string> env_utf8(const std::string& name);

// `s` without the Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);

// Flushes pending spans and log records (when export is on) and waits 200 ms.
void flush_telemetry();

// Exports the spans and log records still queued, waiting at most about a
// second for each: the process is about to end.
void flush_telemetry_at_exit();

// The export pipelines that init_telemetry built (null when a pipeline is off
// or failed to build). Set once, never cleared.
telemetry::LoggerProvider* logger_provider();
telemetry::TracerProvider* tracer_provider();
telemetry::MeterProvider* meter_provider();

// --- pieces exposed for tests ---

// Applies the lines of one ".env" text to the environment, stopping at the
// first malformed line. Returns the number of lines applied or skipped before
// the stop (or all of them).
std::size_t apply_env_text(std::string_view text);

// Finds the ".env" file from `start_dir` upwards; empty when none.
std::string find_env_file(const std::string& start_dir);

bool is_valid_utf8(std::string_view s);

}  // namespace tarvex
