#include "audio_crypto_engine.h"

#include <openssl/err.h>

#include <cstring>

#include "host_call.h"
#include "log_message.h"
#include "parameter_reader.h"

// What differs between the two directions: the texts they log, whole lines
// and the labels that begin logSslError's lines.
struct AudioCryptoEngine::FrameLogLines {
  const char* contextFailLine;
  const char* initLabel;
  const char* ivLengthLabel;
  const char* updateLabel;
  const char* allocatorFailLine;
  const char* missingBufferLine;
  const char* frameFailLine;
};

namespace {

using FrameLogLines = AudioCryptoEngine::FrameLogLines;

const FrameLogLines kEncryptLogLines = {
    "encryptInner EVP_CIPHER_CTX_new fail",
    "encryptInner|EVP_EncryptInit_ex",
    "encryptInner|EVP_CIPHER_CTX_ctrl",
    "encryptInner|EVP_EncryptUpdate",
    "malloc fail when EncryptAudioData",
    "no output buffer when EncryptAudioData",
    "EVP_EncryptUpdate fail when EncryptAudioData",
};

const FrameLogLines kDecryptLogLines = {
    "decryptInner EVP_CIPHER_CTX_new fail",
    "decryptInner|EVP_DecryptInit_ex",
    "decryptInner|EVP_CIPHER_CTX_ctrl",
    "decryptInner|EVP_DecryptUpdate",
    "malloc fail when DecryptAudioData",
    "no output buffer when DecryptAudioData",
    "EVP_DecryptUpdate fail when DecryptAudioData",
};

// The labelled line of a failed OpenSSL step, with the oldest error on this
// thread's OpenSSL queue (per thread, so never another frame's).
void logSslError(const char* label, int32_t status) {
  char buffer[256];
  ERR_error_string_n(ERR_get_error(), buffer, sizeof(buffer));
  logMessage(LogLevel::Error, kLogTag, "%s, status: %d, get ssl inner err: %s", label, status,
             buffer);
}

// The cipher run of one frame (encryptInner, decryptInner): the payload XOR
// the set's keystream. Without parameters it fails where a GCM context would,
// at the IV-length step with status 0, as the log has always said; longer
// frames report the step of their continuation that failed.
bool runCipher(const FrameLogLines& lines, const GcmKeystream* keystream, const uint8_t* input,
               uint8_t* outBuf, int32_t inputLength) {
  if (keystream == nullptr) {
    logSslError(lines.ivLengthLabel, 0);
    return false;
  }
  const GcmKeystream::Result result =
      keystream->apply(input, outBuf, static_cast<size_t>(inputLength));
  switch (result.failed) {
    case GcmKeystream::Step::None: return true;
    case GcmKeystream::Step::Context:
      logMessage(LogLevel::Error, kLogTag, "%s", lines.contextFailLine);
      break;
    case GcmKeystream::Step::Init: logSslError(lines.initLabel, result.status); break;
    case GcmKeystream::Step::Update: logSslError(lines.updateLabel, result.status); break;
  }
  return false;
}

bool lengthsAcceptable(int32_t keyLength, int32_t ivLength) {
  return keyLength >= AudioCryptoEngine::kMinKeyLength && keyLength <= kParameterBufferSize &&
         ivLength >= AudioCryptoEngine::kMinIvLength && ivLength <= kParameterBufferSize;
}

// Why the document gives no usable text for a member, or null.
const char* memberProblem(const ParameterMember& member, const char* missing,
                          const char* notString) {
  if (!member.present) return missing;
  return member.isString ? nullptr : notString;
}

const char* documentProblem(const ParameterDocument& document) {
  switch (document.verdict) {
    case DocumentVerdict::NotJson: return "not a JSON document";
    case DocumentVerdict::TooDeep: return "not a JSON document (nested too deep)";
    case DocumentVerdict::NotObject: return "the root is not a JSON object";
    case DocumentVerdict::Read: break;
  }
  const char* key =
      memberProblem(document.key, "encryptKey is missing", "encryptKey is not a string");
  return key != nullptr
             ? key
             : memberProblem(document.iv, "encryptIv is missing", "encryptIv is not a string");
}

// What is wrong with a decoded count, or null when it is usable.
const char* countProblem(int32_t count, int32_t minimum, const char* notBase64,
                         const char* tooShort, const char* tooLong) {
  if (count <= 0) return notBase64;
  if (count < minimum) return tooShort;
  if (count > kParameterBufferSize) return tooLong;
  return nullptr;
}

void logLengthRefusal(int32_t keyLength, int32_t ivLength) {
  const char* key = countProblem(keyLength, AudioCryptoEngine::kMinKeyLength,
                                 "encryptKey decodes to nothing (empty or not Base64)",
                                 "encryptKey decodes to fewer than 16 bytes",
                                 "encryptKey decodes to more than 32 bytes");
  const char* iv = countProblem(ivLength, AudioCryptoEngine::kMinIvLength,
                                "encryptIv decodes to nothing (empty or not Base64)",
                                "encryptIv decodes to fewer than 12 bytes",
                                "encryptIv decodes to more than 32 bytes");
  logMessage(LogLevel::Debug, kLogTag,
             "ParseParameter refused key and iv, keyLength: %d, ivLength: %d: %s%s%s", keyLength,
             ivLength, key != nullptr ? key : "", key != nullptr && iv != nullptr ? "; " : "",
             iv != nullptr ? iv : "");
}

// One call of the host's allocator, behind the barrier of host_call.h.
struct AllocatorCall {
  OutputAllocator allocator;
  const uint8_t* input;
  uint8_t** outBuf;
  int32_t length;
  bool result;
};

void callAllocator(void* context) {
  AllocatorCall& call = *static_cast<AllocatorCall*>(context);
  call.result = call.allocator(call.input, call.outBuf, call.length);
}

}  // namespace

void logParameterOutcome(const ParameterOutcome& outcome) noexcept {
  if (outcome.refusal != nullptr) {
    logMessage(LogLevel::Debug, kLogTag, "ParseParameter refused the text: %s", outcome.refusal);
  } else if (outcome.taken) {
    logMessage(LogLevel::Debug, kLogTag,
               "ParseParameter got key and iv, keyLength: %d, ivLength: %d", outcome.keyLength,
               outcome.ivLength);
  } else {
    logLengthRefusal(outcome.keyLength, outcome.ivLength);
  }
}

ParameterOutcome AudioCryptoEngine::ParseParameter(const char* text) noexcept {
  ParameterOutcome outcome;
  if (text == nullptr) {
    outcome.refusal = "no text (null)";
    return outcome;
  }
  // The decoded members live only here and are wiped when it goes.
  ParameterDocument document;
  readParameterDocument(text, document);
  outcome.refusal = documentProblem(document);
  if (outcome.refusal != nullptr) return outcome;
  outcome.keyLength = document.key.decodedLength;
  outcome.ivLength = document.iv.decodedLength;
  if (!lengthsAcceptable(outcome.keyLength, outcome.ivLength)) return outcome;
  // Made here, on the control thread, before any frame can see it.
  std::unique_ptr<GcmKeystream> keystream =
      GcmKeystream::create(document.key.bytes, document.iv.bytes);
  if (!keystream) {
    outcome.refusal = "the cipher could not be keyed";
  } else if (!publish(std::move(keystream))) {
    outcome.refusal = "out of memory";
  } else {
    outcome.taken = true;
  }
  return outcome;
}

// Frames that still hold the set before keep it until the grace period
// releases it; nothing here waits for them.
bool AudioCryptoEngine::publish(std::unique_ptr<GcmKeystream> fresh) noexcept {
  if (!grace_.reserveRetirement()) return false;
  keystream_.store(fresh.get());
  grace_.retire(std::move(ownedKeystream_));
  ownedKeystream_ = std::move(fresh);
  grace_.collect();
  return true;
}

bool AudioCryptoEngine::EncryptAudioData(CipherFrame& frame) noexcept {
  return transformFrame(kEncryptLogLines, frame);
}

bool AudioCryptoEngine::DecryptAudioData(CipherFrame& frame) noexcept {
  return transformFrame(kDecryptLogLines, frame);
}

bool AudioCryptoEngine::transformFrame(const FrameLogLines& lines, CipherFrame& frame) noexcept {
  if (!enabled_.load()) return false;
  if (frame.input == nullptr || frame.inputLength < 0) return false;
  const OutputAllocator allocator = allocator_.load();
  if (allocator == nullptr) return false;

  // An allocator that throws refuses the frame, as one that returns false.
  uint8_t* outBuf = nullptr;
  AllocatorCall call{allocator, frame.input, &outBuf, frame.inputLength, false};
  if (!callHost(callAllocator, &call) || !call.result) {
    logMessage(LogLevel::Error, kLogTag, "%s", lines.allocatorFailLine);
    return false;
  }
  if (outBuf == nullptr) {
    logMessage(LogLevel::Error, kLogTag, "%s", lines.missingBufferLine);
    return false;
  }

  const GcmKeystream* keystream = keystream_.load();  // held by the caller's read scope
  if (!runCipher(lines, keystream, frame.input, outBuf, frame.inputLength)) {
    logMessage(LogLevel::Error, kLogTag, "%s", lines.frameFailLine);
    // Neither stale memory nor a partial transform may reach the host.
    memset(outBuf, 0, static_cast<size_t>(frame.inputLength));
    return false;
  }
  return true;
}
