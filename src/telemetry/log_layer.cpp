#include "telemetry/log_layer.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "clock.hpp"
#include "json/writer.hpp"
#include "thread.hpp"

namespace tarvex::telemetry {
namespace {

constexpr std::string_view kTracerName = "tarvex-recorder";

struct LogSpanState {
  std::shared_ptr<otel::SpanData> span;
  std::uint64_t created_ns = 0;
  std::uint64_t entered_ns = 0;
};

otel::AttributeValue attribute_value(const log::Value& v) {
  return std::visit(
      [](const auto& x) -> otel::AttributeValue {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::string>) return x;
        else if constexpr (std::is_same_v<X, log::Display>) return x.text;
        else if constexpr (std::is_same_v<X, std::uint64_t>) {
          if (x <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(x);
          return std::to_string(x);
        } else if constexpr (std::is_same_v<X, std::int64_t>) return x;
        else if constexpr (std::is_same_v<X, double>) return x;
        // A float32 field keeps its decimal meaning (0.1f exports as 0.1).
        else if constexpr (std::is_same_v<X, float>) return std::strtod(json::format_debug(x).c_str(), nullptr);
        else return static_cast<bool>(x);
      },
      v.v);
}

void add_fields(std::vector<otel::Attribute>& out, log::Fields fields) {
  for (const auto& f : fields) out.push_back({f.name, attribute_value(f.value)});
}

void add_code_location(std::vector<otel::Attribute>& out, std::string_view target, const std::source_location& loc) {
  out.push_back({"code.file.path", std::string(source_path(loc.file_name()))});
  out.push_back({"code.module.name", std::string(target)});
  out.push_back({"code.line.number", static_cast<std::int64_t>(loc.line())});
}

std::int64_t os_thread_id() {
  thread_local const std::int64_t tid = static_cast<std::int64_t>(::syscall(SYS_gettid));
  return tid;
}

std::optional<std::string> thread_name() {
  const std::string& name = current_thread_name();
  if (name.empty() || name == "<unnamed>") return std::nullopt;
  return name;
}

const char* level_name(log::Level l) {
  switch (l) {
    case log::Level::Trace: return "TRACE";
    case log::Level::Debug: return "DEBUG";
    case log::Level::Info: return "INFO";
    case log::Level::Warn: return "WARN";
    case log::Level::Error: return "ERROR";
  }
  return "";
}

int severity_number(log::Level l) {
  switch (l) {
    case log::Level::Trace: return 1;
    case log::Level::Debug: return 5;
    case log::Level::Info: return 9;
    case log::Level::Warn: return 13;
    case log::Level::Error: return 17;
  }
  return 0;
}

// The innermost log span or the context made current on this thread, whichever
// was entered last.
std::shared_ptr<otel::SpanData> active_span(void* innermost) {
  auto* state = static_cast<LogSpanState*>(innermost);
  const otel::Context ctx = otel::current_context();
  const auto& current = ctx.span.data();
  if (state && state->span && (!current || state->span->seq > otel::detail::current_context_seq()))
    return state->span;
  return current;
}

}  // namespace

std::string_view source_path(const char* file) {
  std::string_view f(file ? file : "");
#ifdef TARVEX_SOURCE_ROOT
  constexpr std::string_view root = TARVEX_SOURCE_ROOT;
  if (f.substr(0, root.size()) == root) f.remove_prefix(root.size());
#endif
  return f;
}

std::shared_ptr<void> ExportLayer::span_entered(log::Level, std::string_view target, std::string_view name,
                                                log::Fields fields, const std::source_location& loc,
                                                void* enclosing) {
  if (!traces_) return nullptr;
  auto state = std::make_shared<LogSpanState>();
  state->created_ns = monotonic_now_ns();
  std::vector<otel::Attribute> attrs;
  attrs.reserve(fields.size() + 7);
  add_fields(attrs, fields);
  add_code_location(attrs, target, loc);
  attrs.push_back({"thread.id", os_thread_id()});
  if (auto n = thread_name()) attrs.push_back({"thread.name", std::move(*n)});
  otel::Span span = traces_->start_span(kTracerName, name, std::move(attrs), active_span(enclosing));
  state->span = span.data();
  state->span->seq = otel::detail::next_seq();
  state->entered_ns = monotonic_now_ns();
  return state;
}

void ExportLayer::span_exited(void* p) {
  auto* state = static_cast<LogSpanState*>(p);
  if (!state->span) return;
  std::uint64_t exited = monotonic_now_ns();
  state->span->set_attribute("busy_ns", static_cast<std::int64_t>(exited - state->entered_ns));
  state->span->set_attribute("idle_ns", static_cast<std::int64_t>(state->entered_ns - state->created_ns));
  state->span->end();
}

void ExportLayer::record(log::Level level, std::string_view target, std::string_view message, log::Fields fields,
                         const std::source_location& loc, void* span) {
  if (logs_) {
    LogItem item;
    item.time_unix_ns = unix_now_ns();
    item.severity_number = severity_number(level);
    item.severity_text = level_name(level);
    item.body = std::string(message);
    item.attributes.reserve(fields.size());
    add_fields(item.attributes, fields);
    if (auto active = active_span(span)) {
      item.span.emplace(active->trace_id, active->span_id);
      item.sampled = active->sampled;
    }
    logs_->emit(std::move(item));
  }
  auto* state = static_cast<LogSpanState*>(span);
  if (traces_ && state && state->span && state->span->provider) {
    SpanEvent ev;
    ev.name = std::string(message);
    ev.time_unix_ns = unix_now_ns();
    ev.attributes.reserve(fields.size() + 5);
    add_fields(ev.attributes, fields);
    ev.attributes.push_back({"level", std::string(level_name(level))});
    ev.attributes.push_back({"target", std::string(target)});
    add_code_location(ev.attributes, target, loc);
    state->span->add_event(std::move(ev));
    if (level == log::Level::Error) state->span->set_error();
  }
}

}  // namespace tarvex::telemetry
