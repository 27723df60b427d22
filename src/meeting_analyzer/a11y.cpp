#include "meeting_analyzer/a11y.hpp"

#include <memory>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace tarvex {
namespace {

namespace pf = platform;

using Held = std::unique_ptr<const void, pf::CFReleaser>;

Held copy_attribute(pf::AXUIElementRef element, const char* attribute) {
  Held key(pf::CFStringCreateWithText(attribute));
  pf::CFTypeRef value = nullptr;
  if (pf::AXUIElementCopyAttributeValue(element, static_cast<pf::CFStringRef>(key.get()), &value) != pf::kAXErrorSuccess)
    return nullptr;
  return Held(value);
}

// The elements on the path from the root, found by CFEqual.
class Path {
 public:
  bool contains(pf::AXUIElementRef e) const {
    auto [lo, hi] = on_path_.equal_range(pf::CFHash(e));
    for (auto it = lo; it != hi; ++it)
      if (pf::CFEqual(it->second, e)) return true;
    return false;
  }
  void add(pf::AXUIElementRef e) { on_path_.emplace(pf::CFHash(e), e); }
  void remove(pf::AXUIElementRef e) {
    auto [lo, hi] = on_path_.equal_range(pf::CFHash(e));
    for (auto it = lo; it != hi; ++it)
      if (it->second == e) {
        on_path_.erase(it);
        return;
      }
  }

 private:
  std::unordered_multimap<pf::CFHashCode, pf::AXUIElementRef> on_path_;
};

}  // namespace

std::string element_bounds_text(const ElementBounds& b) {
  return fmt::format("ElementBounds {{ x: {}, y: {}, width: {}, height: {} }}", json::format_debug(b.x),
                     json::format_debug(b.y), json::format_debug(b.width), json::format_debug(b.height));
}

std::optional<std::string> ax_string_attribute(pf::AXUIElementRef element, const char* attribute) {
  Held value = copy_attribute(element, attribute);
  if (!value || pf::CFGetTypeID(value.get()) != pf::kCFStringTypeID) return std::nullopt;
  return pf::CFStringGetText(static_cast<pf::CFStringRef>(value.get()));
}

std::optional<ElementBounds> get_ax_element_frame(pf::AXUIElementRef element) {
  Held position = copy_attribute(element, "AXPosition");
  if (!position) return std::nullopt;
  Held size = copy_attribute(element, "AXSize");
  if (!size) return std::nullopt;
  pf::CGPoint p;
  pf::CGSize s;
  if (pf::CFGetTypeID(position.get()) != pf::kAXValueTypeID || pf::CFGetTypeID(size.get()) != pf::kAXValueTypeID ||
      !pf::AXValueGetValue(static_cast<pf::AXValueRef>(position.get()), pf::kAXValueCGPointType, &p) ||
      !pf::AXValueGetValue(static_cast<pf::AXValueRef>(size.get()), pf::kAXValueCGSizeType, &s))
    return std::nullopt;
  return ElementBounds{p.x, p.y, s.width, s.height};
}

Result<AxWalkAnswer> walk_ax_tree(pf::AXUIElementRef root, const AxEnter& enter, const AxLeave& leave) {
  struct Frame {
    Held element;
    Held children;  // a CFArray
    pf::CFIndex next = 0;
  };
  std::vector<Frame> stack;
  Path path;
  std::size_t visited = 0;

  // Enters `e`; true when its children are to be walked (its frame is then
  // on the stack), else `answer` is what its walk ends with.
  auto open = [&](pf::AXUIElementRef e, AxWalkAnswer& answer) {
    answer = enter(e);
    if (answer == AxWalkAnswer::Continue && !path.contains(e)) {
      Held children = copy_attribute(e, "AXChildren");
      if (children && pf::CFGetTypeID(children.get()) == pf::kCFArrayTypeID) {
        stack.push_back(Frame{Held(pf::CFRetain(e)), std::move(children), 0});
        path.add(e);
        return true;
      }
    }
    leave(e);
    return false;
  };
  auto close_top = [&] {
    auto e = static_cast<pf::AXUIElementRef>(stack.back().element.get());
    path.remove(e);
    leave(e);
    stack.pop_back();
  };

  AxWalkAnswer answer;
  ++visited;
  if (!open(root, answer)) return answer;
  while (!stack.empty()) {
    Frame& top = stack.back();
    auto children = static_cast<pf::CFArrayRef>(top.children.get());
    if (top.next >= pf::CFArrayGetCount(children)) {
      close_top();
      continue;
    }
    const void* child = pf::CFArrayGetValueAtIndex(children, top.next++);
    if (!child || pf::CFGetTypeID(child) != pf::kAXUIElementTypeID) continue;
    if (visited == AX_WALK_MAX_VISITED_ELEMENTS) {
      while (!stack.empty()) close_top();
      return fail(fmt::format("Accessibility walk stopped after visiting {} elements", AX_WALK_MAX_VISITED_ELEMENTS));
    }
    ++visited;
    if (open(static_cast<pf::AXUIElementRef>(child), answer)) continue;
    if (answer == AxWalkAnswer::Stop) {
      while (!stack.empty()) close_top();
      return AxWalkAnswer::Stop;
    }
  }
  return AxWalkAnswer::Continue;
}

Result<pf::AXUIElementRef> find_element_by_role(pf::AXUIElementRef root, std::string_view role) {
  pf::AXUIElementRef found = nullptr;
  auto walked = walk_ax_tree(
      root,
      [&](pf::AXUIElementRef e) {
        if (found) return AxWalkAnswer::Stop;
        if (ax_string_attribute(e, "AXRole") != role) return AxWalkAnswer::Continue;
        found = static_cast<pf::AXUIElementRef>(pf::CFRetain(e));
        return AxWalkAnswer::Stop;
      },
      [](pf::AXUIElementRef) {});
  if (!walked) return fail(std::move(walked.error()));
  return found;
}

const re2::RE2& BIDI_CONTROL_REGEX() {
  static const re2::RE2* re = new re2::RE2("[\\x{200E}\\x{200F}\\x{202A}-\\x{202E}\\x{2066}-\\x{2069}]");
  return *re;
}

std::string replace_bidi_controls(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, BIDI_CONTROL_REGEX(), " ");
  return out;
}

}  // namespace tarvex
