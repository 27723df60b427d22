// The stand-in's accessibility trees: what a read gives for every kind of
// attribute value, shared elements, the permission and faults.
#include "platform/accessibility.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/scene.hpp"

using namespace tarvex::platform;

namespace {

using Held = std::unique_ptr<const void, CFReleaser>;

constexpr const char* kTree = R"({"version": 1, "processes": [{"pid": 50, "name": "app", "ax": {
  "id": "app", "AXRole": "AXApplication", "AXTitle": "App",
  "AXNumber": {"int64": 7}, "AXRatio": 0.5, "AXFocused": true, "AXNothing": null,
  "AXPosition": {"point": [10, 20.5]}, "AXSize": {"size": [300, 200]}, "AXFrame": {"rect": [1, 2, 3, 4]},
  "AXDescription": {"error": "kAXErrorCannotComplete"}, "AXHelp": {"error": -25212},
  "AXChildren": [{"id": "win", "AXRole": "AXWindow", "AXChildren": [{"ref": "app"}]}, {"ref": "win"}, "not an element"]
}}]})";

struct Read {
  AXError error;
  Held value;
};

Read read(AXUIElementRef e, const char* attribute) {
  Held key(CFStringCreateWithText(attribute));
  CFTypeRef value = reinterpret_cast<CFTypeRef>(0x1);
  AXError error = AXUIElementCopyAttributeValue(e, static_cast<CFStringRef>(key.get()), &value);
  return {error, Held(value)};
}

std::string text(const Held& v) { return CFStringGetText(static_cast<CFStringRef>(v.get())); }

Held child(AXUIElementRef e, CFIndex i) {
  Read children = read(e, "AXChildren");
  EXPECT_EQ(children.error, kAXErrorSuccess);
  return Held(CFRetain(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(children.value.get()), i)));
}

}  // namespace

TEST(Accessibility, AttributesReadAsTheirCoreFoundationTypes) {
  use_scene_for_testing(kTree);
  Held app(AXUIElementCreateApplication(50));
  auto e = static_cast<AXUIElementRef>(app.get());
  EXPECT_EQ(CFGetTypeID(e), AXUIElementGetTypeID());

  EXPECT_EQ(text(read(e, "AXTitle").value), "App");
  Read number = read(e, "AXNumber");
  ASSERT_EQ(number.error, kAXErrorSuccess);
  EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(number.value.get())), kCFNumberSInt64Type);
  EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(read(e, "AXRatio").value.get())), kCFNumberFloat64Type);
  EXPECT_EQ(read(e, "AXFocused").value.get(), kCFBooleanTrue);

  CGPoint p;
  CGSize s;
  CGRect r;
  Read held_position = read(e, "AXPosition");
  auto position = static_cast<AXValueRef>(held_position.value.get());
  ASSERT_TRUE(AXValueGetValue(position, kAXValueCGPointType, &p));
  EXPECT_EQ(p.x, 10);
  EXPECT_EQ(p.y, 20.5);
  EXPECT_FALSE(AXValueGetValue(position, kAXValueCGSizeType, &s));
  Read size = read(e, "AXSize");
  ASSERT_TRUE(AXValueGetValue(static_cast<AXValueRef>(size.value.get()), kAXValueCGSizeType, &s));
  EXPECT_EQ(s.width, 300);
  Read frame = read(e, "AXFrame");
  ASSERT_TRUE(AXValueGetValue(static_cast<AXValueRef>(frame.value.get()), kAXValueCGRectType, &r));
  EXPECT_EQ(r.size.height, 4);

  struct Failing {
    const char* attribute;
    AXError error;
  };
  for (const auto& f : {Failing{"AXDescription", kAXErrorCannotComplete}, Failing{"AXHelp", kAXErrorNoValue},
                        Failing{"AXNothing", kAXErrorNoValue}, Failing{"AXValue", kAXErrorAttributeUnsupported}}) {
    SCOPED_TRACE(f.attribute);
    Read failed = read(e, f.attribute);
    EXPECT_EQ(failed.error, f.error);
    EXPECT_EQ(failed.value.get(), nullptr);
  }
}

TEST(Accessibility, ReferencesGiveEqualElementsAndMayFormCycles) {
  use_scene_for_testing(kTree);
  Held app(AXUIElementCreateApplication(50));
  auto e = static_cast<AXUIElementRef>(app.get());
  Read children = read(e, "AXChildren");
  auto list = static_cast<CFArrayRef>(children.value.get());
  ASSERT_EQ(CFArrayGetCount(list), 3);
  EXPECT_EQ(CFGetTypeID(CFArrayGetValueAtIndex(list, 2)), CFStringGetTypeID());
  Held window = child(e, 0);
  Held same_window = child(e, 1);
  EXPECT_NE(window.get(), same_window.get());
  EXPECT_TRUE(CFEqual(window.get(), same_window.get()));
  EXPECT_EQ(CFHash(window.get()), CFHash(same_window.get()));
  EXPECT_EQ(text(read(static_cast<AXUIElementRef>(window.get()), "AXRole").value), "AXWindow");
  Held back_to_app = child(static_cast<AXUIElementRef>(window.get()), 0);
  EXPECT_TRUE(CFEqual(back_to_app.get(), e));
  EXPECT_FALSE(CFEqual(window.get(), e));
  Held other_app(AXUIElementCreateApplication(50));
  EXPECT_TRUE(CFEqual(other_app.get(), e));
}

TEST(Accessibility, ReadsFailWithoutPermissionTreeOrForAFault) {
  use_scene_for_testing(R"({"version": 1, "permissions": {"accessibility": "denied"},
    "processes": [{"pid": 50, "name": "app", "ax": {"AXRole": "AXApplication"}}]})");
  Held app(AXUIElementCreateApplication(50));
  EXPECT_EQ(read(static_cast<AXUIElementRef>(app.get()), "AXRole").error, kAXErrorAPIDisabled);

  use_scene_for_testing(R"({"version": 1, "processes": [
      {"pid": 50, "name": "app", "ax": {"AXRole": "AXApplication", "AXTitle": "T"}}, {"pid": 51, "name": "no tree"}],
    "faults": [{"call": "AXUIElementCopyAttributeValue", "pid": 50, "attribute": "AXTitle", "count": 1,
                "error": "kAXErrorFailure"}]})");
  Held with_tree(AXUIElementCreateApplication(50));
  auto e = static_cast<AXUIElementRef>(with_tree.get());
  EXPECT_EQ(read(e, "AXTitle").error, kAXErrorFailure);
  EXPECT_EQ(read(e, "AXTitle").error, kAXErrorSuccess);
  EXPECT_EQ(read(e, "AXRole").error, kAXErrorSuccess);
  for (int pid : {51, 52}) {
    Held without(AXUIElementCreateApplication(pid));
    EXPECT_EQ(read(static_cast<AXUIElementRef>(without.get()), "AXRole").error, kAXErrorCannotComplete);
  }
}

TEST(Accessibility, ElementsOutliveTheSceneTheyCameFrom) {
  use_scene_for_testing(kTree);
  Held app(AXUIElementCreateApplication(50));
  Held window = child(static_cast<AXUIElementRef>(app.get()), 0);
  use_scene_for_testing(R"({"version": 1})");
  EXPECT_EQ(text(read(static_cast<AXUIElementRef>(window.get()), "AXRole").value), "AXWindow");
}
