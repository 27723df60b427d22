#include "otel.hpp"

#include <atomic>

#include "telemetry/sdk.hpp"

namespace tarvex::otel {
namespace {
constexpr std::string_view kTracerName = "tarvex-recorder";

std::atomic<telemetry::TracerProvider*> g_provider{nullptr};
thread_local Context t_current;
thread_local std::uint64_t t_current_seq = 0;
thread_local std::uint64_t t_seq = 0;
}  // namespace

bool Span::is_recording() const { return data_ && data_->provider != nullptr; }

void Span::set_attribute(std::string key, AttributeValue value) {
  if (data_) data_->set_attribute(std::move(key), std::move(value));
}

void Span::end() {
  if (data_) data_->end();
}

bool enabled() { return g_provider.load(std::memory_order_acquire) != nullptr; }

Span start_span(std::string_view name, std::vector<Attribute> attributes, const Context* parent, bool new_root) {
  telemetry::TracerProvider* provider = g_provider.load(std::memory_order_acquire);
  if (!provider) return Span();
  static const std::shared_ptr<SpanData> kNone;
  const std::shared_ptr<SpanData>& p = new_root ? kNone : parent ? parent->span.data() : t_current.span.data();
  return provider->start_span(kTracerName, name, std::move(attributes), p);
}

ScopedContext::ScopedContext(Context ctx) : previous_(t_current), previous_seq_(t_current_seq) {
  t_current = std::move(ctx);
  t_current_seq = detail::next_seq();
}

ScopedContext::~ScopedContext() {
  t_current = std::move(previous_);
  t_current_seq = previous_seq_;
}

Context current_context() { return t_current; }

namespace detail {
void set_tracer_provider(telemetry::TracerProvider* provider) {
  g_provider.store(provider, std::memory_order_release);
}
telemetry::TracerProvider* tracer_provider() { return g_provider.load(std::memory_order_acquire); }
std::uint64_t next_seq() { return ++t_seq; }
std::uint64_t current_context_seq() { return t_current_seq; }
}  // namespace detail

}  // namespace tarvex::otel
