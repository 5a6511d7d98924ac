// The stable `code` of every Error the addon makes; the message is for
// people and may be worded anew, the code is what a program tests. Plain
// strings, no Node-API: failures are recorded with their code on pool
// threads and turned into Errors on the JavaScript thread.
#pragma once

namespace {

namespace code {
constexpr const char* kNotLoaded = "ERR_VESK_NOT_LOADED";          // "go lib not loaded"
constexpr const char* kNoExport = "ERR_VESK_NO_EXPORT";            // "no gofunc"
constexpr const char* kNullResult = "ERR_VESK_NULL_RESULT";        // the text function returned NULL
constexpr const char* kCoreException = "ERR_VESK_CORE_EXCEPTION";  // the core let an exception escape
constexpr const char* kTextTooLong = "ERR_VESK_TEXT_TOO_LONG";     // longer than a JavaScript string can be
constexpr const char* kArgType = "ERR_VESK_ARG_TYPE";              // an argument of the wrong type
constexpr const char* kNoMemory = "ERR_VESK_NO_MEMORY";            // a copy could not be made
constexpr const char* kTooManyCalls = "ERR_VESK_TOO_MANY_CALLS";   // every progress slot is taken
constexpr const char* kNodeApi = "ERR_VESK_NODE_API";              // Node-API refused a step
constexpr const char* kAborted = "ABORT_ERR";                      // Node's own, for a call dropped before it ran
}  // namespace code

}  // namespace
