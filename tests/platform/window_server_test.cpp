// The stand-in's window server: the window list's dictionaries and the
// pictures of single windows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "platform/core_graphics.hpp"
#include "platform/scene.hpp"
#include "support/files.hpp"

using namespace tarvex;
using namespace tarvex::platform;

namespace {

using Held = std::unique_ptr<const void, CFReleaser>;

Held copy_list(CGWindowListOption option, CGWindowID relative = kCGNullWindowID) {
  return Held(CGWindowListCopyWindowInfo(option, relative));
}

const void* lookup(CFDictionaryRef d, const char* key) {
  Held k(CFStringCreateWithText(key));
  const void* v = nullptr;
  return CFDictionaryGetValueIfPresent(d, k.get(), &v) ? v : nullptr;
}

CFDictionaryRef entry(const Held& list, CFIndex i) {
  return static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list.get()), i));
}

CFIndex count(const Held& list) { return CFArrayGetCount(static_cast<CFArrayRef>(list.get())); }

constexpr const char* kWindows = R"({"version": 1, "windows": [
  {"kCGWindowNumber": 7, "kCGWindowIsOnscreen": true, "kCGWindowOwnerPID": {"int64": 42},
   "kCGWindowLayer": {"float32": 0.5}, "kCGWindowName": "Front",
   "kCGWindowBounds": {"X": {"float64": 10}, "Y": 2.5, "Width": 5000000000, "Height": {"int32": 30}}},
  null,
  {"kCGWindowNumber": 8, "kCGWindowIsOnscreen": false, "kCGWindowTags": [1, null, {"int32": 2}], "kCGWindowAlpha": null},
  {"kCGWindowNumber": 9, "int32": 3}
]})";

}  // namespace

TEST(WindowServer, ListKeepsOrderAbsentEntriesAndNumberStorage) {
  use_scene_for_testing(kWindows);
  Held all = copy_list(kCGWindowListOptionAll);
  ASSERT_TRUE(all);
  ASSERT_EQ(count(all), 4);
  EXPECT_EQ(entry(all, 1), nullptr);
  CFDictionaryRef front = entry(all, 0);
  auto type_of = [&](const char* key) { return CFNumberGetType(static_cast<CFNumberRef>(lookup(front, key))); };
  EXPECT_EQ(type_of("kCGWindowNumber"), kCFNumberSInt32Type);
  EXPECT_EQ(type_of("kCGWindowOwnerPID"), kCFNumberSInt64Type);
  EXPECT_EQ(type_of("kCGWindowLayer"), kCFNumberFloat32Type);
  auto bounds = static_cast<CFDictionaryRef>(lookup(front, "kCGWindowBounds"));
  EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(lookup(bounds, "Width"))), kCFNumberSInt64Type);
  EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(lookup(bounds, "Y"))), kCFNumberFloat64Type);
  CGRect r{};
  ASSERT_TRUE(CGRectMakeWithDictionaryRepresentation(bounds, &r));
  EXPECT_EQ(r.origin.x, 10);
  EXPECT_EQ(r.size.width, 5e9);

  CFDictionaryRef off = entry(all, 2);
  EXPECT_EQ(lookup(off, "kCGWindowAlpha"), kCFNull);
  auto tags = static_cast<CFArrayRef>(lookup(off, "kCGWindowTags"));
  ASSERT_EQ(CFArrayGetCount(tags), 3);
  EXPECT_EQ(CFArrayGetValueAtIndex(tags, 1), kCFNull);
  // A window entry is a dictionary even when it looks like a typed number.
  EXPECT_EQ(CFGetTypeID(lookup(entry(all, 3), "int32")), kCFNumberTypeID);

  Held on_screen = copy_list(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements);
  ASSERT_EQ(count(on_screen), 2);  // the front window and the absent entry
  EXPECT_TRUE(CFEqual(entry(on_screen, 0), front));
  EXPECT_EQ(entry(on_screen, 1), nullptr);

  Held one = copy_list(kCGWindowListOptionIncludingWindow, 8);
  ASSERT_EQ(count(one), 1);
  EXPECT_TRUE(CFEqual(entry(one, 0), off));
  EXPECT_EQ(count(copy_list(kCGWindowListOptionIncludingWindow, 99)), 0);
}

TEST(WindowServer, MalformedWindowsGiveNoListButTheSceneLoads) {
  const char* cases[] = {
      R"({"version": 1, "windows": {"kCGWindowNumber": 1}})",
      R"({"version": 1, "windows": [5]})",
      R"({"version": 1, "windows": [{"kCGWindowNumber": {"int32": 3000000000}}]})",
      R"({"version": 1, "windows": [{"kCGWindowNumber": {"int64": 1.5}}]})",
      R"({"version": 1, "windows": [{"kCGWindowBounds": {"X": {"float32": "wide"}}}]})",
      R"({"version": 1, "windows": [{"kCGWindowNumber": 18446744073709551615}]})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    use_scene_for_testing(c);
    EXPECT_FALSE(copy_list(kCGWindowListOptionAll));
    EXPECT_FALSE(copy_list(kCGWindowListOptionOnScreenOnly));
  }
  use_scene_for_testing(R"({"version": 1, "windows": null})");
  EXPECT_EQ(count(copy_list(kCGWindowListOptionAll)), 0);
}

TEST(WindowServer, FaultsFailTheListAndThePicture) {
  use_scene_for_testing(R"({"version": 1, "windows": [{"kCGWindowNumber": 3}],
    "faults": [{"call": "CGWindowListCopyWindowInfo", "count": 1}, {"call": "CGWindowListCopyWindowInfo", "window": 3}]})");
  EXPECT_FALSE(copy_list(kCGWindowListOptionAll));
  EXPECT_TRUE(copy_list(kCGWindowListOptionAll));
  EXPECT_FALSE(copy_list(kCGWindowListOptionIncludingWindow, 3));
}

TEST(WindowServer, PicturesAreBgraRowsPaddedTo64Bytes) {
  testkit::TempDir dir;
  // 5 x 3 pictures in every form a PNG may take; the pixel at (1, 2) is known.
  cv::Mat rgba(3, 5, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  rgba.at<cv::Vec4b>(2, 1) = {1, 2, 3, 128};  // B, G, R, A
  cv::Mat bgr(3, 5, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat gray(3, 5, CV_8UC1, cv::Scalar(77));
  cv::Mat deep(3, 5, CV_16UC3, cv::Scalar(257 * 10, 257 * 20, 257 * 30));
  ASSERT_TRUE(cv::imwrite(dir.file("rgba.png"), rgba));
  ASSERT_TRUE(cv::imwrite(dir.file("bgr.png"), bgr));
  ASSERT_TRUE(cv::imwrite(dir.file("gray.png"), gray));
  ASSERT_TRUE(cv::imwrite(dir.file("deep.png"), deep));
  testkit::write_bytes(dir.file("broken.png"), {1, 2, 3});
  use_scene_for_testing(R"({"version": 1, "window_images": {"1": ")" + dir.file("rgba.png") + R"(", "2": ")" +
                        dir.file("bgr.png") + R"(", "3": ")" + dir.file("gray.png") + R"(", "4": ")" +
                        dir.file("deep.png") + R"(", "5": ")" + dir.file("broken.png") + R"("},
    "faults": [{"call": "CGWindowListCreateImage", "window": 2, "count": 1}]})");

  struct Case {
    CGWindowID window;
    std::array<std::uint8_t, 4> first;
  };
  EXPECT_EQ(CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, 2, kCGWindowImageDefault), nullptr);
  for (const Case& c : {Case{1, {10, 20, 30, 255}}, Case{2, {10, 20, 30, 255}}, Case{3, {77, 77, 77, 255}},
                        Case{4, {10, 20, 30, 255}}}) {
    SCOPED_TRACE(c.window);
    CGImageRef image = CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, c.window,
                                               kCGWindowImageBoundsIgnoreFraming);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(CGImageGetWidth(image), 5u);
    EXPECT_EQ(CGImageGetHeight(image), 3u);
    EXPECT_EQ(CGImageGetBytesPerRow(image), 64u);
    EXPECT_EQ(CGImageGetBitsPerPixel(image), 32u);
    Held data(CGDataProviderCopyData(CGImageGetDataProvider(image)));
    auto bytes = CFDataGetBytePtr(static_cast<CFDataRef>(data.get()));
    ASSERT_EQ(CFDataGetLength(static_cast<CFDataRef>(data.get())), 3 * 64);
    EXPECT_EQ((std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]}), c.first);
    if (c.window == 1) {
      const auto* pixel = bytes + 2 * 64 + 1 * 4;
      EXPECT_EQ((std::array<std::uint8_t, 4>{pixel[0], pixel[1], pixel[2], pixel[3]}),
                (std::array<std::uint8_t, 4>{1, 2, 3, 128}));
    }
    CGImageRelease(image);
  }
  for (CGWindowID missing : {5u, 6u})
    EXPECT_EQ(CGWindowListCreateImage(CGRectNull, kCGWindowListOptionIncludingWindow, missing, kCGWindowImageDefault),
              nullptr);
  EXPECT_EQ(CGWindowListCreateImage(CGRectNull, kCGWindowListOptionOnScreenOnly, 1, kCGWindowImageDefault), nullptr);
}
