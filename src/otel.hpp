#pragma once
// The small tracing interface the recorder starts its telemetry spans with.
// Without trace export every span is a no-op that costs nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
  bool is_recording() const { return data_ != nullptr; }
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

// Starts a span with the process-wide tracer "tarvex-recorder". With no parent
// it starts a new trace; `parent` null means "the current context".
Span start_span(std::string_view name, std::vector<Attribute> attributes, const Context* parent = nullptr,
                bool new_root = false);

// Makes `ctx` current on this thread until destroyed; then restores the previous one.
class ScopedContext {
 public:
  explicit ScopedContext(Context ctx);
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext();

 private:
  Context previous_;
};

Context current_context();

}  // namespace tarvex::otel
