#pragma once
// Stand-in for the part of Core Foundation that window dictionaries are made
// of and read with: reference-counted strings, numbers with a storage type,
// booleans, null, arrays and dictionaries. Strings bridge to the object
// runtime as NSString does and answer UTF8String.

#include <cstdint>

#include "platform/objc_runtime.hpp"

namespace tarvex::winlens {

using CFTypeRef = const void*;
using CFTypeID = unsigned long;
using CFIndex = long;
using Boolean = bool;
using UInt8 = std::uint8_t;
using CFStringEncoding = std::uint32_t;

struct CFAllocator;
using CFAllocatorRef = const CFAllocator*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

struct CFString;
using CFStringRef = const CFString*;
struct CFNumber;
using CFNumberRef = const CFNumber*;
struct CFBoolean;
using CFBooleanRef = const CFBoolean*;
struct CFNull;
using CFNullRef = const CFNull*;
struct CFArray;
using CFArrayRef = const CFArray*;
struct CFDictionary;
using CFDictionaryRef = const CFDictionary*;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

enum CFNumberType : CFIndex {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
};

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
extern const CFNullRef kCFNull;

CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFBooleanGetTypeID();
CFTypeID CFNullGetTypeID();
CFTypeID CFArrayGetTypeID();
CFTypeID CFDictionaryGetTypeID();

CFTypeRef CFRetain(CFTypeRef cf);
// As in Core Foundation, releasing NULL is a fault that ends the process.
void CFRelease(CFTypeRef cf);

// Gives NULL when the bytes are not valid in the encoding (only UTF-8 is known).
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean is_external_representation);

// Storage types SInt32, SInt64, Float32 and Float64 are supported.
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* value);
CFNumberType CFNumberGetType(CFNumberRef number);
// Converts the stored value to `type`; false when the conversion loses
// information (the converted value is still written).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

Boolean CFBooleanGetValue(CFBooleanRef boolean);

// The array retains its values; a NULL value stays NULL (an absent entry).
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex count);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// Keys are strings, compared by content; keys and values are retained.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values,
                                   CFIndex count);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value);

// Toll-free bridging: the object-runtime view of a string (or any CF object).
id cf_bridge(CFTypeRef cf);

}  // namespace tarvex::winlens
