#include "host_call.h"

#if defined(_WIN32) && defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))

#include <cstdint>

#include "platform.h"

// GCC's and clang's catch clauses on Windows take only exceptions of the GNU
// runtime; a C++ exception of the Microsoft runtime (what an MSVC-built
// callback throws) would pass them, skip every destructor of the frames in
// between (a mutex held, a marker never reset) and land in the host's own
// catch with the plugin left broken. So the call goes through this frame,
// whose language-specific handler stops that exception the way an MSVC
// catch (...) would: it destroys the thrown object and unwinds to the
// frame's own exit, which returns 0.
extern "C" int veskBarrierCall(HostCallBody body, void* context);
extern "C" char veskBarrierStopped[];

namespace {

// ExceptionCode of a throw of the Microsoft C++ runtime ('msc' | 0xE0000000),
// and the magic numbers its records carry in ExceptionInformation[0].
constexpr DWORD kMsvcException = 0xE06D7363;
constexpr ULONG_PTR kMsvcMagicLow = 0x19930520;
constexpr ULONG_PTR kMsvcMagicHigh = 0x19930522;

// The thrown object's destructor, as the record describes it: [1] the object,
// [2] its ThrowInfo, whose second word is the destructor's offset from the
// throwing module's base, [3].
void destroyThrownObject(const EXCEPTION_RECORD& record) {
  if (record.NumberParameters < 4) return;
  const ULONG_PTR magic = record.ExceptionInformation[0];
  if (magic < kMsvcMagicLow || magic > kMsvcMagicHigh) return;
  void* object = reinterpret_cast<void*>(record.ExceptionInformation[1]);
  const auto* throwInfo = reinterpret_cast<const int32_t*>(record.ExceptionInformation[2]);
  const ULONG_PTR imageBase = record.ExceptionInformation[3];
  if (object == nullptr || throwInfo == nullptr || throwInfo[1] == 0 || imageBase == 0) return;
  using Destructor = void (*)(void*);
  reinterpret_cast<Destructor>(imageBase + static_cast<uint32_t>(throwInfo[1]))(object);
}

}  // namespace

extern "C" EXCEPTION_DISPOSITION veskBarrierHandler(EXCEPTION_RECORD* record,
                                                    void* establisherFrame, CONTEXT*,
                                                    DISPATCHER_CONTEXT* dispatcher) {
  // Searched for a handler (never while unwinding), for a Microsoft C++ throw only.
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
      record->ExceptionCode != kMsvcException) {
    return ExceptionContinueSearch;
  }
  // As an MSVC catch clause does once its block ends; the throwing frames
  // are still on the stack.
  destroyThrownObject(*record);
  RtlUnwindEx(establisherFrame, veskBarrierStopped, record, nullptr, dispatcher->ContextRecord,
              dispatcher->HistoryTable);
  return ExceptionContinueSearch;  // not reached
}

// The frame itself: body(context) with the handler above, 1 when body
// returns, 0 when the handler unwound to veskBarrierStopped (which restores
// this frame's stack pointer and saved registers).
#if defined(__x86_64__)
asm(R"(
    .text
    .p2align 4
    .globl veskBarrierCall
    .def veskBarrierCall; .scl 2; .type 32; .endef
    .seh_proc veskBarrierCall
veskBarrierCall:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler veskBarrierHandler, @except
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    movl $1, %eax
    addq $40, %rsp
    ret
    .globl veskBarrierStopped
veskBarrierStopped:
    xorl %eax, %eax
    addq $40, %rsp
    ret
    .seh_endproc
)");
#else
// The same frame for arm64: the frame record is its only saved state, and
// both exits restore it.
asm(R"(
    .text
    .p2align 2
    .globl veskBarrierCall
    .def veskBarrierCall; .scl 2; .type 32; .endef
    .seh_proc veskBarrierCall
veskBarrierCall:
    stp x29, x30, [sp, #-16]!
    .seh_save_fplr_x 16
    mov x29, sp
    .seh_set_fp
    .seh_endprologue
    .seh_handler veskBarrierHandler, @except
    mov x16, x0
    mov x0, x1
    blr x16
    mov w0, #1
    .seh_startepilogue
    ldp x29, x30, [sp], #16
    .seh_save_fplr_x 16
    .seh_endepilogue
    ret
    .globl veskBarrierStopped
veskBarrierStopped:
    mov w0, #0
    .seh_startepilogue
    mov sp, x29
    .seh_set_fp
    ldp x29, x30, [sp], #16
    .seh_save_fplr_x 16
    .seh_endepilogue
    ret
    .seh_endproc
)");
#endif

bool callHost(HostCallBody body, void* context) noexcept {
  try {
    return veskBarrierCall(body, context) != 0;
  } catch (...) {
    return false;
  }
}

#else

bool callHost(HostCallBody body, void* context) noexcept {
  try {
    body(context);
    return true;
  } catch (...) {
    return false;
  }
}

#endif
