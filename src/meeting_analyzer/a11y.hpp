#pragma once
// Reading other applications' accessibility trees: attributes as text,
// element frames, the depth-first walk every analyzer uses, and the search
// for an element by role.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "platform/accessibility.hpp"
#include "result.hpp"

namespace tarvex {

// An element's frame in global screen points (top-left corner and size).
struct ElementBounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ElementBounds&) const = default;
};
// "ElementBounds { x: 1.0, y: 2.0, width: 3.0, height: 4.0 }".
std::string element_bounds_text(const ElementBounds& b);

// The attribute as UTF-8 text; nothing when it cannot be read or is no string.
std::optional<std::string> ax_string_attribute(platform::AXUIElementRef element, const char* attribute);

// AXPosition and AXSize together; nothing when either cannot be read.
std::optional<ElementBounds> get_ax_element_frame(platform::AXUIElementRef element);

enum class AxWalkAnswer { Continue, SkipSubtree, Stop };
using AxEnter = std::function<AxWalkAnswer(platform::AXUIElementRef)>;
using AxLeave = std::function<void(platform::AXUIElementRef)>;

// The most `enter` calls one walk makes. Elements that share children are
// entered once per path to them, so a tree of a few dozen levels can ask for
// more visits than the walk could ever finish; a real meeting window has a
// few hundred elements.
inline constexpr std::size_t AX_WALK_MAX_VISITED_ELEMENTS = 10'000;

// Depth-first, pre-order, children in AXChildren order: `enter` decides
// whether an element's children are walked, `leave` follows every `enter`.
// Returns the answer that ended the root's walk (Stop ends every ancestor's),
// or the error "Accessibility walk stopped after visiting 10000 elements"
// once that many were entered and more remain (the open elements are left
// first). The walk keeps its own stack, so another application's tree cannot
// exhaust ours however deep it is, and an element already on the path from
// the root (a cycle) gets no children.
Result<AxWalkAnswer> walk_ax_tree(platform::AXUIElementRef root, const AxEnter& enter, const AxLeave& leave);

// The first element in walk order, the root included, whose AXRole is
// `role`; retained for the caller (CFRelease), or null; or the walk's error.
Result<platform::AXUIElementRef> find_element_by_role(platform::AXUIElementRef root, std::string_view role);

// The bidirectional marks, embeddings, overrides and isolates
// (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069); built once.
const re2::RE2& BIDI_CONTROL_REGEX();
// Every bidirectional control replaced by one space.
std::string replace_bidi_controls(std::string_view text);

}  // namespace tarvex
