// Libraries that only some sessions need are opened at their first call, not
// at every start: FFmpeg (AAC files, the echo analysis' FFTs), libcurl (OTLP
// export, the speech service's address), libsndfile (sound files), RtAudio
// (real devices) and ONNX Runtime (the models). With their own dependencies
// they are some 140 of the shared libraries the recorder would otherwise map
// and relocate before it reads its first command. Each function below stands
// in for the library's own under the same name: the first call opens the
// library, every call goes on to the real function. The compiler checks each
// against the library's header.
#define CURL_DISABLE_TYPECHECK  // curl.h would otherwise make curl_easy_setopt a macro

#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}
// The two variadic functions take their option as an enum, and va_start
// after a parameter of enum type is undefined (it may be promoted): curl.h's
// declarations get other names, and the stand-ins below take the int an enum
// is passed as, while calling the real functions through curl.h's types.
#define curl_easy_setopt curl_easy_setopt_as_declared
#define curl_easy_getinfo curl_easy_getinfo_as_declared
#include <curl/curl.h>
#undef curl_easy_setopt
#undef curl_easy_getinfo
#include <onnxruntime_c_api.h>
#include <rtaudio/RtAudio.h>
#include <sndfile.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "thread.hpp"

namespace tarvex {
namespace {

struct DeferredLibrary {
  const char* soname;
  std::once_flag once{};
  void* handle = nullptr;
};

DeferredLibrary g_avcodec{"libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR)};
DeferredLibrary g_avformat{"libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};
DeferredLibrary g_avutil{"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR)};
// The headers of these do not name their sonames.
DeferredLibrary g_curl{"libcurl.so.4"};
DeferredLibrary g_sndfile{"libsndfile.so.1"};
DeferredLibrary g_rtaudio{"librtaudio.so.6"};  // RtAudio 5.2
// By its path in the build, which the run path named when it was linked: a
// sanitizer's dlopen would search the run path of its own library instead.
DeferredLibrary g_onnxruntime{TARVEX_ONNXRUNTIME_LIBRARY};

// A library that cannot be opened is an installation fault, found at the
// first call where the loader would have refused to start the recorder.
void* deferred_symbol(DeferredLibrary& library, const char* name) {
  std::call_once(library.once, [&] {
    library.handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
    if (!library.handle) abort_thread(fmt::format("Failed to load {}: {}", library.soname, dlerror()));
  });
  // The handle's own scope: the library and its dependencies, never the
  // recorder, whose function of the same name this is.
  void* symbol = dlsym(library.handle, name);
  if (!symbol) abort_thread(fmt::format("Failed to find {} in {}: {}", name, library.soname, dlerror()));
  return symbol;
}

}  // namespace
}  // namespace tarvex

#define TARVEX_DEFERRED(library, result, name, params, args)                                           \
  extern "C" result name params {                                                                      \
    static const auto real = reinterpret_cast<decltype(&::name)>(tarvex::deferred_symbol(library, #name)); \
    return real args;                                                                                  \
  }

using tarvex::g_avcodec;
using tarvex::g_avformat;
using tarvex::g_avutil;
using tarvex::g_curl;
using tarvex::g_sndfile;
using tarvex::g_rtaudio;
using tarvex::g_onnxruntime;

TARVEX_DEFERRED(g_avcodec, AVPacket*, av_packet_alloc, (void), ())
TARVEX_DEFERRED(g_avcodec, void, av_packet_free, (AVPacket * *pkt), (pkt))
TARVEX_DEFERRED(g_avcodec, void, av_packet_rescale_ts, (AVPacket * pkt, AVRational src, AVRational dst),
                (pkt, src, dst))
TARVEX_DEFERRED(g_avcodec, void, av_packet_unref, (AVPacket * pkt), (pkt))
TARVEX_DEFERRED(g_avcodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
TARVEX_DEFERRED(g_avcodec, const AVCodec*, avcodec_find_encoder, (enum AVCodecID id), (id))
TARVEX_DEFERRED(g_avcodec, void, avcodec_free_context, (AVCodecContext * *ctx), (ctx))
TARVEX_DEFERRED(g_avcodec, int, avcodec_open2, (AVCodecContext * ctx, const AVCodec* codec, AVDictionary** options),
                (ctx, codec, options))
TARVEX_DEFERRED(g_avcodec, int, avcodec_parameters_from_context, (AVCodecParameters * par, const AVCodecContext* ctx),
                (par, ctx))
TARVEX_DEFERRED(g_avcodec, int, avcodec_receive_packet, (AVCodecContext * ctx, AVPacket* pkt), (ctx, pkt))
TARVEX_DEFERRED(g_avcodec, int, avcodec_send_frame, (AVCodecContext * ctx, const AVFrame* frame), (ctx, frame))

TARVEX_DEFERRED(g_avformat, int, av_write_frame, (AVFormatContext * s, AVPacket* pkt), (s, pkt))
TARVEX_DEFERRED(g_avformat, int, av_write_trailer, (AVFormatContext * s), (s))
TARVEX_DEFERRED(g_avformat, int, avformat_alloc_output_context2,
                (AVFormatContext * *ctx, const AVOutputFormat* oformat, const char* format_name, const char* filename),
                (ctx, oformat, format_name, filename))
TARVEX_DEFERRED(g_avformat, void, avformat_free_context, (AVFormatContext * s), (s))
TARVEX_DEFERRED(g_avformat, AVStream*, avformat_new_stream, (AVFormatContext * s, const AVCodec* c), (s, c))
TARVEX_DEFERRED(g_avformat, int, avformat_write_header, (AVFormatContext * s, AVDictionary** options), (s, options))
TARVEX_DEFERRED(g_avformat, AVIOContext*, avio_alloc_context,
                (unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                 int (*read_packet)(void*, uint8_t*, int), int (*write_packet)(void*, uint8_t*, int),
                 int64_t (*seek)(void*, int64_t, int)),
                (buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek))
TARVEX_DEFERRED(g_avformat, void, avio_context_free, (AVIOContext * *s), (s))
TARVEX_DEFERRED(g_avformat, void, avio_flush, (AVIOContext * s), (s))

TARVEX_DEFERRED(g_avutil, int, av_channel_layout_copy, (AVChannelLayout * dst, const AVChannelLayout* src),
                (dst, src))
TARVEX_DEFERRED(g_avutil, size_t, av_cpu_max_align, (void), ())
TARVEX_DEFERRED(g_avutil, AVFrame*, av_frame_alloc, (void), ())
TARVEX_DEFERRED(g_avutil, void, av_frame_free, (AVFrame * *frame), (frame))
TARVEX_DEFERRED(g_avutil, int, av_frame_get_buffer, (AVFrame * frame, int align), (frame, align))
TARVEX_DEFERRED(g_avutil, int, av_frame_make_writable, (AVFrame * frame), (frame))
TARVEX_DEFERRED(g_avutil, void, av_free, (void* ptr), (ptr))
TARVEX_DEFERRED(g_avutil, void, av_freep, (void* ptr), (ptr))
TARVEX_DEFERRED(g_avutil, int, av_log_format_line2,
                (void* ptr, int level, const char* fmt, va_list vl, char* line, int line_size, int* print_prefix),
                (ptr, level, fmt, vl, line, line_size, print_prefix))
TARVEX_DEFERRED(g_avutil, void, av_log_set_callback, (void (*callback)(void*, int, const char*, va_list)),
                (callback))
TARVEX_DEFERRED(g_avutil, void*, av_malloc, (size_t size), (size))
TARVEX_DEFERRED(g_avutil, int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size))
TARVEX_DEFERRED(g_avutil, int, av_tx_init,
                (AVTXContext * *ctx, av_tx_fn* tx, enum AVTXType type, int inv, int len, const void* scale,
                 uint64_t flags),
                (ctx, tx, type, inv, len, scale, flags))

TARVEX_DEFERRED(g_curl, void, curl_easy_cleanup, (CURL * curl), (curl))
TARVEX_DEFERRED(g_curl, CURL*, curl_easy_init, (void), ())
TARVEX_DEFERRED(g_curl, CURLcode, curl_easy_perform, (CURL * curl), (curl))
TARVEX_DEFERRED(g_curl, const char*, curl_easy_strerror, (CURLcode code), (code))
TARVEX_DEFERRED(g_curl, void, curl_free, (void* p), (p))
TARVEX_DEFERRED(g_curl, CURLcode, curl_global_init, (long flags), (flags))
TARVEX_DEFERRED(g_curl, struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* data),
                (list, data))
TARVEX_DEFERRED(g_curl, void, curl_slist_free_all, (struct curl_slist * list), (list))
TARVEX_DEFERRED(g_curl, CURLU*, curl_url, (void), ())
TARVEX_DEFERRED(g_curl, void, curl_url_cleanup, (CURLU * handle), (handle))
TARVEX_DEFERRED(g_curl, CURLUcode, curl_url_get, (CURLU * handle, CURLUPart what, char** part, unsigned int flags),
                (handle, what, part, flags))
TARVEX_DEFERRED(g_curl, CURLUcode, curl_url_set,
                (CURLU * handle, CURLUPart what, const char* part, unsigned int flags), (handle, what, part, flags))
TARVEX_DEFERRED(g_curl, const char*, curl_url_strerror, (CURLUcode code), (code))

// Every option and every piece of information takes one argument, a long, a
// curl_off_t or a pointer: all passed as one 64-bit word, so one is passed on.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*));
extern "C" CURLcode curl_easy_setopt(CURL* curl, int option, ...) {
  static const auto real = reinterpret_cast<decltype(&::curl_easy_setopt_as_declared)>(
      tarvex::deferred_symbol(g_curl, "curl_easy_setopt"));
  va_list args;
  va_start(args, option);
  void* value = va_arg(args, void*);
  va_end(args);
  return real(curl, static_cast<CURLoption>(option), value);
}
extern "C" CURLcode curl_easy_getinfo(CURL* curl, int info, ...) {
  static const auto real = reinterpret_cast<decltype(&::curl_easy_getinfo_as_declared)>(
      tarvex::deferred_symbol(g_curl, "curl_easy_getinfo"));
  va_list args;
  va_start(args, info);
  void* where = va_arg(args, void*);
  va_end(args);
  return real(curl, static_cast<CURLINFO>(info), where);
}

TARVEX_DEFERRED(g_sndfile, int, sf_close, (SNDFILE * file), (file))
TARVEX_DEFERRED(g_sndfile, int, sf_error, (SNDFILE * file), (file))
TARVEX_DEFERRED(g_sndfile, const char*, sf_error_number, (int errnum), (errnum))
TARVEX_DEFERRED(g_sndfile, SNDFILE*, sf_open, (const char* path, int mode, SF_INFO* info), (path, mode, info))
TARVEX_DEFERRED(g_sndfile, SNDFILE*, sf_open_fd, (int fd, int mode, SF_INFO* info, int close_desc),
                (fd, mode, info, close_desc))
TARVEX_DEFERRED(g_sndfile, sf_count_t, sf_readf_float, (SNDFILE * file, float* ptr, sf_count_t frames),
                (file, ptr, frames))
TARVEX_DEFERRED(g_sndfile, sf_count_t, sf_readf_int, (SNDFILE * file, int* ptr, sf_count_t frames), (file, ptr, frames))
TARVEX_DEFERRED(g_sndfile, sf_count_t, sf_readf_short, (SNDFILE * file, short* ptr, sf_count_t frames),
                (file, ptr, frames))
TARVEX_DEFERRED(g_sndfile, const char*, sf_strerror, (SNDFILE * file), (file))

// RtAudio's class: its constructor, destructor and openStream are the only
// members not inline in the header, and the class holds only a pointer, so
// these bodies hand `this` to the library's own, found by their mangled names.
RtAudio::RtAudio(RtAudio::Api api) {
  static const auto real =
      reinterpret_cast<void (*)(RtAudio*, RtAudio::Api)>(tarvex::deferred_symbol(g_rtaudio, "_ZN7RtAudioC1ENS_3ApiE"));
  real(this, api);
}

RtAudio::~RtAudio() {
  static const auto real = reinterpret_cast<void (*)(RtAudio*)>(tarvex::deferred_symbol(g_rtaudio, "_ZN7RtAudioD1Ev"));
  real(this);
}

void RtAudio::openStream(RtAudio::StreamParameters* output, RtAudio::StreamParameters* input, RtAudioFormat format,
                         unsigned int rate, unsigned int* frames, RtAudioCallback callback, void* user,
                         RtAudio::StreamOptions* options, RtAudioErrorCallback error_callback) {
  using Real = void (*)(RtAudio*, RtAudio::StreamParameters*, RtAudio::StreamParameters*, RtAudioFormat, unsigned int,
                        unsigned int*, RtAudioCallback, void*, RtAudio::StreamOptions*, RtAudioErrorCallback);
  static const auto real = reinterpret_cast<Real>(tarvex::deferred_symbol(
      g_rtaudio,
      "_ZN7RtAudio10openStreamEPNS_16StreamParametersES1_mjPjPFiPvS3_jdjS3_ES3_PNS_13StreamOptionsEPFvN12RtAudioError4Type"
      "ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEE"));
  real(this, output, input, format, rate, frames, callback, user, options, error_callback);
}

// Declared noexcept: a runtime that cannot be opened ends the process here.
extern "C" const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
  static const auto real = [] {
    try {
      return reinterpret_cast<decltype(&::OrtGetApiBase)>(tarvex::deferred_symbol(g_onnxruntime, "OrtGetApiBase"));
    } catch (const tarvex::ThreadAbort& e) {
      tarvex::report_thread_abort(e.what());
      std::abort();
    }
  }();
  return real();
}
