#pragma once
// The small tracing interface the recorder starts its telemetry spans with.
// Without trace export every span is a no-op that costs nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvex::telemetry {
class TracerProvider;
}

namespace tarvex::otel {

using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;
struct Attribute {
  std::string key;
  AttributeValue value;
};

struct SpanData;

// A started span; copies share it. end() is idempotent; destroying the last
// copy of a span that was not ended ends it.
class Span {
 public:
  Span() = default;
  // True when the span will be exported (trace export on and sampled).
  bool is_recording() const;
  void set_attribute(std::string key, AttributeValue value);
  void end();
  const std::shared_ptr<SpanData>& data() const { return data_; }
  explicit Span(std::shared_ptr<SpanData> d) : data_(std::move(d)) {}

 private:
  std::shared_ptr<SpanData> data_;
};

// A span context that a thread can make current.
struct Context {
  Span span;
};

// Whether the process-wide tracer exports anything; callers may skip building
// attributes when it does not.
bool enabled();

// Starts a span with the process-wide tracer "tarvex-recorder". With no parent
// it starts a new trace; `parent` null means "the current context"; `new_root`
// ignores any parent.
Span start_span(std::string_view name, std::vector<Attribute> attributes, const Context* parent = nullptr,
                bool new_root = false);

// Makes `ctx` current on this thread until destroyed; then restores the previous one.
// Log spans entered while it is current become children of its span.
class ScopedContext {
 public:
  explicit ScopedContext(Context ctx);
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext();

 private:
  Context previous_;
  std::uint64_t previous_seq_;
};

Context current_context();

namespace detail {
// Installs the process-wide tracer provider (once, at start-up); null: no-op.
void set_tracer_provider(telemetry::TracerProvider* provider);
telemetry::TracerProvider* tracer_provider();
// Per-thread order in which contexts were made current and log spans entered,
// so the more recent of the two is the parent of a new log span.
std::uint64_t next_seq();
std::uint64_t current_context_seq();
}  // namespace detail

}  // namespace tarvex::otel
