// Every failure the addon reports: its stable `code` and its fixed text. The
// message is for people and the code is what a program tests; the texts stay
// as they are all the same, since callers matched on them before there were
// codes (Failure, below). Plain strings, no Node-API: failures are recorded
// with their code on pool threads and turned into Errors on the JavaScript
// thread.
//
// How each call delivers a failure (one helper per form):
//   callCoreSync     throws an Error with `code` and `exportName`       throwCoded (js_error.h)
//   callCoreAsync    callback(error), the Error alone, with `code`,     deliverError
//                    `exportName` and a receiver object as `this`       (CoreAsyncWorker)
//   callCoreProcess  onComplete(text), the failure's text alone;        completeInJs
//                    with the cell's kCodedFailures flag (call_cell.h)  (CoreProcessWorker)
//                    onComplete(error), the Error alone, with `code`
//                    and `exportName`, as callCoreAsync's
// A handler's own refusals (no core, a wrong argument) are thrown by every call.
// The code travels with the failure from where it is recorded: nothing turns
// a text back into a code, so a core that throws one of these texts is still
// ERR_VESK_CORE_EXCEPTION.
#pragma once

namespace {

namespace code {
constexpr const char* kNotLoaded = "ERR_VESK_NOT_LOADED";    // no core is loaded
constexpr const char* kNoExport = "ERR_VESK_NO_EXPORT";      // the core has no export of that name
constexpr const char* kNullResult = "ERR_VESK_NULL_RESULT";  // the text function returned NULL
constexpr const char* kCoreException =
    "ERR_VESK_CORE_EXCEPTION";  // the core let an exception escape
constexpr const char* kTextTooLong =
    "ERR_VESK_TEXT_TOO_LONG";                            // longer than a JavaScript string can be
constexpr const char* kArgType = "ERR_VESK_ARG_TYPE";    // an argument of the wrong type
constexpr const char* kArgValue = "ERR_VESK_ARG_VALUE";  // an option out of its range
constexpr const char* kNoMemory = "ERR_VESK_NO_MEMORY";  // a copy could not be made
constexpr const char* kTooManyCalls = "ERR_VESK_TOO_MANY_CALLS";  // every progress slot is taken
constexpr const char* kNodeApi = "ERR_VESK_NODE_API";             // Node-API refused a step
constexpr const char* kAborted = "ABORT_ERR";  // Node's own, for a call dropped before it ran
}  // namespace code

// A failure with a fixed text. The texts are those callers have matched on
// since before there were codes: keep them.
struct Failure {
  const char* code;
  const char* text;
};

namespace failure {
constexpr Failure kNotLoaded{code::kNotLoaded, "go lib not loaded"};
constexpr Failure kNoExport{code::kNoExport, "no gofunc"};
constexpr Failure kNullResult{code::kNullResult, "Error in native callback"};
constexpr Failure kNoMemory{code::kNoMemory, "std::bad_alloc"};
constexpr Failure kTooManyCalls{code::kTooManyCalls, "too many process calls running"};
constexpr Failure kAbortedBeforeStart{code::kAborted, "the call was aborted before it started"};
// Anything a core throws that is not a std::exception, or one without a text.
constexpr Failure kUnknownException{code::kCoreException, "unknown exception thrown by the core"};
}  // namespace failure

// Node-API's message when it gives none of its own.
constexpr const char* kNodeApiFallback = "Error in native callback";

}  // namespace
