// An example core library in Go for the vesksdk addon, built with
// -buildmode=c-shared as the client's real core is.
//
//	Linux:   go build -buildmode=c-shared -o libcore.so .
//	Windows: go build -buildmode=c-shared -o core.dll .
//	         (with a MinGW-w64 gcc on PATH; cross from Linux:
//	         CGO_ENABLED=1 GOOS=windows GOARCH=amd64 CC=x86_64-w64-mingw32-gcc go build -buildmode=c-shared -o core.dll .)
//
// From JavaScript:
//
//	vesk.loadCore('/path/to/libcore.so');
//	vesk.callCoreSync('greet', 'Ada');                   // "Hello, Ada!"
//	await vesk.runCoreProcess('count', '3', console.log); // "0 1/3", "1 1/3", ... then "ok"
//
// Failures: a text that begins with "vesksdk-error:" reports a failure that
// the core caught; the package's promise and iterable forms reject with the
// rest of the text (code ERR_VESK_CORE_ERROR). Every export recovers from a
// panic, its own and its goroutines', into such a text: a panic that nothing
// recovers ends the whole process, and the addon cannot catch it.
//
// Bound once, and typed from the header that go build writes beside the
// library (libcore.h):
//
//	npx vesksdk-types libcore.h --out core.d.ts           // greet: 'text', count: 'process'
//	const core = vesk.bindCore({ text: ['greet'], process: ['count'] });
//	core.greet.sync('Ada');                               // "Hello, Ada!", typed string
//
// Memory: the argument block that a function receives was allocated by the
// addon with malloc and now belongs to the core, which frees it. The result
// text also belongs to the core: the addon reads it once, right after the
// function returns and on the same thread, and never frees it. So this core
// keeps one result per calling thread and frees it at that thread's next call.
package main

/*
// The thread-local slot below takes libgcc's TLS emulation on MinGW-w64:
// linked in statically (with winpthread, which it uses), so that core.dll
// needs no libgcc_s_seh-1.dll or libwinpthread-1.dll beside it.
#cgo windows LDFLAGS: -static
#include <stdlib.h>

typedef void (*progress_sink)(void *ctx, const char *text);

static void call_sink(progress_sink sink, void *ctx, const char *text) { sink(ctx, text); }

// The result that this thread returned last: the addon has read it by the
// time the same thread calls in again.
static _Thread_local char *last_result;

static char *keep_result(char *result) {
	free(last_result);
	last_result = result;
	return result;
}
*/
import "C"

import (
	"fmt"
	"strconv"
	"sync"
	"unsafe"
)

// takeArg copies the argument into Go memory and frees the addon's block.
func takeArg(arg *C.char) string {
	text := C.GoString(arg)
	C.free(unsafe.Pointer(arg))
	return text
}

// result hands a text to the addon. The cgo call runs on the C thread that
// called in, so the thread-local slot is that caller's.
func result(text string) *C.char {
	return C.keep_result(C.CString(text))
}

// errorPrefix begins a text that reports a failure: the package rejects
// with the rest of it.
const errorPrefix = "vesksdk-error: "

// failure is the text of a failure, for a result or the sink.
func failure(message string) string {
	return errorPrefix + message
}

// recoverResult, deferred first in a text function, turns a panic into the
// function's result: the failure text, instead of the end of the process.
func recoverResult(res **C.char) {
	if r := recover(); r != nil {
		*res = result(failure(fmt.Sprintf("panic: %v", r)))
	}
}

// recoverReport, deferred first in a process function and in each goroutine
// that it starts, reports a panic through the sink as the failure text.
// A goroutine's panic is recovered only by that goroutine's own defer.
func recoverReport(sink C.progress_sink, ctx unsafe.Pointer) {
	if r := recover(); r != nil {
		report(sink, ctx, failure(fmt.Sprintf("panic: %v", r)))
	}
}

// greet is a text function: char *greet(char *arg).
//
//export greet
func greet(arg *C.char) (res *C.char) {
	defer recoverResult(&res)
	return result("Hello, " + takeArg(arg) + "!")
}

// count is a process function: char *count(char *arg, sink, ctx). Four
// goroutines each report "<worker> <i>/<n>" for i = 1 .. n through the sink,
// which may be called from any thread, but only until count returns: count
// waits for them. Its result is ignored, so it returns NULL.
//
//export count
func count(arg *C.char, sink C.progress_sink, ctx unsafe.Pointer) *C.char {
	defer recoverReport(sink, ctx)
	n, err := strconv.Atoi(takeArg(arg))
	if err != nil || n < 0 {
		report(sink, ctx, failure("count: the argument must be a number, 0 or more"))
		return nil
	}
	const workers = 4
	var wg sync.WaitGroup
	for w := 0; w < workers; w++ {
		wg.Add(1)
		go func(w int) {
			defer wg.Done()
			defer recoverReport(sink, ctx) // runs before wg.Done: the report comes before count returns
			for i := 1; i <= n; i++ {
				report(sink, ctx, fmt.Sprintf("%d %d/%d", w, i, n))
			}
		}(w)
	}
	wg.Wait()
	return nil
}

// report hands one progress text to the sink, which copies it before it
// returns: the C copy is freed right after.
func report(sink C.progress_sink, ctx unsafe.Pointer, text string) {
	c := C.CString(text)
	C.call_sink(sink, ctx, c)
	C.free(unsafe.Pointer(c))
}

func main() {}
