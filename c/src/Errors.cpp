// SPDX-License-Identifier: MIT
#include "Errors.h"

#include <exception>
#include <new>
#include <system_error>

#include <boost/exception/get_error_info.hpp>
#include <boost/thread/exceptions.hpp>

#include "Engine/Errors/PlayerException.h"
#ifdef TVX_HAVE_FFMPEG
#include "media/FfmpegMedia.h"
#endif

namespace Tavrix {
namespace CApi {

namespace {
// The calling thread's last failure; "" until one.
std::string& LastErrorText() {
    // Each thread has its own text, so a host must ask for the error on the thread whose call
    // failed.
    static thread_local std::string text;
    return text;
}

// The match is case-sensitive, so the parts searched for must be spelled just as the messages
// spell them.
bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Memory or threads: which of the two a resource text names.
tvx_result ResourceCode(const std::string& text) {
    // Memory is the fallback: a text that does not mention a thread counts as out of memory.
    return Has(text, "thread") ? TVX_ERR_THREAD : TVX_ERR_OUT_OF_MEMORY;
}
}  // namespace

int& CallbackDepth() {
    // Returned by reference so that the count can be changed as well as read. Being per thread, it
    // blocks waits only on the thread that is inside a callback.
    static thread_local int depth = 0;
    return depth;
}

tvx_result Fail(tvx_result code, const std::string& text) {
    // Storing the text may itself run out of memory. That must not escape, as callers rely on
    // getting their code back.
    try {
        LastErrorText() = text;
    } catch (...) {
        LastErrorText().clear();  // no memory for the text: the code says enough
    }
    return code;
}

#ifdef TVX_HAVE_FFMPEG
tvx_result MediaErrorCode(const Media::MediaError& error) {
    switch (error.Kind()) {
        case Media::MediaErrorKind::NotFound: return TVX_ERR_NOT_FOUND;
        case Media::MediaErrorKind::NotMedia:
        case Media::MediaErrorKind::Unsupported: return TVX_ERR_UNSUPPORTED;
        case Media::MediaErrorKind::Damaged: return TVX_ERR_DAMAGED;
        case Media::MediaErrorKind::Resources: return ResourceCode(error.what());
        case Media::MediaErrorKind::Io:
        case Media::MediaErrorKind::Network: return TVX_ERR_IO;
        case Media::MediaErrorKind::InvalidArgument: return TVX_ERR_INVALID_ARGUMENT;
    }
    // Reached only for a kind outside the cases above; the switch has no default.
    return TVX_ERR_INTERNAL;
}
#endif

// Classifies by wording, and the order decides: resources first, then a missing file, then the
// unsupported phrases, and damaged for the rest. Rewording a message in the media layer can
// therefore change the code the host gets.
tvx_result MediaErrorCode(const std::string& text, bool resourcesRanOut) {
    if (resourcesRanOut) return ResourceCode(text);
    if (Has(text, "no such file")) return TVX_ERR_NOT_FOUND;
    // The file is fine, or unknown, but nothing in it can be played here.
    static const char* const kUnsupported[] = {
        "not a media file", "is a directory", "a network source", "a source of the", "no video or audio stream",
        "no video stream", "no audio stream", "pictures (", "one picture of the video stream",
    };
    for (const char* part : kUnsupported)
        if (Has(text, part)) return TVX_ERR_UNSUPPORTED;
    // Everything else the layer says is about data it could not read.
    return TVX_ERR_DAMAGED;
}

tvx_result ReportCode(int source, const std::string& text) {
    // Memory is tested before threads, so a text naming both gives TVX_ERR_OUT_OF_MEMORY.
    if (Has(text, "out of memory") || Has(text, "bad_alloc")) return TVX_ERR_OUT_OF_MEMORY;
    // The word "thread" alone is not enough: "cannot create a thread" matches, while a mere
    // mention of a thread falls through.
    if (Has(text, "thread") && (Has(text, "cannot") || Has(text, "resource"))) return TVX_ERR_THREAD;
    // Passes false because resource failures were sorted out above. Only stream sources are read
    // as media errors; the others end as internal.
    if (source == TVX_SOURCE_VIDEO_STREAM || source == TVX_SOURCE_AUDIO_STREAM) return MediaErrorCode(text, false);
    return TVX_ERR_INTERNAL;
}

// Must be called from within a catch block: the bare throw raises the current exception again, and
// with none in flight it ends the program.
tvx_result FailCurrentException(const char* operation) {
    const std::string prefix = std::string(operation) + ": ";
    try {
        // The first matching handler wins, so specific types stand before general ones. With
        // std::exception moved up, bad_alloc and the thread errors would all turn into
        // TVX_ERR_INTERNAL.
        throw;
#ifdef TVX_HAVE_FFMPEG
    } catch (const Media::MediaError& e) {
        return Fail(MediaErrorCode(e), prefix + e.what());
#endif
    } catch (const std::bad_alloc&) {
        return Fail(TVX_ERR_OUT_OF_MEMORY, prefix + "out of memory");
    } catch (const boost::thread_resource_error& e) {
        return Fail(TVX_ERR_THREAD, prefix + "cannot create a thread: " + e.what());
    } catch (const Player::InvalidArguments& e) {
        // The pointer is null when no description was attached to the exception, hence the
        // fallback text.
        const std::string* d = boost::get_error_info<TagDescription>(e);
        return Fail(TVX_ERR_INVALID_ARGUMENT, prefix + (d ? *d : std::string("invalid argument")));
    } catch (const Player::PlayerException& e) {
        // The engine's synchronous operations raise it where they cannot
        // run now (a wait on the thread it would wait for).
        const std::string* d = boost::get_error_info<TagDescription>(e);
        return Fail(TVX_ERR_WRONG_STATE, prefix + (d ? *d : std::string("not possible now")));
    } catch (const std::system_error& e) {
        // This is the error std::thread raises when the system cannot start another thread.
        if (e.code() == std::errc::resource_unavailable_try_again) return Fail(TVX_ERR_THREAD, prefix + e.what());
        return Fail(TVX_ERR_INTERNAL, prefix + e.what());
    } catch (const std::exception& e) {
        return Fail(TVX_ERR_INTERNAL, prefix + e.what());
    } catch (...) {
        return Fail(TVX_ERR_INTERNAL, prefix + "unknown exception");
    }
}

}  // namespace CApi
}  // namespace Tavrix

// The pointer is into the calling thread's text: the next failure on that thread may change or
// move it. A successful call does not clear it, so it means something only after a failure.
extern "C" const char* tvx_last_error(void) { return Tavrix::CApi::LastErrorText().c_str(); }

extern "C" const char* tvx_result_name(tvx_result code) {
    switch (code) {
        case TVX_OK: return "ok";
        case TVX_ERR_INVALID_ARGUMENT: return "invalid argument";
        case TVX_ERR_NOT_FOUND: return "not found";
        case TVX_ERR_UNSUPPORTED: return "unsupported";
        case TVX_ERR_DAMAGED: return "damaged";
        case TVX_ERR_OUT_OF_MEMORY: return "out of memory";
        case TVX_ERR_THREAD: return "thread failure";
        case TVX_ERR_WRONG_STATE: return "wrong state";
        case TVX_ERR_INTERNAL: return "internal";
        case TVX_ERR_TIMEOUT: return "timeout";
        case TVX_ERR_IO: return "input/output";
    }
    // Codes outside the list still get a text, so the result is not null.
    return "unknown";
}
