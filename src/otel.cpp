#include "otel.hpp"

namespace tarvex::otel {
namespace {
thread_local Context t_current;
}

struct SpanData {};

void Span::set_attribute(std::string, AttributeValue) {}
void Span::end() {}

Span start_span(std::string_view, std::vector<Attribute>, const Context*, bool) { return Span(); }

ScopedContext::ScopedContext(Context ctx) : previous_(t_current) { t_current = std::move(ctx); }
ScopedContext::~ScopedContext() { t_current = std::move(previous_); }

Context current_context() { return t_current; }

}  // namespace tarvex::otel
